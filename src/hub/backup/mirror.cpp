// The mirror of config/ into the backup directory. It only ever copies
// forward: a copy is removed only when this process saw its file leave
// config/, so an empty or missing config/ (a new card before the restore)
// never empties the backup.
#include "hub/backup/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/base.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/locks.h"
#include "hub/core/loop.h"
#include "hub/hub.h"
#include "hub/texts.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::hub {

namespace {

constexpr int64_t NEVER = INT64_MIN / 4;

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// N_config.txt or N_RLC exactly as this program names them.
bool shutter_file(const std::string &name)
{
    size_t digits = 0;
    while (digits < name.size() && digits <= 10 && name[digits] >= '0' && name[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 10)
        return false;
    long long v = std::stoll(name.substr(0, digits));
    if (v > INT_MAX)
        return false;
    return name == get_nom_fichier_volet(int(v), "", KIND_CONFIG) ||
           name == get_nom_fichier_volet(int(v), "", KIND_COUNTER);
}

// The shutter files a directory lists; 0 or an errno.
int shutter_files(const dir_handle &d, std::set<std::string> &out)
{
    unique_fd fd(openat(d.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return errno;
    DIR *list = fdopendir(fd.get());
    if (list == nullptr)
        return errno;
    fd.release(); // closedir's from now on
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent *e = readdir(list);
        if (e == nullptr) {
            err = errno;
            break;
        }
        if (shutter_file(e->d_name))
            out.insert(e->d_name);
    }
    closedir(list);
    return err;
}

std::string cause_of(int err, const std::string &dir)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR: return strf(HUB_BACKUP_MISSING, dir.c_str());
    case ELOOP: return strf(HUB_BACKUP_LINK, dir.c_str());
    case EROFS: return strf(HUB_BACKUP_READ_ONLY, dir.c_str());
    case EACCES:
    case EPERM: return strf(HUB_BACKUP_DENIED, dir.c_str());
    case ENOSPC:
    case EDQUOT: return strf(HUB_BACKUP_FULL, dir.c_str());
    default: return strf(HUB_BACKUP_OTHER, dir.c_str(), std::strerror(err));
    }
}

// What a name of the copy was when last read or written: another file, or
// the same one written by someone else, is read again.
struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec ctime{};
    static identity of(const struct stat &st)
    {
        return {st.st_dev, st.st_ino, st.st_size, st.st_ctim};
    }
    bool operator==(const identity &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct file_state {
    bool known = false;              // copy is what the backup holds under this name
    std::optional<std::string> copy; // nothing: no copy, or one too large to be a shutter's
    identity seen;
    std::string latest; // config/'s text at the last pass
    bool in_source = false;
    int64_t last_write = NEVER;
    bool pending = false;
};

// The two directories of one step, each opened once; every file below is
// reached through them. Not kept between steps: an open descriptor would
// keep the key busy, and umount would refuse to let it go.
struct step_dirs {
    dir_handle source, copy;
};

} // namespace

struct backup_mirror::impl {
    std::string config_dir, dir;
    clock now;
    logger log;

    mutable checked_mutex mu; // shared with the other threads; held alone
    std::set<std::string> seen_gone GUARDED_BY(mu);
    // changed in config/: read again at the next step
    std::set<std::string> told GUARDED_BY(mu);
    // anything may have changed: every file read again
    bool told_all GUARDED_BY(mu) = false;
    std::string status GUARDED_BY(mu);

    // The stepping thread's own.
    std::function<void(const std::string &)> listener;
    std::map<std::string, file_state> files;
    std::set<std::string> gone; // seen leaving config/, not yet removed from the copy
    identity copy_dir;          // the backup directory of the last step
    bool copy_dir_known = false;
    int64_t next_resync = NEVER, last_log = NEVER;
    bool failing = false;
    std::string logged;  // the cause of the last journal line
    bool flush = false;  // at stop: the write gap no longer holds anything back
    std::string problem; // the first file of this pass that could not be copied
    size_t problems = 0;
    int64_t last_gone = NEVER;
    bool deciding = false; // config/ just emptied: its last events may be on their way
    // What the next scan reads of config/: every file, or those told and
    // those it does not hold yet. Kept until a scan gets that far.
    bool full = true;
    std::set<std::string> dirty;

    std::unique_ptr<hub_clock> own_clock; // the thread's waits without the hub's
    std::unique_ptr<room_loop> loop;      // made with the mirror, kept until the end
    std::thread worker;
    bool running = false;

    // With mu held.
    void wake() const
    {
        if (loop)
            loop->wake();
    }
    void add_problem(std::string why)
    {
        if (problems++ == 0)
            problem = std::move(why);
    }
    std::string open_dirs(step_dirs &d);
    std::string scan(int64_t t, step_dirs &d);
    void write_due(int64_t t, step_dirs &d);
    std::string behind(int64_t t) const;
    void report(int64_t t, const std::string &cause, bool failure);
    int64_t step();
    void run();
};

std::string backup_mirror::impl::open_dirs(step_dirs &d)
{
    // config/ is root's to place (a link there is the installer's choice);
    // the backup directory is on a medium anyone may write.
    if (int e = d.source.open(config_dir, true); e != 0)
        return strf(HUB_BACKUP_SOURCE, config_dir.c_str(), std::strerror(e));
    if (int e = d.copy.open(dir, false); e != 0) {
        // O_NOFOLLOW with O_DIRECTORY tells a link to a directory as ENOTDIR.
        struct stat l;
        std::string name = dir.substr(0, dir.size() - 1);
        bool link = lstat(name.c_str(), &l) == 0 && S_ISLNK(l.st_mode);
        return cause_of(link ? ELOOP : e, dir);
    }
    struct stat st;
    if (fstat(d.copy.fd(), &st) != 0)
        return cause_of(errno, dir);
    // Another medium in its place (a key swapped, a share remounted): what
    // the copy holds is known no more.
    identity now_dir = identity::of(st);
    struct stat src;
    if (fstat(d.source.fd(), &src) == 0 && src.st_dev == st.st_dev && src.st_ino == st.st_ino)
        return strf(HUB_BACKUP_IS_SOURCE, dir.c_str());
    if (!copy_dir_known || now_dir.dev != copy_dir.dev || now_dir.ino != copy_dir.ino)
        for (auto &[name, f] : files)
            f.known = false;
    copy_dir = now_dir;
    copy_dir_known = true;
    return "";
}

std::string backup_mirror::impl::scan(int64_t t, step_dirs &d)
{
    if (t >= next_resync) {
        next_resync = t + BACKUP.resync_ms;
        full = true;
        for (auto &[name, f] : files)
            f.known = false;
    }
    std::set<std::string> source, held;
    if (int e = shutter_files(d.source, source); e != 0)
        return strf(HUB_BACKUP_SOURCE, config_dir.c_str(), std::strerror(e));
    if (int e = shutter_files(d.copy, held); e != 0)
        return cause_of(e, dir);

    // Only what this process saw go leaves the copy.
    bool removed = false;
    for (auto it = gone.begin(); it != gone.end();) {
        const std::string &name = *it;
        if (source.count(name) == 0 && held.count(name) != 0) {
            if (unlinkat(d.copy.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
                add_problem(errno == EISDIR ? strf(HUB_BACKUP_NOT_FILE, (dir + name).c_str())
                                            : cause_of(errno, dir));
                ++it;
                continue;
            }
            held.erase(name);
            removed = true;
        }
        last_gone = t;
        files.erase(name);
        it = gone.erase(it);
    }
    if (removed)
        if (int e = d.copy.sync(); e != 0)
            add_problem(cause_of(e, dir));

    // A card without shutters beside a copy with some is a card to restore,
    // not a house whose shutters all went. Right after a deletion, the
    // events of the files that went with it may still be on their way.
    if (source.empty() && !held.empty() && t < last_gone + BACKUP.write_gap_ms) {
        deciding = true;
        return "";
    }
    if (source.empty() && !held.empty())
        return strf(HUB_BACKUP_RESTORE_FIRST, config_dir.c_str(), dir.c_str(), held.size(),
                    dir.c_str());

    for (auto &[name, f] : files)
        if (source.count(name) == 0)
            f.in_source = false;
    for (const std::string &name : source) {
        auto [at, fresh] = files.try_emplace(name);
        file_state &f = at->second;
        // A file of config/ is read when it was told changed (or may have
        // been: a full pass), never for nothing; its copy is looked at on
        // every step (its identity).
        int r = 0;
        if (full || fresh || !f.in_source || dirty.count(name) != 0) {
            f.in_source = false;
            std::string text;
            r = read_regular(d.source, name, MAX_FILE_BYTES, text);
            if (r == ENOENT)
                continue; // gone since the listing: its event tells whether it left
            if (r != 0) {
                add_problem(strf(HUB_BACKUP_SOURCE_FILE, (config_dir + name).c_str(),
                                 r == EINVAL ? HUB_BACKUP_NOT_REGULAR : std::strerror(r)));
                continue;
            }
            f.in_source = true;
            f.latest = std::move(text);
        }
        struct stat st;
        if (fstatat(d.copy.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                add_problem(cause_of(errno, dir));
                f.known = false;
                continue;
            }
            f.copy.reset();
            f.known = true;
        } else if (!S_ISREG(st.st_mode)) {
            // A link, a FIFO, a directory planted under a shutter's name:
            // never opened, never replaced behind the owner's back.
            add_problem(strf(HUB_BACKUP_NOT_FILE, (dir + name).c_str()));
            f.known = false;
            f.pending = false;
            continue;
        } else if (!f.known || !(identity::of(st) == f.seen)) {
            std::string copy;
            r = read_regular(d.copy, name, MAX_FILE_BYTES, copy);
            if (r == EINVAL) {
                add_problem(strf(HUB_BACKUP_NOT_FILE, (dir + name).c_str()));
                f.known = false;
                f.pending = false;
                continue;
            }
            if (r != 0 && r != ENOENT && r != EFBIG) {
                add_problem(cause_of(r, dir));
                f.known = false;
                continue;
            }
            f.copy = r == 0 ? std::optional<std::string>(std::move(copy)) : std::nullopt;
            f.seen = identity::of(st);
            f.known = true;
        }
        f.pending = !f.copy || *f.copy != f.latest;
    }
    full = false;
    dirty.clear();
    std::erase_if(files, [&](const auto &kv) {
        return source.count(kv.first) == 0 && kv.second.last_write + BACKUP.write_gap_ms <= t;
    });
    return "";
}

void backup_mirror::impl::write_due(int64_t t, step_dirs &d)
{
    for (auto &[name, f] : files) {
        if (!f.pending || (!flush && t < f.last_write + BACKUP.write_gap_ms))
            continue;
        // The latest text, not the one the pass saw: a burst ends in one write.
        std::string text;
        file_facts facts;
        int r = read_regular(d.source, name, MAX_FILE_BYTES, text, &facts);
        if (r != 0) {
            f.pending = false;
            f.in_source = false;
            continue;
        }
        f.latest = text;
        if (f.known && f.copy && *f.copy == text) {
            f.pending = false;
            continue;
        }
        f.last_write = t;
        // A counter keeps its length for thousands of advances: written in
        // place, one block on the key instead of a new file each time.
        r = overwrite_file(d.copy, name, text, whose_file::own, facts.mode & 0666);
        struct stat st;
        if (r == 0 && fstatat(d.copy.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            r = errno;
        if (r != 0) {
            f.known = false;
            add_problem(cause_of(r, dir));
            continue;
        }
        f.copy = std::move(text);
        f.seen = identity::of(st);
        f.known = true;
        f.pending = false;
    }
}

// "" when the copy holds every file of config/ at its latest version, or at
// the one before while the write gap holds the latest back; else what lags.
std::string backup_mirror::impl::behind(int64_t t) const
{
    size_t all = 0, late = 0;
    for (const auto &[name, f] : files) {
        if (!f.in_source)
            continue;
        ++all;
        bool held_back = f.pending && f.copy && t < f.last_write + BACKUP.write_gap_ms;
        if (!f.known || !f.copy || (*f.copy != f.latest && !held_back))
            ++late;
    }
    return late == 0 ? "" : strf(HUB_BACKUP_BEHIND, dir.c_str(), late, all);
}

void backup_mirror::impl::report(int64_t t, const std::string &cause, bool failure)
{
    bool was_failing = failing;
    failing = failure;
    if (failing) {
        if (cause != logged || t - last_log >= BACKUP.log_gap_ms) {
            log(strf(HUB_LOG_BACKUP_FAILED, cause.c_str(), int(BACKUP.retry_ms / 1000)));
            last_log = t;
            logged = cause;
        }
    } else if (was_failing) {
        log(strf(HUB_LOG_BACKUP_BACK, dir.c_str()));
        last_log = NEVER;
        logged.clear();
    }
    std::string now_status = cause.empty() ? BACKUP_STATUS_OK : cause;
    bool changed;
    {
        checked_lock g(mu);
        changed = status != now_status;
        status = now_status;
    }
    if (changed && listener)
        listener(now_status);
}

backup_mirror::backup_mirror(std::string config_dir, std::string dir, clock now, logger log,
                             hub_clock *waits)
    : p_(std::make_unique<impl>())
{
    if (waits == nullptr)
        p_->own_clock = std::make_unique<hub_clock>(false);
    p_->loop = std::make_unique<room_loop>(waits != nullptr ? *waits : *p_->own_clock);
    p_->config_dir = config_dir.empty() || config_dir.back() == '/' ? config_dir : config_dir + "/";
    p_->dir = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    p_->now = now ? std::move(now) : clock(steady_ms);
    p_->log = log ? std::move(log) : logger([](const std::string &l) { hub_log("%s", l.c_str()); });
}

backup_mirror::~backup_mirror() { stop(); }

void backup_mirror::changed()
{
    checked_lock g(p_->mu);
    p_->told_all = true;
    p_->wake();
}

void backup_mirror::changed(const std::string &name)
{
    if (!shutter_file(name))
        return;
    checked_lock g(p_->mu);
    p_->told.insert(name);
    p_->wake();
}

void backup_mirror::deleted(const std::string &name)
{
    if (!shutter_file(name))
        return;
    checked_lock g(p_->mu);
    p_->seen_gone.insert(name);
    p_->wake();
}

// Every step looks: the copy's names and its directory, config/'s files; a
// key swapped or emptied under the hub is seen at the next one.
int64_t backup_mirror::impl::step()
{
    int64_t t = now();
    {
        checked_lock g(mu);
        gone.insert(seen_gone.begin(), seen_gone.end());
        seen_gone.clear();
        dirty.merge(told);
        told.clear();
        full = full || told_all || failing;
        told_all = false;
    }
    step_dirs d;
    deciding = false;
    problem.clear();
    problems = 0;
    std::string cause = open_dirs(d);
    if (cause.empty())
        cause = scan(t, d);
    // Nothing written when the whole copy is in doubt (a card to restore
    // first, a directory that does not list); one planted file holds back
    // its own copy only.
    if (cause.empty()) {
        write_due(t, d);
        cause = problems > 1 ? strf(HUB_BACKUP_MORE, problem.c_str(), problems - 1) : problem;
    }
    bool failure = !cause.empty();
    if (!failure)
        cause = behind(t);
    if (!deciding)
        report(t, cause, failure);
    int64_t next = deciding  ? last_gone + BACKUP.write_gap_ms
                   : failing ? t + BACKUP.retry_ms
                             : t + BACKUP.check_ms;
    next = std::min(next, next_resync);
    if (!failing)
        for (const auto &[name, f] : files)
            if (f.pending)
                next = std::min(next, f.last_write + BACKUP.write_gap_ms);
    return std::max<int64_t>(0, next - t);
}

int64_t backup_mirror::step() { return p_->step(); }

std::string backup_mirror::status() const
{
    checked_lock g(p_->mu);
    return p_->status;
}

void backup_mirror::on_status(std::function<void(const std::string &)> listener)
{
    p_->listener = std::move(listener);
}

// A step after each pass of the loop (a change told or seen, the clock
// moved, the instant the last step asked for).
void backup_mirror::impl::run()
{
    int timer = -1;
    for (;;) {
        {
            checked_lock g(mu);
            if (!running)
                break;
        }
        int64_t wait = step();
        loop->cancel(timer);
        // Only a write held back or a judgement waited for is an instant a
        // test states; the periodic look holds no virtual step.
        bool loose = !deciding && std::none_of(files.begin(), files.end(),
                                               [](const auto &kv) { return kv.second.pending; });
        auto end_of_pass = [] {};
        timer = loop->at(loop->clock().now() + wait * 1000000, end_of_pass, loose);
        if (!loop->pass())
            break;
    }
}

hub_result backup_mirror::start(bool watch)
{
    impl &m = *p_;
    if (m.loop->error() != 0)
        return {1, strf(HUB_ERR_THREAD, std::strerror(m.loop->error()))};
    if (watch) {
        dir_watch w;
        if (int e = w.open(m.config_dir); e != 0)
            return {1, strf(HUB_ERR_WATCH, m.config_dir.c_str(), std::strerror(e))};
        int fd = w.fd();
        m.loop->watch(w.take(), POLLIN, [this, fd](short) {
            std::vector<dir_change> seen;
            bool lost = false;
            dir_watch::read(fd, seen, lost);
            for (const dir_change &c : seen)
                if (c.left())
                    deleted(c.name);
                else
                    changed(c.name);
            if (lost)
                changed();
        });
    }
    {
        checked_lock g(m.mu);
        m.running = true;
    }
    m.loop->starting();
    try {
        m.worker = std::thread([&m] {
            name_this_thread("hub-backup");
            m.run();
        });
    } catch (const std::system_error &e) {
        checked_lock g(m.mu);
        m.running = false;
        return {1, strf(HUB_ERR_THREAD, e.what())};
    }
    return {};
}

void backup_mirror::stop()
{
    impl &m = *p_;
    if (!m.worker.joinable())
        return;
    {
        checked_lock g(m.mu);
        m.running = false;
    }
    m.loop->stop();
    m.worker.join();
    // One last step, the gap lifted, for the last commands' codes: nothing
    // in it can block or wait.
    m.flush = true;
    m.step();
    m.flush = false;
}

} // namespace ombrix::hub
