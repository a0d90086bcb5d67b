// ombrix-hub --restore: a backup copy back into config/, every rolling code
// ahead of what the copy holds.
//
// The copy is anyone's medium: it is read through its directory opened once,
// regular files only, never followed, never more than the loader reads, and
// checked whole before anything is written. config/ is then written so that
// a cut at any instant leaves every shutter either not loading, or loading
// whole with its old settings and a code at least its old one, or with its
// new settings and a code at least the copy's plus the margin: a code never
// stands behind what its remote has sent (docs/hub.md, "Restore").
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "base/base.h"
#include "base/fd.h"
#include "base/files.h"
#include "commands/commands.h"
#include "hub/backup/backup.h"
#include "hub/hub.h"
#include "hub/texts.h"
#include "records/kinds.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;

namespace ombrix::hub {

namespace {

constexpr time_t OLD_COPY_S = 24 * 3600;

struct restored {
    int n = 0;
    volet_settings s;
    int32_t code = 0, next = 0;
    bool radio = false;
};

// A shutter of config/ before the restore, as the loader reads it.
struct present {
    bool settings = false; // its settings read: it may load, its remote is taken
    volet_settings s;
    bool radio = false;
    bool counted = false; // its counter reads
    int32_t code = 0;
};

int refuse(int status, const std::string &message)
{
    std::fprintf(stderr, "%s%s", HUB_ERR_PREFIX, message.c_str());
    return status;
}

// b is ahead of a, counters wrapping as the 16 bits sent do.
bool ahead(int32_t a, int32_t b) { return int32_t(uint32_t(b) - uint32_t(a)) > 0; }

std::string stamp(time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::string file_name(int n, int kind) { return get_nom_fichier_volet(n, "", kind); }

// The counter exactly as this program writes it (std::to_string of the
// value, so a "-" only past the wrap at INT32_MAX), with at most the one
// final line feed an editor adds: no blank, no "+", no leading zero.
bool plain_counter(std::string_view text, int32_t &out)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return parse_counter(text, out) && text == std::to_string(out);
}

// One file of the copy, whole: 0, or 2 with the refusal naming it.
int read_copy_file(const dir_handle &dir, const std::string &from, int n, int kind,
                   std::string &text)
{
    std::string path = from + file_name(n, kind);
    int err = read_regular(dir, file_name(n, kind), MAX_FILE_BYTES, text);
    if (err == 0)
        return 0;
    if (err == ENOENT)
        return refuse(2, strf(HUB_RESTORE_BAD_COPY, from.c_str()) +
                             read_error(n, from, kind, FILE_MISSING));
    if (err == EINVAL || err == ENXIO) // ENXIO: a socket
        return refuse(2, strf(HUB_RESTORE_NOT_FILE, from.c_str(), path.c_str()));
    if (err == EFBIG)
        return refuse(2, strf(HUB_RESTORE_TOO_BIG, from.c_str(), path.c_str(), MAX_FILE_BYTES));
    return refuse(2, strf(HUB_RESTORE_UNREADABLE, from.c_str(), path.c_str(), std::strerror(err)));
}

// Everything of the copy read and checked before anything is written.
int read_copy(const dir_handle &dir, const std::string &from, std::vector<restored> &out,
              time_t &newest)
{
    newest = 0;
    for (int n : shutter_numbers(dir)) {
        restored r;
        r.n = n;
        // Only what was checked is kept, and written back as ombrix writes
        // it: nothing of a large file stays in memory.
        std::string settings_text, counter_text;
        if (int rc = read_copy_file(dir, from, n, KIND_CONFIG, settings_text); rc != 0)
            return rc;
        if (int rc = read_copy_file(dir, from, n, KIND_COUNTER, counter_text); rc != 0)
            return rc;
        if (!parse_settings(settings_text, r.s))
            return refuse(2, strf(HUB_RESTORE_BAD_COPY, from.c_str()) +
                                 read_error(n, from, KIND_CONFIG, FILE_MALFORMED));
        if (!plain_counter(counter_text, r.code))
            return refuse(2, strf(HUB_RESTORE_BAD_COUNTER, from.c_str(),
                                  (from + file_name(n, KIND_COUNTER)).c_str()));
        const shutter_kind *kind = kind_of(r.s.type);
        if (kind == nullptr)
            return refuse(2, strf(HUB_RESTORE_BAD_TYPE, n, from.c_str(), r.s.type));
        r.radio = kind->drive == DRIVE_RADIO;
        r.next = r.radio ? int32_t(uint32_t(r.code) + uint32_t(RESTORE_CODE_MARGIN)) : r.code;
        for (const restored &o : out)
            if (r.radio && o.radio && o.s.adresse == r.s.adresse)
                return refuse(2, strf(HUB_RESTORE_SAME_REMOTE, from.c_str(),
                                      get_nom_fichier_volet(o.n, from, KIND_CONFIG).c_str(),
                                      get_nom_fichier_volet(n, from, KIND_CONFIG).c_str(),
                                      r.s.adresse));
        struct stat st;
        if (fstatat(dir.fd(), file_name(n, KIND_COUNTER).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_mtime > newest)
            newest = st.st_mtime;
        out.push_back(r);
    }
    if (out.empty())
        return refuse(2, strf(HUB_RESTORE_EMPTY, from.c_str()));
    return 0;
}

// The restore replaces what shutter n was (another remote, a wired pin
// pair): its old settings must stop loading before its counter changes.
bool replaces_identity(const restored &r, const present *p)
{
    return p != nullptr && p->settings && !(p->radio && r.radio && p->s.adresse == r.s.adresse);
}

// Shutter n's old settings gone: it no longer loads. In a directory that
// takes no new file (nor loses one), they are blanked in place instead.
int forget_settings(const dir_handle &dir, const std::string &name)
{
    if (unlinkat(dir.fd(), name.c_str(), 0) == 0)
        return dir.sync();
    if (errno == ENOENT)
        return 0;
    if (errno == EACCES || errno == EPERM)
        return replace_file(dir, name, "");
    return errno;
}

// The order of the writes. Shutters that keep their remote, or had none,
// come first: each builds its new state beside the old ones, so a remote
// moving to another number is written there (with its code carried over)
// before the number it leaves forgets it, and a cut in between leaves its
// code on disk for the next run. A ring of numbers trading remotes has no
// such order; it is cut at its lowest number.
std::vector<const restored *> write_order(const std::vector<restored> &items,
                                          const std::map<int, present> &old)
{
    std::vector<const restored *> order, left;
    for (const restored &r : items) {
        auto p = old.find(r.n);
        (replaces_identity(r, p == old.end() ? nullptr : &p->second) ? left : order).push_back(&r);
    }
    while (!left.empty()) {
        auto pick = std::find_if(left.begin(), left.end(), [&](const restored *r) {
            const present &p = old.at(r->n);
            return !p.radio || std::none_of(left.begin(), left.end(), [&](const restored *o) {
                return o != r && o->radio && o->s.adresse == p.s.adresse;
            });
        });
        if (pick == left.end())
            pick = left.begin();
        order.push_back(*pick);
        left.erase(pick);
    }
    return order;
}

// One shutter: its old settings forgotten when it changes remote, then the
// counter, then the settings, each step lasting before the next.
int write_shutter(const dir_handle &dir, const std::string &dir_path, const restored &r,
                  const present *p)
{
    const std::string settings = file_name(r.n, KIND_CONFIG);
    int err = 0;
    if (replaces_identity(r, p)) {
        err = forget_settings(dir, settings);
        fault_point("restore-step");
    }
    if (err == 0) {
        err = replace_file(dir, file_name(r.n, KIND_COUNTER), std::to_string(r.next));
        fault_point("restore-step");
    }
    if (err == 0) {
        err = replace_file(dir, settings, format_settings(r.s));
        fault_point("restore-step");
    }
    if (err != 0)
        return refuse(1, strf(HUB_RESTORE_WRITE, r.n, dir_path.c_str(), std::strerror(err)));
    if (r.radio)
        std::printf(HUB_RESTORE_RADIO, r.n, r.s.nom.c_str(), r.code, r.next,
                    int32_t(uint32_t(r.next) - uint32_t(r.code)));
    else
        std::printf(HUB_RESTORE_WIRED, r.n, r.s.nom.c_str());
    return 0;
}

// Under the lock: config/ as it is, checked against the copy, then written.
int write_all(std::vector<restored> &items, const dir_handle &from, const std::string &from_path,
              const std::string &dir_path, bool force)
{
    dir_handle dir;
    if (dir.open(dir_path, true) != 0)
        return refuse(2, strf(HUB_ERR_NO_DIR, dir_path.c_str()));
    struct stat here, copy;
    if (fstat(dir.fd(), &here) == 0 && fstat(from.fd(), &copy) == 0 && here.st_dev == copy.st_dev &&
        here.st_ino == copy.st_ino)
        return refuse(2, strf(HUB_RESTORE_SELF, from_path.c_str(), dir_path.c_str()));
    std::vector<int> numbers = shutter_numbers(dir);
    if (!numbers.empty() && !force) {
        std::string list;
        for (int n : numbers)
            list += (list.empty() ? "" : ", ") + std::to_string(n);
        return refuse(2, strf(HUB_RESTORE_NOT_EMPTY, dir_path.c_str(), list.c_str()));
    }
    std::map<int, present> old;
    for (int n : numbers) {
        present &p = old[n];
        p.settings = read_settings_file(n, dir_path, p.s) == FILE_READ;
        p.radio = p.settings && is_radio_kind(p.s.type);
        p.counted = read_counter_file(n, dir_path, p.code) == FILE_READ;
    }
    for (restored &r : items) {
        for (int kind : {KIND_CONFIG, KIND_COUNTER}) {
            struct stat st;
            if (fstatat(dir.fd(), file_name(r.n, kind).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode))
                return refuse(2, strf(HUB_RESTORE_DIR_THERE,
                                      get_nom_fichier_volet(r.n, dir_path, kind).c_str(), r.n));
        }
        if (!r.radio)
            continue;
        for (const auto &[n, p] : old) {
            if (!p.radio || p.s.adresse != r.s.adresse)
                continue;
            bool kept = std::none_of(items.begin(), items.end(),
                                     [n = n](const restored &o) { return o.n == n; });
            if (kept)
                return refuse(2, strf(HUB_RESTORE_SAME_KEPT, from_path.c_str(),
                                      get_nom_fichier_volet(r.n, from_path, KIND_CONFIG).c_str(),
                                      r.s.adresse,
                                      get_nom_fichier_volet(n, dir_path, KIND_CONFIG).c_str()));
            // The remote's code never goes back, wherever it stood.
            if (p.counted && ahead(r.next, p.code))
                r.next = p.code;
        }
    }
    for (const restored *r : write_order(items, old)) {
        auto p = old.find(r->n);
        if (int rc = write_shutter(dir, dir_path, *r, p == old.end() ? nullptr : &p->second);
            rc != 0)
            return rc;
    }
    return 0;
}

// A closed standard stream would lend its number to the next file opened,
// and a report line would land in a shutter's file.
void keep_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            unique_fd null(open("/dev/null", O_RDWR)); // the lowest free number: fd
            if (null.get() <= 2)
                null.release(); // the stream's from now on
        }
}

} // namespace

int hub_restore(const std::string &from_arg, const hub_config &cfg, bool force)
{
    // The exit status tells the outcome: a reader gone (| head -1) or a
    // closed output must not stop the restore between two shutters.
    signal(SIGPIPE, SIG_IGN);
    keep_standard_streams();
    std::string from = from_arg.empty() || from_arg.back() == '/' ? from_arg : from_arg + "/";
    // The directory the user named, resolved once; below it, nothing is followed.
    dir_handle from_dir;
    if (from.empty() || check_dir_config(from) != 0 || from_dir.open(from, true) != 0)
        return refuse(2, strf(HUB_RESTORE_NO_COPY, from_arg.c_str()));
    if (check_dir_config(cfg.config_dir) != 0)
        return refuse(2, strf(HUB_ERR_NO_DIR, cfg.config_dir.c_str()));
    std::vector<restored> items;
    time_t newest = 0;
    if (int rc = read_copy(from_dir, from, items, newest); rc != 0)
        return rc;
    int fd = lock_config(cfg.config_dir);
    int rc = write_all(items, from_dir, from, cfg.config_dir, force);
    unlock_config(fd);
    if (rc != 0)
        return rc;
    std::printf(HUB_RESTORE_DONE, items.size(), from.c_str(), cfg.config_dir.c_str(),
                stamp(newest).c_str(), int(RESTORE_CODE_MARGIN));
    if (std::time(nullptr) - newest > OLD_COPY_S)
        std::printf(HUB_RESTORE_OLD, stamp(newest).c_str(), int(RESTORE_CODE_MARGIN));
    std::fflush(stdout);
    return 0;
}

} // namespace ombrix::hub
