// Files in a directory that others may write (config/ is the gpio group's,
// a backup key is anyone's): every file is reached relative to the
// directory opened once, never through a link, only when it is a regular
// file, and never in a way that can block (a FIFO planted under a name).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace ombrix::base {

// A directory opened once; what is below is reached through its descriptor.
class dir_handle {
  public:
    dir_handle() = default;
    // 0, or an errno: ENOENT, ENOTDIR (not a directory, or a link with
    // follow false). Only a path its owner chose may be a link: config/ beside
    // the program is root's to place, a backup key's directory is not.
    int open(const std::string &path, bool follow = false);
    int fd() const { return fd_.get(); }
    explicit operator bool() const { return bool(fd_); }
    // fsync of the directory itself: a rename in it lasts. 0 or an errno.
    int sync() const;

  private:
    unique_fd fd_;
};

// Splits "D/name" into the directory ("." when there is none) and the name.
void split_path(const std::string &path, std::string &dir, std::string &name);

// What read_regular found besides the text.
struct file_facts {
    mode_t mode = 0; // permission bits
    uid_t uid = 0;
    gid_t gid = 0;
};

// The whole of name in dir, when it is a regular file of at most max bytes
// (with cut, its first max bytes whatever its size): 0; ENOENT when nothing
// has that name; EINVAL when it is something else (a link, a FIFO, a
// directory, a device); EFBIG when it is larger than max; another errno when
// it does not read. Never blocks, never follows a link.
int read_regular(const dir_handle &dir, const std::string &name, size_t max, std::string &out,
                 file_facts *facts = nullptr, bool cut = false);
// The same by path, its directory part followed when a link (the caller's
// own choice). follow: the name too, for a file its owner may point into a
// secret store; what it leads to is judged before it is opened (opening a
// device may act: a watchdog) and again on the descriptor.
int read_regular_at_path(const std::string &path, size_t max, std::string &out,
                         file_facts *facts = nullptr, bool cut = false, bool follow = false);

// Replaces name in dir with text, so that a crash leaves the old text or the
// new: a new file under a name nobody can predict, created exclusively and
// never through a link, written and fsynced; the permission bits (no
// execute, no set-id) and, for root, the owner of the regular file it
// replaces are set on its descriptor (new_mode, less the umask, for a new
// name); then renamed over name and the directory fsynced. Whatever else
// held the name (a link, a hard link to another file) is replaced as a
// name, never opened. In a directory that takes no new file, a regular file
// already there is rewritten in place instead. 0, or an errno.
int replace_file(const dir_handle &dir, const std::string &name, std::string_view text,
                 mode_t new_mode = 0666);

// The same by path: its directory part opened as above, following a link
// there (that part is the caller's own choice; the name is never followed).
int replace_file_at_path(const std::string &path, std::string_view text, mode_t new_mode = 0666);

// For a short value that keeps its length from one write to the next (a
// rolling code: 4 digits for 9,000 advances): the new text over the old in
// the file itself, then fdatasync. Both fit in the first sector of the
// file's one block, which the device writes whole or not at all, and the
// size does not change, so no metadata is written: one block on the device
// instead of a new file, its inode, the directory and two journal commits.
// A crash leaves the old text or the new, like replace_file, which is used
// instead for any other length, more than OVERWRITE_MAX bytes, or a file
// that is not a regular one of one link that this process may write, and
// on a file system with no block or inode left (where the advance fails as
// a new file's would, nothing sent).
// In a directory others may write (a backup on a shared key), only a file
// of this process's own user is written in place: one planted there, even
// writable, is replaced as a name, never written into, and the new file
// takes new_mode, nothing of what it replaced.
enum class whose_file { any, own };
inline constexpr size_t OVERWRITE_MAX = 64;
int overwrite_file(const dir_handle &dir, const std::string &name, std::string_view text,
                   whose_file whose = whose_file::any, mode_t new_mode = 0666);
int overwrite_file_at_path(const std::string &path, std::string_view text);

// For a file rewritten whole and often (the hub's positions): the text goes
// into a spare beside it (".name.spare", a regular file of this process's
// user with one link, made exclusively when missing), is fdatasynced, then
// the two names are exchanged at once (renameat2 RENAME_EXCHANGE) and the
// directory fsynced, so the old text becomes the next spare. A crash leaves
// the old text or the new, as with replace_file, which is used instead on
// a first save, where the spare is anything else, and on a file system
// that cannot exchange; no inode or block is allocated or freed, which
// saves most of what a new file costs the device.
int replace_through_spare(const dir_handle &dir, const std::string &name, std::string_view text);
int replace_through_spare_at_path(const std::string &path, std::string_view text);

} // namespace ombrix::base
