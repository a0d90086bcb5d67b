// The watcher: shutters added, changed or withdrawn in config/, seen by
// inotify (a full rescan when its queue overflowed), and what the other
// programs of the family sent, from the datagram each of their commands
// leaves on the hub's socket in config/.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/base.h"
#include "base/fd.h"
#include "commands/commands.h"
#include "hub/core/rooms.h"
#include "hub/texts.h"
#include "rts/rts.h"

namespace {

using steady = std::chrono::steady_clock;

// Files settle before they are read again.
constexpr auto RESCAN_DELAY = std::chrono::milliseconds(150);
constexpr int NOTES_PER_ROUND = 256;

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

hub_watcher::~hub_watcher() { stop(); }

int hub_watcher::start(std::string &err)
{
    const std::string &dir = st_.cfg().config_dir;
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0 ||
        inotify_add_watch(inotify_, dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE) <
            0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        err = strf(HUB_ERR_WATCH, dir.c_str(), std::strerror(errno));
        close_fd(inotify_);
        return 1;
    }
    open_socket();
    thread_ = std::thread([this] {
        name_this_thread("hub-watcher");
        loop();
    });
    return 0;
}

void hub_watcher::stop()
{
    if (thread_.joinable()) {
        [[maybe_unused]] ssize_t w = write(wake_[1], "x", 1);
        thread_.join();
    }
    if (socket_ >= 0)
        unlink(socket_path_.c_str());
    for (int *fd : {&inotify_, &socket_, &wake_[0], &wake_[1]})
        close_fd(*fd);
}

// The socket replaces a stale one (a socket nobody reads), never a live one
// nor anything else; writable by whoever may write config/.
void hub_watcher::open_socket()
{
    const std::string &dir = st_.cfg().config_dir;
    socket_path_ = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + HUB_SOCKET_NAME;
    const char *path = socket_path_.c_str();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof a.sun_path) {
        hub_log(HUB_LOG_SOCKET, path, std::strerror(ENAMETOOLONG));
        return;
    }
    std::memcpy(a.sun_path, path, socket_path_.size());
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&a);
    struct stat st;
    if (lstat(path, &st) == 0) {
        int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bool live = S_ISSOCK(st.st_mode) && probe >= 0 && connect(probe, sa, sizeof a) == 0;
        close_fd(probe);
        if (!S_ISSOCK(st.st_mode) || live) {
            hub_log(HUB_LOG_SOCKET, path, std::strerror(EADDRINUSE));
            return;
        }
        unlink(path);
    }
    int one = 1;
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket_ < 0 || bind(socket_, sa, sizeof a) != 0 ||
        setsockopt(socket_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
        hub_log(HUB_LOG_SOCKET, path, std::strerror(errno));
        close_fd(socket_);
        return;
    }
    // Through a descriptor of what is at the name now, never the path: the
    // group that may write config/ could put a link there after the bind.
    unique_fd node(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat at;
    if (stat(dir.c_str(), &st) == 0 && node && fstat(node.get(), &at) == 0 &&
        S_ISSOCK(at.st_mode)) {
        std::string self = "/proc/self/fd/" + std::to_string(node.get());
        [[maybe_unused]] int rc = chmod(self.c_str(), st.st_mode & 0666);
        rc = fchownat(node.get(), "", uid_t(-1), st.st_gid, AT_EMPTY_PATH);
    }
}

void hub_watcher::loop()
{
    steady::time_point rescan_at{};
    for (;;) {
        int timeout = -1;
        if (rescan_at != steady::time_point{})
            timeout = int(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(rescan_at - steady::now())
                       .count()));
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {inotify_, POLLIN, 0}, {socket_, POLLIN, 0}};
        if (poll(fds, socket_ >= 0 ? 3 : 2, timeout) < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0)
            return;
        if ((fds[1].revents & POLLIN) && read_events() && rescan_at == steady::time_point{})
            rescan_at = steady::now() + RESCAN_DELAY;
        if (socket_ >= 0 && (fds[2].revents & POLLIN))
            read_notes();
        if (rescan_at != steady::time_point{} && rescan_at <= steady::now()) {
            rescan_at = {};
            st_.rescan(false);
        }
    }
}

// Whether config/ changed in a way the hub must read again.
bool hub_watcher::read_events()
{
    bool rescan = false;
    alignas(inotify_event) char buf[16384];
    ssize_t len;
    while ((len = read(inotify_, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < len;) {
            const inotify_event *e = reinterpret_cast<const inotify_event *>(buf + i);
            i += ssize_t(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) { // events were lost: read everything again
                rescan = true;
                continue;
            }
            bool is_counter = false;
            if (e->len == 0 || shutter_file_number(e->name, is_counter) < 0)
                continue;
            // A radio counter moves with every command: only its coming and going counts.
            if (!is_counter || (e->mask & (IN_DELETE | IN_MOVED_FROM | IN_CREATE)))
                rescan = true;
        }
    }
    return rescan;
}

void hub_watcher::read_notes()
{
    for (int k = 0; k < NOTES_PER_ROUND; ++k) {
        char text[SENT_NOTE_MAX + 1];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec io{text, sizeof text};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t got = recvmsg(socket_, &m, MSG_DONTWAIT);
        if (got < 0)
            return;
        pid_t pid = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                pid = cred.pid;
            }
        sent_note note;
        if (pid <= 0 || pid == getpid() || (m.msg_flags & MSG_TRUNC) ||
            !parse_sent_note(std::string_view(text, size_t(got)), note) || note.command == RTS_PROG)
            continue;
        checked_lock g(st_.mutex());
        shutter_rec *r = st_.find(note.n);
        if (r == nullptr || (note.command == RTS_STOP && !r->radio))
            continue;
        hub_log(HUB_LOG_OUTSIDE, note.n, word_of(note.command), int(pid));
        st_.apply_seen(*r, note.command, st_.clock().now());
    }
}
