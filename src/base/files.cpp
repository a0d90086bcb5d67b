#include "base/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/base.h"

namespace ombrix::base {

namespace {

// The whole text from the start of the file, whatever its offset.
bool write_all(int fd, std::string_view text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = pwrite(fd, text.data() + done, text.size() - done, off_t(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

// A name beside name that a neighbour cannot guess ahead of us: 64 random
// bits, so planting links at the names to come is hopeless.
std::string temporary_name(const std::string &name)
{
    unsigned long long r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != ssize_t(sizeof r)) {
        // Entropy not ready this early at boot: still unique, and the
        // exclusive creation below refuses anything planted.
        struct timespec t = {};
        clock_gettime(CLOCK_MONOTONIC, &t);
        r = (unsigned long long)t.tv_nsec * 6364136223846793005ull ^ (unsigned long long)getpid();
    }
    char tail[32];
    std::snprintf(tail, sizeof tail, ".tmp%016llx", r);
    return "." + name + tail;
}

// name in dir opened for access (O_RDONLY, O_WRONLY), when it is a regular
// file: never through a link, never waiting on a FIFO's other end.
int open_regular(const dir_handle &dir, const std::string &name, int access, unique_fd &fd,
                 struct stat &st, bool follow = false)
{
    if (follow && fstatat(dir.fd(), name.c_str(), &st, 0) != 0)
        return errno;
    if (follow && !S_ISREG(st.st_mode))
        return EINVAL;
    fd.reset(openat(dir.fd(), name.c_str(),
                    access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd)
        return errno == ELOOP || errno == ENXIO ? EINVAL : errno;
    if (fstat(fd.get(), &st) != 0)
        return errno;
    return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

// The old file's text is padded with blanks to its length before the final
// truncation, so a crash in between still leaves a file that reads as the
// new value.
int write_in_place(const dir_handle &dir, const std::string &name, std::string_view text,
                   bool anyones)
{
    unique_fd fd;
    struct stat st;
    if (int err = open_regular(dir, name, O_WRONLY, fd, st); err != 0)
        return err;
    if (st.st_nlink != 1)
        return EINVAL;
    if (!anyones && st.st_uid != geteuid())
        return EACCES;
    std::string padded(text);
    if (st.st_size > off_t(padded.size()) && st.st_size < 4096)
        padded.append(size_t(st.st_size) - padded.size(), ' ');
    if (!write_all(fd.get(), padded) || fsync(fd.get()) != 0)
        return errno;
    fault_point("in-place-written");
    if (ftruncate(fd.get(), off_t(text.size())) != 0 || fsync(fd.get()) != 0)
        return errno;
    return fd.close() == 0 ? 0 : errno;
}

// No block or no inode left for this process: where a new file cannot be
// made, an advance fails as it always did, rather than going on in place.
bool full(int fd)
{
    struct statvfs v;
    if (fstatvfs(fd, &v) != 0)
        return true;
    bool root = geteuid() == 0;
    return (root ? v.f_bfree : v.f_bavail) == 0 || (root ? v.f_ffree : v.f_favail) == 0;
}

// One name in the directory, never a path that would walk through links.
bool plain_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

int dir_handle::open(const std::string &path, bool follow)
{
    // A final "/" would make the kernel follow a link there.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    fd_.reset(::open(p.empty() ? "." : p.c_str(), flags));
    return fd_ ? 0 : errno;
}

int dir_handle::sync() const { return fsync(fd_.get()) == 0 ? 0 : errno; }

void split_path(const std::string &path, std::string &dir, std::string &name)
{
    size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

int read_opened(const dir_handle &dir, const std::string &name, size_t max, std::string &out,
                file_facts *facts, bool cut, bool follow)
{
    if (!plain_name(name))
        return EINVAL;
    unique_fd fd;
    struct stat st;
    if (int err = open_regular(dir, name, O_RDONLY, fd, st, follow); err != 0)
        return err;
    if (facts != nullptr) // told even of a file too large
        *facts = {st.st_mode & 07777, st.st_uid, st.st_gid};
    if (st.st_size > off_t(max) && !cut)
        return EFBIG;
    out.assign(cut ? max : max + 1, '\0');
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r = read(fd.get(), out.data() + got, out.size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            break;
        got += size_t(r);
    }
    out.resize(got);
    // Grown while being read: still not a file of this size.
    return got > max ? EFBIG : 0;
}

} // namespace

int read_regular(const dir_handle &dir, const std::string &name, size_t max, std::string &out,
                 file_facts *facts, bool cut)
{
    return read_opened(dir, name, max, out, facts, cut, false);
}

int read_regular_at_path(const std::string &path, size_t max, std::string &out, file_facts *facts,
                         bool cut, bool follow)
{
    std::string d, name;
    split_path(path, d, name);
    dir_handle dir;
    if (int err = dir.open(d, true); err != 0)
        return err;
    return read_opened(dir, name, max, out, facts, cut, follow);
}

namespace {

// inherit: the replaced regular file's mode bits and, for root, its owner
// go to the new file; else new_mode alone (a name another user may have
// planted gives it nothing).
int replace_named(const dir_handle &dir, const std::string &name, std::string_view text,
                  mode_t new_mode, bool inherit)
{
    if (!dir)
        return EBADF;
    if (!plain_name(name))
        return EINVAL;
    std::string tmp;
    unique_fd fd;
    for (int tries = 0; tries < 8 && !fd; ++tries) {
        tmp = temporary_name(name);
        fd.reset(openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        new_mode & 0666));
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd) {
        if (errno == EACCES || errno == EPERM)
            return write_in_place(dir, name, text, inherit);
        return errno;
    }
    fault_point("tmp-created");
    struct stat st;
    if (inherit && fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
        (void)fchmod(fd.get(), st.st_mode & 0666);
        if (geteuid() == 0) // a user's shutter stays that user's after a root cron run
            (void)fchown(fd.get(), st.st_uid, st.st_gid);
    }
    int err = write_all(fd.get(), text) ? 0 : errno;
    if (err == 0 && fsync(fd.get()) != 0)
        err = errno;
    if (fd.close() != 0 && err == 0)
        err = errno;
    fault_point("before-rename");
    if (err == 0 && renameat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str()) != 0)
        err = errno;
    if (err != 0) {
        (void)unlinkat(dir.fd(), tmp.c_str(), 0);
        return err;
    }
    fault_point("after-rename");
    return dir.sync();
}

} // namespace

int replace_file(const dir_handle &dir, const std::string &name, std::string_view text,
                 mode_t new_mode)
{
    return replace_named(dir, name, text, new_mode, true);
}

int overwrite_file(const dir_handle &dir, const std::string &name, std::string_view text,
                   whose_file whose, mode_t new_mode)
{
    if (!dir)
        return EBADF;
    if (!plain_name(name))
        return EINVAL;
    fault_point("counter-ready");
    unique_fd fd;
    struct stat st;
    if (open_regular(dir, name, O_WRONLY, fd, st) != 0 || st.st_nlink != 1 ||
        (whose == whose_file::own && st.st_uid != geteuid()) || st.st_size != off_t(text.size()) ||
        text.size() > OVERWRITE_MAX || full(fd.get())) {
        int err = replace_named(dir, name, text, new_mode, whose == whose_file::any);
        if (err == 0)
            fault_point("counter-written");
        return err;
    }
    if (!write_all(fd.get(), text) || fdatasync(fd.get()) != 0)
        return errno;
    fault_point("counter-written");
    return fd.close() == 0 ? 0 : errno;
}

int replace_through_spare(const dir_handle &dir, const std::string &name, std::string_view text)
{
    if (!dir)
        return EBADF;
    if (!plain_name(name))
        return EINVAL;
    struct stat now;
    if (fstatat(dir.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode))
        return replace_file(dir, name, text);
    std::string spare = "." + name + ".spare";
    unique_fd fd;
    struct stat st;
    int err = open_regular(dir, spare, O_WRONLY, fd, st);
    if (err == ENOENT) {
        // A fixed name, but made exclusively: nothing planted there is used.
        fd.reset(openat(dir.fd(), spare.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, now.st_mode & 0666));
        err = fd && fstat(fd.get(), &st) == 0 ? 0 : errno;
    }
    if (err != 0 || st.st_nlink != 1 || st.st_uid != geteuid())
        return replace_file(dir, name, text);
    if ((st.st_mode & 07777) != (now.st_mode & 0666))
        (void)fchmod(fd.get(), now.st_mode & 0666);
    if (geteuid() == 0 && (st.st_uid != now.st_uid || st.st_gid != now.st_gid))
        (void)fchown(fd.get(), now.st_uid, now.st_gid);
    if (!write_all(fd.get(), text) || ftruncate(fd.get(), off_t(text.size())) != 0 ||
        fdatasync(fd.get()) != 0)
        return errno;
    fault_point("spare-written");
    if (renameat2(dir.fd(), spare.c_str(), dir.fd(), name.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return replace_file(dir, name, text);
        return errno;
    }
    fault_point("after-exchange");
    return dir.sync();
}

namespace {

// A writer of a name in a directory, by path: the directory part opened
// following a link there (the caller's own choice), the name never.
template <typename Write> int at_path(const std::string &path, Write write)
{
    std::string d, name;
    split_path(path, d, name);
    dir_handle dir;
    if (int err = dir.open(d, true); err != 0)
        return err;
    return write(dir, name);
}

} // namespace

int replace_through_spare_at_path(const std::string &path, std::string_view text)
{
    return at_path(path, [&](const dir_handle &dir, const std::string &name) {
        return replace_through_spare(dir, name, text);
    });
}

int replace_file_at_path(const std::string &path, std::string_view text, mode_t new_mode)
{
    return at_path(path, [&](const dir_handle &dir, const std::string &name) {
        return replace_file(dir, name, text, new_mode);
    });
}

int overwrite_file_at_path(const std::string &path, std::string_view text)
{
    return at_path(path, [&](const dir_handle &dir, const std::string &name) {
        return overwrite_file(dir, name, text);
    });
}

} // namespace ombrix::base
