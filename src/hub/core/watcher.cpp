// The watcher: shutters added, changed or withdrawn in config/, seen by
// inotify (a full rescan when its queue overflowed), and what the other
// programs of the family sent, from the datagram each of their commands
// leaves on the hub's socket in config/.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base.h"
#include "base/fd.h"
#include "commands/commands.h"
#include "hub/core/rooms.h"
#include "hub/texts.h"
#include "rts/rts.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;

namespace ombrix::hub {

namespace {

// Files settle before they are read again.
constexpr int64_t RESCAN_DELAY_NS = 150 * 1000000;
constexpr int NOTES_PER_ROUND = 256;

} // namespace

hub_watcher::~hub_watcher() { stop(); }

void hub_watcher::also_tell(std::function<void(const dir_change *)> listener)
{
    listener_ = std::move(listener);
}

hub_result hub_watcher::start()
{
    const std::string &dir = st_.cfg().config_dir;
    loop_ = std::make_unique<room_loop>(settle_clock_);
    dir_watch w;
    int e = loop_->error();
    if (e == 0)
        e = w.open(dir);
    if (e != 0) {
        loop_.reset();
        return {1, strf(HUB_ERR_WATCH, dir.c_str(), std::strerror(e))};
    }
    int fd = w.fd();
    auto rescan_at = std::make_shared<int>(-1); // the settle timer, -1 when none
    loop_->watch(w.take(), POLLIN, [this, fd, rescan_at](short) {
        if (!read_events(fd) || *rescan_at >= 0)
            return;
        *rescan_at = loop_->at(settle_clock_.now() + RESCAN_DELAY_NS, [this, rescan_at] {
            *rescan_at = -1;
            st_.rescan(false);
        });
    });
    if (unique_fd sock = open_socket()) {
        socket_ = true;
        int s = sock.get();
        loop_->watch(std::move(sock), POLLIN, [this, s](short) { read_notes(s); });
    }
    thread_ = std::thread([this] {
        name_this_thread("hub-watcher");
        loop_->run();
    });
    return {};
}

void hub_watcher::stop()
{
    if (thread_.joinable()) {
        loop_->stop();
        thread_.join();
    }
    if (socket_)
        unlink(socket_path_.c_str());
    socket_ = false;
    loop_.reset();
}

// The socket replaces a stale one (a socket nobody reads), never a live one
// nor anything else; writable by whoever may write config/.
unique_fd hub_watcher::open_socket()
{
    const std::string &dir = st_.cfg().config_dir;
    socket_path_ = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + HUB_SOCKET_NAME;
    const char *path = socket_path_.c_str();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof a.sun_path) {
        hub_log(HUB_LOG_SOCKET, path, std::strerror(ENAMETOOLONG));
        return {};
    }
    std::memcpy(a.sun_path, path, socket_path_.size());
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&a);
    struct stat st;
    if (lstat(path, &st) == 0) {
        unique_fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        bool live = S_ISSOCK(st.st_mode) && probe && connect(probe.get(), sa, sizeof a) == 0;
        if (!S_ISSOCK(st.st_mode) || live) {
            hub_log(HUB_LOG_SOCKET, path, std::strerror(EADDRINUSE));
            return {};
        }
        unlink(path);
    }
    int one = 1;
    unique_fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock || bind(sock.get(), sa, sizeof a) != 0 ||
        setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
        hub_log(HUB_LOG_SOCKET, path, std::strerror(errno));
        return {};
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
    return sock;
}

// Whether config/ changed in a way the hub must read again; each change
// told to the listener too.
bool hub_watcher::read_events(int fd)
{
    std::vector<dir_change> seen;
    bool lost = false;
    dir_watch::read(fd, seen, lost);
    bool rescan = lost; // events were lost: read everything again
    if (listener_ && lost)
        listener_(nullptr);
    for (const dir_change &c : seen) {
        if (listener_)
            listener_(&c);
        bool is_counter = false;
        if (shutter_file_number(c.name.c_str(), is_counter) < 0)
            continue;
        // A radio counter moves with every command: only its coming and going counts.
        if (!is_counter || (c.mask & (IN_DELETE | IN_MOVED_FROM | IN_CREATE)))
            rescan = true;
    }
    return rescan;
}

void hub_watcher::read_notes(int fd)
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
        ssize_t got = recvmsg(fd, &m, MSG_DONTWAIT);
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

} // namespace ombrix::hub
