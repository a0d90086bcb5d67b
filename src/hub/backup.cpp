// The mirror of config/ into the backup directory.
#include "hub/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/base.h"
#include "hub/hub.h"
#include "hub/hub_texts.h"
#include "records/records.h"

namespace {

// A shutter file is a few dozen bytes; anything far larger is not one.
constexpr size_t MAX_FILE = 64 * 1024;
// Far in the past, yet far enough from the limit that t - NEVER and NEVER plus a delay do not
// overflow, as they could with INT64_MIN itself.
constexpr int64_t NEVER = INT64_MIN / 4;
constexpr char TMP_SUFFIX[] = ".ombrix-hub.tmp";

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Owns the descriptor and closes it on every return path. In "return errno" the value is copied
// before this destructor runs, so close() cannot spoil it. A copy of the object would close the
// descriptor twice.
struct closer {
    int fd;
    ~closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

// 0 with the whole file; ENOENT when it is not there; another errno else.
int read_whole(const std::string &path, std::string &out, mode_t &mode)
{
    // O_NOFOLLOW makes a symbolic link fail to open instead of having its target mirrored.
    closer f{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0)
        return errno;
    struct stat st;
    if (fstat(f.fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || st.st_size > off_t(MAX_FILE))
        return EINVAL;
    mode = st.st_mode & 0777;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t r = read(f.fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            return 0;
        out.append(buf, size_t(r));
        // Checked again while reading, because the file may grow after fstat() gave its size.
        if (out.size() > MAX_FILE)
            return EINVAL;
    }
}

// A rename or an unlink is on the medium for sure only once the directory itself is synced.
int fsync_dir(const std::string &dir)
{
    closer d{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0 || fsync(d.fd) != 0)
        return errno;
    return 0;
}

// Temporary file, fsync, rename, fsync of the directory: the copy holds the
// old text or the new, never a part. 0 or an errno.
int write_copy(const std::string &dir, const std::string &name, const std::string &text,
               mode_t mode)
{
    // The temporary file sits in the target directory because rename() works only within one file
    // system. For 3_config.txt it is .3_config.txt.ombrix-hub.tmp.
    std::string tmp = dir + "." + name + TMP_SUFFIX, path = dir + name;
    // O_TRUNC reuses a temporary file left by an interrupted run. mode counts only when the file
    // is created, and the umask still applies.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return errno;
    int err = 0;
    for (size_t done = 0; done < text.size() && err == 0;) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno != EINTR)
            err = errno;
        else if (w > 0)
            done += size_t(w);
    }
    // Must come before the rename: otherwise a power cut could leave the final name on a file
    // whose data was not written yet.
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    // Some file systems report a failed write only at close, so its result counts, but an earlier
    // error is kept as the cause.
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    return fsync_dir(dir);
}

std::string base_name(int n, int kind) { return get_nom_fichier_volet(n, "", kind); }

// Shutter file names of a directory; false when it does not list.
bool shutter_files(const std::string &dir, std::set<std::string> &out, int &err)
{
    // Opened only to learn whether the directory can be listed, and the errno if not. Without this
    // an unreadable directory could pass for an empty one, and in scan() an empty source means
    // that every copy is to be removed.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        err = errno;
        return false;
    }
    closedir(d);
    // Only a file that is really gone counts as deleted: a failing card
    // (EIO) must not take the copy of its files away.
    for (int n : shutter_numbers(dir))
        for (int kind : {KIND_CONFIG, KIND_COUNTER}) {
            struct stat st;
            if (lstat(get_nom_fichier_volet(n, dir, kind).c_str(), &st) == 0 || errno != ENOENT)
                out.insert(base_name(n, kind));
        }
    return true;
}

std::string cause_of(int err, const std::string &dir)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR: return strf(HUB_BACKUP_MISSING, dir.c_str());
    case EROFS: return strf(HUB_BACKUP_READ_ONLY, dir.c_str());
    case EACCES:
    case EPERM: return strf(HUB_BACKUP_DENIED, dir.c_str());
    case ENOSPC:
    case EDQUOT: return strf(HUB_BACKUP_FULL, dir.c_str());
    default: return strf(HUB_BACKUP_OTHER, dir.c_str(), std::strerror(err));
    }
}

// What the mirror remembers of one file, so that an unchanged one costs no read of the backup
// medium. copy means something only while known is true. A last_write of NEVER lets the first
// write go at once.
struct file_state {
    bool known = false; // copy is what dir holds
    std::string copy;
    int64_t last_write = NEVER;
    bool pending = false;
};

} // namespace

// A pass has two halves: scan() compares the directories, removes stale copies and marks the files
// that differ as pending, then write_due() copies those whose write gap is over. step() runs them,
// hands the outcome to report() and returns the wait until the next deadline. loop() repeats this,
// woken early by inotify or wake_fd. Fields outside mu belong to whichever thread steps, so step()
// must not run in two threads at once.
struct backup_mirror::impl {
    std::string config_dir, dir;
    clock now;
    logger log;

    mutable std::mutex mu; // dirty and status, shared with changed() and status()
    bool dirty = true;
    std::string status;

    // The stepping thread's own.
    std::function<void(const std::string &)> listener;
    std::map<std::string, file_state> files;
    int64_t next_resync = NEVER, retry_at = NEVER, last_log = NEVER;
    bool failing = false;

    std::thread worker;
    // -1 while no thread runs. changed() tests it under mu, then writes to it.
    int wake_fd = -1;
    bool running = false;

    void scan(int64_t t, int &err, std::string &cause);
    void write_due(int64_t t, int &err, std::string &cause);
    void report(int64_t t, const std::string &cause);
    int64_t step();
    void loop(int watch_fd);
};

// Sets pending flags and deletes, but copies nothing. A failure goes into err and cause, and a
// later one replaces an earlier one.
void backup_mirror::impl::scan(int64_t t, int &err, std::string &cause)
{
    bool resync = t >= next_resync;
    if (resync) {
        next_resync = t + BACKUP.resync_ms;
        // Forgetting the copies forces each to be read again from dir, which is how a swapped key
        // or a file altered there is noticed. As next_resync starts at NEVER, the first pass does
        // this too.
        for (auto &[name, f] : files)
            f.known = false;
    }
    std::set<std::string> source, copied;
    int e = 0;
    // Leaving here matters: with an empty source set, the removal loop below would delete the
    // whole backup.
    if (!shutter_files(config_dir, source, e)) {
        err = e;
        cause = strf(HUB_BACKUP_SOURCE, config_dir.c_str(), std::strerror(e));
        return;
    }
    struct stat st;
    int there = stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (there != 0) {
        err = there;
        cause = cause_of(err, dir);
        return;
    }
    shutter_files(dir, copied, e);
    for (const std::string &name : source) {
        file_state &f = files[name];
        std::string text;
        mode_t mode;
        if (read_whole(config_dir + name, text, mode) != 0)
            continue; // gone meanwhile: the next pass removes its copy
        if (!f.known) {
            int r = read_whole(dir + name, f.copy, mode);
            // A missing or unreadable copy stays unknown, and so is pending below.
            f.known = r == 0;
        }
        f.pending = !f.known || f.copy != text;
    }
    for (const std::string &name : copied) {
        if (source.count(name) != 0)
            continue;
        // A copy that is already gone is the wanted result, not an error.
        if (unlink((dir + name).c_str()) != 0 && errno != ENOENT) {
            err = errno;
            cause = cause_of(err, dir);
            continue;
        }
        if (int r = fsync_dir(dir); r != 0) {
            err = r;
            cause = cause_of(r, dir);
        }
        file_state &f = files[name];
        f.known = false;
        f.pending = false;
        // A removal counts as a write for the gap: a file that comes back 300 ms later is copied
        // 700 ms after that.
        f.last_write = t;
    }
    // Entries of vanished files are kept until their gap is over, since dropping them sooner would
    // lose last_write and let a returning file be written at once.
    std::erase_if(files, [&](const auto &kv) {
        return source.count(kv.first) == 0 && kv.second.last_write + BACKUP.write_gap_ms <= t;
    });
}

void backup_mirror::impl::write_due(int64_t t, int &err, std::string &cause)
{
    for (auto &[name, f] : files) {
        // With a last write at 10000 and a gap of 1000, the file waits until the clock reads
        // 11000.
        if (!f.pending || t < f.last_write + BACKUP.write_gap_ms)
            continue;
        // The latest text, not the one the pass saw: a burst ends in one write.
        std::string text;
        mode_t mode = 0644;
        int r = read_whole(config_dir + name, text, mode);
        if (r != 0) {
            // The source cannot be read, so there is nothing to copy. Left pending, the file would
            // keep step() waking for it.
            f.pending = false;
            continue;
        }
        // Set before the attempt, so that failed writes are spaced like successful ones.
        f.last_write = t;
        if (f.known && f.copy == text) {
            f.pending = false;
            continue;
        }
        r = write_copy(dir, name, text, mode);
        if (r != 0) {
            // After a failure dir may hold either text, for the rename may have worked and only
            // the directory sync failed. pending stays set, so the write is tried again.
            f.known = false;
            err = r;
            cause = cause_of(r, dir);
            continue;
        }
        f.copy = text;
        f.known = true;
        f.pending = false;
    }
}

// An empty cause means success. Both retry_at and the spacing of the log lines are counted from t.
void backup_mirror::impl::report(int64_t t, const std::string &cause)
{
    bool was_failing = failing;
    failing = !cause.empty();
    if (failing) {
        retry_at = t + BACKUP.retry_ms;
        if (t - last_log >= BACKUP.log_gap_ms) {
            log(strf(HUB_LOG_BACKUP_FAILED, cause.c_str(), int(BACKUP.retry_ms / 1000)));
            last_log = t;
        }
    } else if (was_failing) {
        log(strf(HUB_LOG_BACKUP_BACK, dir.c_str()));
        // Back to NEVER so that the next failure is logged at once, even within log_gap_ms of the
        // last line.
        last_log = NEVER;
    }
    std::string now_status = failing ? cause : BACKUP_STATUS_OK;
    bool changed;
    {
        std::lock_guard g(mu);
        changed = status != now_status;
        status = now_status;
    }
    // Called after mu is released, so the listener may itself call status() without a deadlock.
    if (changed && listener)
        listener(now_status);
}

backup_mirror::backup_mirror(std::string config_dir, std::string dir, clock now, logger log)
    : p_(std::make_unique<impl>())
{
    // Paths are built by plain concatenation, so both directories must end in a slash.
    p_->config_dir = config_dir.empty() || config_dir.back() == '/' ? config_dir : config_dir + "/";
    p_->dir = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    p_->now = now ? std::move(now) : clock(steady_ms);
    p_->log = log ? std::move(log) : logger([](const std::string &l) { hub_log("%s", l.c_str()); });
}

backup_mirror::~backup_mirror() { stop(); }

// Before start() there is no descriptor to write to, and dirty alone makes the next step() run a
// pass. Several calls before the thread wakes add up in the eventfd and cost one pass.
void backup_mirror::changed()
{
    std::lock_guard g(p_->mu);
    p_->dirty = true;
    if (p_->wake_fd >= 0) {
        uint64_t one = 1;
        (void)!write(p_->wake_fd, &one, sizeof one);
    }
}

int64_t backup_mirror::impl::step()
{
    impl &m = *this;
    int64_t t = m.now();
    bool dirty;
    {
        std::lock_guard g(m.mu);
        dirty = m.dirty;
        // Cleared before the scan, not after: a change that arrives during the pass sets it again
        // and gets a pass of its own.
        m.dirty = false;
    }
    int err = 0;
    std::string cause;
    bool pass = dirty || t >= m.next_resync || (m.failing && t >= m.retry_at);
    if (pass)
        m.scan(t, err, cause);
    // Skipped when the scan failed, so nothing is written into a directory just found missing.
    if (err == 0)
        m.write_due(t, err, cause);
    // A step that only wrote delayed files without error reports nothing, as it has not checked
    // the directories.
    if (pass || err != 0)
        m.report(t, cause);
    int64_t next = m.next_resync;
    if (m.failing)
        next = std::min(next, m.retry_at);
    // Wakes for the earliest write that becomes due: at t = 10400, a pending file last written at
    // 10000 gives a wait of 600 ms.
    for (const auto &[name, f] : m.files)
        if (f.pending)
            next = std::min(next, f.last_write + BACKUP.write_gap_ms);
    return std::max<int64_t>(0, next - t);
}

int64_t backup_mirror::step() { return p_->step(); }

std::string backup_mirror::status() const
{
    std::lock_guard g(p_->mu);
    return p_->status;
}

void backup_mirror::on_status(std::function<void(const std::string &)> listener)
{
    p_->listener = std::move(listener);
}

void backup_mirror::impl::loop(int watch_fd)
{
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {watch_fd, POLLIN, 0}};
    for (;;) {
        {
            std::lock_guard g(mu);
            if (!running)
                break;
        }
        int64_t wait = step();
        int timeout = int(std::min<int64_t>(wait, INT_MAX));
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        char buf[4096];
        if ((fds[1].revents & POLLIN) != 0) {
            // The events are discarded unread, since a scan compares everything anyway. The
            // descriptor is non-blocking, so the loop ends once the queue is empty.
            while (read(watch_fd, buf, sizeof buf) > 0)
                ;
            std::lock_guard g(mu);
            dirty = true;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            // Resets the eventfd counter, without which poll() would return at once from then on.
            uint64_t v;
            (void)!read(wake_fd, &v, sizeof v);
        }
    }
}

// The watch exists before the thread takes its first step, so a change made during the first scan
// still raises an event. Must not be called while a worker runs: assigning to a joinable
// std::thread ends the process.
int backup_mirror::start(std::string &err)
{
    impl &m = *p_;
    int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd < 0 || inotify_add_watch(watch_fd, m.config_dir.c_str(),
                                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                              IN_CREATE) < 0) {
        err = strf(HUB_ERR_WATCH, m.config_dir.c_str(), std::strerror(errno));
        if (watch_fd >= 0)
            close(watch_fd);
        return 1;
    }
    m.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m.wake_fd < 0) {
        err = strf(HUB_ERR_THREAD, std::strerror(errno));
        close(watch_fd);
        return 1;
    }
    m.running = true;
    try {
        m.worker = std::thread([&m, watch_fd] {
            m.loop(watch_fd);
            // The thread closes its own watch, so stop() has only wake_fd to close.
            close(watch_fd);
        });
    } catch (const std::system_error &e) {
        err = strf(HUB_ERR_THREAD, e.what());
        m.running = false;
        close(watch_fd);
        close(m.wake_fd);
        m.wake_fd = -1;
        return 1;
    }
    return 0;
}

// Does nothing without a running thread, so the destructor may call it after an explicit stop.
void backup_mirror::stop()
{
    impl &m = *p_;
    if (!m.worker.joinable())
        return;
    {
        std::lock_guard g(m.mu);
        m.running = false;
        uint64_t one = 1;
        (void)!write(m.wake_fd, &one, sizeof one);
    }
    // Joined without holding mu, which the loop needs in order to see running change. From here on
    // the caller's thread owns the stepping state.
    m.worker.join();
    {
        std::lock_guard g(m.mu);
        // Closed and reset under mu, so that changed() cannot write to a descriptor number that
        // has been closed.
        close(m.wake_fd);
        m.wake_fd = -1;
        // The last commands' codes, which the write gap may still hold back.
        m.dirty = true;
    }
    // The first step copies what is due. If a file was written 400 ms ago, it returns 600, and the
    // step after the sleep writes it. The count and the test of failing keep a broken medium or
    // constant changes from holding up the exit.
    for (int i = 0; i < 3; ++i) {
        int64_t wait = m.step();
        bool pending = std::any_of(m.files.begin(), m.files.end(),
                                   [](const auto &kv) { return kv.second.pending; });
        if (!pending || m.failing)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
}
