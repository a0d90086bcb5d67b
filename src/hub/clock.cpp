// The hub's clock, and the test-only control socket of its virtual time.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/base.h"
#include "hub/hub_texts.h"
#include "hub/rooms.h"

namespace {

// Gives the hub its time in nanoseconds: either the monotonic clock counted from construction, or
// a virtual time that moves only through set(). Threads sleep in wait() on their own condition
// variable, and those registered with on_move() are woken by set(). The control socket runs in a
// thread of its own, serves one connection at a time, passes each "advance" to worker_ and replies
// with the time it returns. stop() ends that thread through a pipe before closing the descriptors
// it polls.
int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

// Bytes beyond this are dropped until the newline, so a line that does not end cannot grow the
// buffer.
constexpr size_t CONTROL_LINE_MAX = 64;
constexpr double CONTROL_STEP_MAX_S = 7 * 24 * 3600.0;

} // namespace

hub_clock::hub_clock(bool virtual_time) : virtual_(virtual_time), t0_(monotonic_ns()) {}

int64_t hub_clock::now() const { return virtual_ ? virtual_now_.load() : monotonic_ns() - t0_; }

void hub_clock::set(int64_t t)
{
    if (!virtual_)
        return;
    int64_t was = virtual_now_.load();
    // A failed exchange reloads was, so the loop ends when t is stored or another thread has
    // already gone further. Time does not go back: set(300) at 500 leaves 500.
    while (t > was && !virtual_now_.compare_exchange_weak(was, t))
        ;
    std::lock_guard g(waiters_mu_);
    for (auto [mu, cv] : waiters_) {
        {
            // Locked and released on purpose: a thread that has just read the time under this
            // mutex reaches cv.wait() before the notification, and so does not miss it. The caller
            // of set() must therefore not hold any registered mutex.
            std::lock_guard w(*mu);
        }
        cv->notify_all();
    }
}

// May return before t, on a notification or a spurious wake-up, so callers test their condition
// again. In virtual time no timeout is used: a wait for a future t relies on set() to end it.
void hub_clock::wait(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, int64_t t) const
{
    if (t == NO_TIME || virtual_) {
        if (t == NO_TIME || t > now())
            cv.wait(lk);
        return;
    }
    int64_t left = t - now();
    if (left > 0)
        cv.wait_for(lk, std::chrono::nanoseconds(left));
}

// Stores only the addresses, so both objects must outlive any later set().
void hub_clock::on_move(std::mutex &mu, std::condition_variable &cv)
{
    std::lock_guard g(waiters_mu_);
    waiters_.emplace_back(&mu, &cv);
}

clock_control::~clock_control() { stop(); }

int clock_control::start(const std::string &path, std::string &err)
{
    sockaddr_un a{};
    // One byte is kept for the terminating zero, which the zeroed structure already supplies.
    if (path.size() >= sizeof a.sun_path) {
        err = strf(HUB_ERR_CLOCK_SOCKET, path.c_str(), std::strerror(ENAMETOOLONG));
        return 1;
    }
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    // bind() fails on an existing path, such as a socket left by a run that was killed.
    unlink(path.c_str());
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_, 4) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        err = strf(HUB_ERR_CLOCK_SOCKET, path.c_str(), std::strerror(errno));
        return 1;
    }
    path_ = path;
    thread_ = std::thread([this] { loop(); });
    return 0;
}

void clock_control::stop()
{
    if (thread_.joinable()) {
        // This byte is not read back, so the pipe stays readable: serve() returns on it, then
        // loop() finds it at its next poll and ends too.
        [[maybe_unused]] ssize_t w = write(wake_[1], "x", 1);
        thread_.join();
        unlink(path_.c_str());
    }
    for (int *fd : {&listen_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void clock_control::loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                serve(fd);
                close(fd);
            }
        }
    }
}

// One connection, line by line, until the peer closes it or the hub stops.
void clock_control::serve(int fd)
{
    std::string line;
    char c;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0 || read(fd, &c, 1) != 1)
            return;
        if (c != '\n') {
            if (line.size() < CONTROL_LINE_MAX)
                line += c;
            continue;
        }
        double s = 0;
        char *end = nullptr;
        int64_t now = clock_.now();
        bool ok = true;
        if (line.rfind("advance ", 0) == 0) {
            s = std::strtod(line.c_str() + 8, &end);
            // Refuses a missing number ("advance "), trailing text ("advance 5s"), nan, inf,
            // negative steps and more than 604800 seconds. "advance 1.5" passes.
            ok = end != line.c_str() + 8 && *end == '\0' && std::isfinite(s) && s >= 0 &&
                 s <= CONTROL_STEP_MAX_S;
            if (ok)
                now = worker_.advance(seconds_ns(s));
        } else {
            ok = line == "now";
        }
        std::string reply = ok ? "ok " + std::to_string(now) + "\n" : "erreur\n";
        if (write(fd, reply.data(), reply.size()) < 0)
            return;
        line.clear();
    }
}
