#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

extern char **environ;

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds step)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(step);
    }
    // One more look after the deadline catches a condition that came true during the last sleep,
    // and gives a zero limit one check.
    return cond();
}

namespace {

// The suite's tests run side by side, each picking ports at random: a port
// one test picked and has not bound yet (a hub still starting, a broker a
// test stops and starts again) must not be another test's pick. Each pick
// is held, until this process ends, by an abstract socket named for it,
// which only one process can bind and which the kernel releases at exit.
bool reserve_for_this_process(int port)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return true; // no reservation to be had: the pick as it is
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    int n = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "ombrix-test-port-%d", port);
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(n));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        close(s);
        return errno != EADDRINUSE;
    }
    return true; // s stays open for the process's life: that is the reservation
}

} // namespace

// Below the kernel's range of ephemeral ports: a port picked there and left
// unbound for a while (a broker a test stops and starts again) could be
// taken meanwhile as the source port of any outgoing connection of the
// machine, and the suite opens thousands of them.
int free_loopback_port()
{
    constexpr int LOW = 10000;
    int ephemeral = 32768, top = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> ephemeral >> top) || ephemeral <= LOW + 1000)
        ephemeral = 0; // no room below it: the kernel's own choice
    std::minstd_rand rng(std::random_device{}());
    for (int tries = 0; tries < 1000; ++tries) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (ephemeral != 0)
            a.sin_port = htons(uint16_t(LOW + int(rng() % unsigned(ephemeral - LOW))));
        bool bound = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        close(s);
        if (bound && (ephemeral == 0 || reserve_for_this_process(ntohs(a.sin_port))))
            return ntohs(a.sin_port);
    }
    return 0;
}

int connect_loopback(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool loopback_port_open(int port)
{
    int s = connect_loopback(port);
    if (s >= 0)
        close(s);
    return s >= 0;
}

int connect_from(uint32_t host, int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000 | (host & 0xffffff));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool peer_ended(int s)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char buf[4096];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        ;
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool raise_file_limit(size_t n)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return false;
    if (files.rlim_cur < n) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, n);
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    return files.rlim_cur >= n;
}

namespace {

bool send_text(int s, const std::string &text)
{
    return send(s, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

} // namespace

slow_flood::slow_flood(int port, int addresses, int each, const std::string &head_start)
    : port_(port), head_(head_start)
{
    for (int a = 0; a < addresses; ++a)
        for (int k = 0; k < each; ++k) {
            int s = connect_from(uint32_t(0x200 + a), port);
            if (s < 0)
                continue;
            send_text(s, head_);
            conns_.push_back({uint32_t(0x200 + a), s});
        }
    keeper_ = std::thread([this] {
        auto last_byte = std::chrono::steady_clock::now();
        while (!done_) {
            {
                std::lock_guard<std::mutex> l(m_);
                const bool trickle =
                    std::chrono::steady_clock::now() - last_byte > std::chrono::seconds(1);
                int now = 0;
                for (conn &c : conns_) {
                    if (c.s >= 0 && !peer_ended(c.s)) {
                        ++now;
                        if (trickle)
                            send(c.s, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                        continue;
                    }
                    if (c.s >= 0)
                        close(c.s);
                    c.s = connect_from(c.from, port_);
                    if (c.s >= 0 && send_text(c.s, head_))
                        ++reopened_;
                }
                if (trickle)
                    last_byte = std::chrono::steady_clock::now();
                most_ = std::max(most_.load(), now);
            }
            // Often enough to keep the server's queue full, seldom enough
            // to leave it the processor.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

slow_flood::~slow_flood()
{
    done_ = true;
    keeper_.join();
    for (conn &c : conns_)
        if (c.s >= 0)
            close(c.s);
}

int slow_flood::held()
{
    std::lock_guard<std::mutex> l(m_);
    int n = 0;
    for (conn &c : conns_)
        n += c.s >= 0 && !peer_ended(c.s);
    return n;
}

int slow_flood::most_held()
{
    int held_now = held();
    return std::max(held_now, most_.exchange(0));
}

std::string read_until(int s, const std::function<bool(const std::string &)> &done,
                       std::chrono::milliseconds limit, bool *closed)
{
    std::string text;
    auto end = std::chrono::steady_clock::now() + limit;
    if (closed != nullptr)
        *closed = false;
    // done sees the empty text first, so a condition that already holds returns without touching
    // the socket.
    while (!done(text)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{s, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(s, buf, sizeof buf);
        // End of stream (0) and a read error such as a reset both count as closed; a timeout
        // leaves the loop earlier, with the flag still false.
        if (n <= 0) {
            if (closed != nullptr)
                *closed = true;
            break;
        }
        text.append(buf, size_t(n));
    }
    return text;
}

std::string loopback_get(int port, const std::string &path)
{
    int s = connect_loopback(port);
    if (s < 0)
        return "";
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string text;
    if (write(s, req.data(), req.size()) == ssize_t(req.size()))
        text = read_until(s, [](const std::string &) { return false; });
    close(s);
    size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos)
        return "";
    return text.substr(end + 4);
}

std::string find_program(const char *name)
{
    for (const char *d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((std::string(d) + name).c_str(), X_OK) == 0)
            return std::string(d) + name;
    return "";
}

pid_t spawn_logged(const std::vector<std::string> &argv, const std::string &log,
                   const std::vector<std::string> &env, bool whole_env, const std::string &cwd)
{
    // Everything is built here: the child of a threaded test runs nothing
    // of this process (posix_spawn).
    std::vector<std::string> a = argv, e;
    if (!whole_env)
        for (char **v = environ; *v != nullptr; ++v) {
            std::string s(*v);
            std::string name = s.substr(0, s.find('='));
            bool replaced = false;
            for (const std::string &x : env)
                replaced = replaced || x.rfind(name + "=", 0) == 0;
            if (!replaced)
                e.push_back(s);
        }
    e.insert(e.end(), env.begin(), env.end());
    std::vector<char *> ca, ce;
    for (std::string &x : a)
        ca.push_back(x.data());
    for (std::string &x : e)
        ce.push_back(x.data());
    ca.push_back(nullptr);
    ce.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // Its own process group, which a test's end kills if anything is left in it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::fflush(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, ca[0], &fa, &attr, ca.data(), ce.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
}

int stop_process(pid_t pid, int sig)
{
    // kill would take 0 or a negative pid as a process group or, for -1, every process it may
    // signal; a failed spawn gives -1.
    if (pid <= 0)
        return -1;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t start_mosquitto(const std::string &dir, int port, const std::string &passwd_file)
{
    std::string auth = passwd_file.empty()
                           ? std::string("allow_anonymous true\n")
                           : "allow_anonymous false\npassword_file " + passwd_file + "\n";
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before the broker reads it.
    std::ofstream(dir + "/mosquitto.conf")
        << "listener " << port << " 127.0.0.1\n"
        << auth << "persistence false\nuser " << getpwuid(getuid())->pw_name << "\n";
    pid_t pid = spawn_logged({find_program("mosquitto"), "-c", dir + "/mosquitto.conf"},
                             dir + "/mosquitto.log");
    // The pid is returned whether or not the port answered in time.
    wait_until([port] { return loopback_port_open(port); });
    return pid;
}
