// The hub's clock, the rooms sleeping on it, and the test-only control
// socket of its virtual time.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "base/base.h"
#include "hub/core/clock.h"
#include "hub/core/rooms.h"
#include "hub/texts.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::hub {

namespace {

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

constexpr size_t CONTROL_LINE_MAX = 64;
constexpr size_t CONTROL_CONNECTIONS_MAX = 4;
constexpr double CONTROL_STEP_MAX_S = 7 * 24 * 3600.0;

} // namespace

hub_clock::hub_clock(bool virtual_time) : virtual_(virtual_time), t0_(monotonic_ns()) {}

int64_t hub_clock::now() const { return virtual_ ? virtual_now_.load() : monotonic_ns() - t0_; }

void hub_clock::set(int64_t t)
{
    if (!virtual_)
        return;
    int64_t was = virtual_now_.load();
    while (t > was && !virtual_now_.compare_exchange_weak(was, t))
        ;
    // The list copied, then each waiter told with only its own mutex held:
    // the lists' mutex comes after every other one.
    std::vector<std::pair<checked_mutex *, std::condition_variable *>> waiters;
    {
        checked_lock g(waiters_mu_);
        waiters = waiters_;
    }
    for (auto [mu, cv] : waiters) {
        {
            checked_lock w(*mu);
        }
        cv->notify_all();
    }
    checked_lock m(movers_mu_);
    for (const auto &[ticket, f] : movers_)
        f();
}

void hub_clock::wait(std::condition_variable &cv, checked_unique_lock &lk, int64_t t) const
{
    if (t == NO_TIME || virtual_) {
        if (t == NO_TIME || t > now())
            cv.wait(lk.native());
        return;
    }
    int64_t left = t - now();
    if (left > 0)
        cv.wait_for(lk.native(), std::chrono::nanoseconds(left));
}

void hub_clock::on_move(checked_mutex &mu, std::condition_variable &cv)
{
    checked_lock g(waiters_mu_);
    waiters_.emplace_back(&mu, &cv);
}

int hub_clock::on_move(std::function<void()> moved)
{
    checked_lock m(movers_mu_);
    movers_.emplace_back(next_ticket_, std::move(moved));
    return next_ticket_++;
}

void hub_clock::forget_move(int ticket)
{
    checked_lock m(movers_mu_);
    std::erase_if(movers_, [&](const auto &mv) { return mv.first == ticket; });
}

// The sleepers are read without the lists' mutex held while waiting for
// them: each outlives the steps (the control socket stops first).
int64_t hub_clock::settle_sleepers()
{
    std::vector<clock_sleeper *> list;
    {
        checked_lock g(waiters_mu_);
        list = sleepers_;
    }
    int64_t next = NO_TIME;
    for (clock_sleeper *s : list) {
        checked_unique_lock lk(s->mu_);
        while (!(s->woken_ || s->state_ == clock_sleeper::state::idle ||
                 (s->state_ == clock_sleeper::state::sleeping && s->until_ > now())))
            s->cv_.wait(lk.native());
        bool sleeping = !s->woken_ && s->state_ == clock_sleeper::state::sleeping;
        s->mark_ = s->passes_;
        s->marked_until_ = sleeping ? s->until_ : NO_TIME;
        if (sleeping && (next == NO_TIME || s->until_ < next))
            next = s->until_;
    }
    return next;
}

void hub_clock::sleepers_after(int64_t t)
{
    std::vector<clock_sleeper *> list;
    {
        checked_lock g(waiters_mu_);
        list = sleepers_;
    }
    for (clock_sleeper *s : list) {
        checked_unique_lock lk(s->mu_);
        if (s->marked_until_ != NO_TIME && s->marked_until_ <= t)
            while (!(s->woken_ || s->passes_ > s->mark_))
                s->cv_.wait(lk.native());
    }
}

clock_sleeper::clock_sleeper(hub_clock &clock) : clock_(clock)
{
    clock_.on_move(mu_, cv_);
    checked_lock g(clock_.waiters_mu_);
    clock_.sleepers_.push_back(this);
}

clock_sleeper::~clock_sleeper()
{
    checked_lock g(clock_.waiters_mu_);
    std::erase(clock_.sleepers_, this);
    std::erase_if(clock_.waiters_, [&](const auto &w) { return w.first == &mu_; });
}

void clock_sleeper::busy()
{
    checked_lock g(mu_);
    state_ = state::acting;
}

void clock_sleeper::idle()
{
    checked_lock g(mu_);
    state_ = state::idle;
    ++passes_;
    cv_.notify_all();
}

void clock_sleeper::begin_sleep(int64_t t)
{
    state_ = state::sleeping;
    until_ = t;
    ++passes_;
    cv_.notify_all();
}

bool clock_sleeper::sleep_until(int64_t t)
{
    checked_unique_lock lk(mu_);
    begin_sleep(t);
    while (!woken_ && clock_.now() < t)
        clock_.wait(cv_, lk, t);
    state_ = state::acting;
    return !woken_;
}

void clock_sleeper::waits_until(int64_t t)
{
    checked_lock g(mu_);
    begin_sleep(t);
}

void clock_sleeper::wake()
{
    checked_lock g(mu_);
    woken_ = true;
    cv_.notify_all();
}

clock_control::~clock_control() { stop(); }

hub_result clock_control::start(const std::string &path)
{
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path)
        return {1, strf(HUB_ERR_CLOCK_SOCKET, path.c_str(), std::strerror(ENAMETOOLONG))};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    unlink(path.c_str());
    loop_ = std::make_unique<room_loop>(real_);
    unique_fd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (loop_->error() != 0)
        errno = loop_->error();
    if (loop_->error() != 0 || !listening ||
        bind(listening.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listening.get(), 4) != 0) {
        hub_result r{1, strf(HUB_ERR_CLOCK_SOCKET, path.c_str(), std::strerror(errno))};
        loop_.reset();
        return r;
    }
    int fd = listening.get();
    loop_->watch(std::move(listening), POLLIN, [this, fd](short) { accept_one(fd); });
    path_ = path;
    thread_ = std::thread([this] {
        name_this_thread("hub-clock");
        loop_->run();
    });
    return {};
}

void clock_control::stop()
{
    if (thread_.joinable()) {
        loop_->stop();
        thread_.join();
        unlink(path_.c_str());
    }
    loop_.reset();
}

void clock_control::accept_one(int listen_fd)
{
    unique_fd fd(accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd || open_ >= CONTROL_CONNECTIONS_MAX)
        return;
    ++open_;
    int c = fd.get();
    auto line = std::make_shared<std::string>();
    auto id = std::make_shared<int>();
    *id = loop_->watch(std::move(fd), POLLIN, [this, c, line, id](short) {
        if (!serve(c, *line)) {
            --open_;
            loop_->forget(*id);
        }
    });
}

// What the peer sent, line by line; false once it closed the connection.
bool clock_control::serve(int fd, std::string &line)
{
    char buf[256];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0)
        return errno == EAGAIN || errno == EINTR;
    if (got == 0)
        return false;
    for (ssize_t i = 0; i < got; ++i) {
        char c = buf[i];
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
            ok = end != line.c_str() + 8 && *end == '\0' && std::isfinite(s) && s >= 0 &&
                 s <= CONTROL_STEP_MAX_S;
            if (ok)
                now = worker_.advance(seconds_ns(s));
        } else {
            ok = line == "now";
        }
        line.clear();
        // A test's answer is a few bytes: a socket that cannot take them is a peer gone.
        // What the step logged is in the journal by the answer.
        hub_log_written();
        std::string reply = ok ? "ok " + std::to_string(now) + "\n" : "erreur\n";
        if (write(fd, reply.data(), reply.size()) != ssize_t(reply.size()))
            return false;
    }
    return true;
}

} // namespace ombrix::hub
