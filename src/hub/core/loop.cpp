// The rooms' loop: one poll() on their descriptors and an eventfd, bounded
// by their first timer on the hub's clock.
#include "hub/core/loop.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

using namespace ombrix::base;

namespace ombrix::hub {

room_loop::room_loop(hub_clock &clock) : clock_(clock)
{
    wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_)
        error_ = errno;
    if (clock_.is_virtual()) {
        sleeper_ = std::make_unique<clock_sleeper>(clock_);
        move_ticket_ = clock_.on_move([this] { wake(); });
    }
}

room_loop::~room_loop()
{
    if (move_ticket_ >= 0)
        clock_.forget_move(move_ticket_);
}

int room_loop::watch(unique_fd fd, short events, on_ready f)
{
    int id = next_id_++;
    watched &w = fds_[id];
    w.fd = fd.get();
    w.owned = std::move(fd);
    w.events = events;
    w.f = std::move(f);
    return id;
}

int room_loop::watch_borrowed(int fd, short events, on_ready f)
{
    int id = next_id_++;
    fds_[id] = watched{unique_fd(), fd, events, std::move(f)};
    return id;
}

void room_loop::set_events(int id, short events)
{
    if (auto it = fds_.find(id); it != fds_.end())
        it->second.events = events;
}

void room_loop::forget(int id) { fds_.erase(id); }

int room_loop::fd_of(int id) const
{
    auto it = fds_.find(id);
    return it == fds_.end() ? -1 : it->second.fd;
}

int room_loop::at(int64_t t, on_time f, bool loose)
{
    int id = next_id_++;
    timers_.emplace(t, timer{id, loose, std::move(f)});
    return id;
}

void room_loop::cancel(int id)
{
    std::erase_if(timers_, [&](const auto &kv) { return kv.second.id == id; });
}

int64_t room_loop::next_timer() const { return timers_.empty() ? NO_TIME : timers_.begin()->first; }

// A virtual clock wakes the loop itself when it moves: no timeout then.
int room_loop::poll_timeout(int64_t until, int real_ms) const
{
    int64_t t = next_timer();
    if (until != NO_TIME && (t == NO_TIME || until < t))
        t = until;
    int64_t left = t == NO_TIME ? -1 : std::max<int64_t>(0, t - clock_.now());
    if (left > 0 && clock_.is_virtual())
        left = -1;
    // Rounded up, so that the poll does not end just before t.
    int ms = left < 0 ? -1 : int(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
    if (real_ms >= 0 && (ms < 0 || real_ms < ms))
        ms = real_ms;
    return ms;
}

// Each timer due fires once, in the order of its instant; one a callback
// sets for now fires in the same pass.
void room_loop::fire_due()
{
    while (!timers_.empty() && timers_.begin()->first <= clock_.now() && !stopped()) {
        on_time f = std::move(timers_.begin()->second.f);
        timers_.erase(timers_.begin());
        f();
    }
}

bool room_loop::pass(int64_t until, int real_ms)
{
    if (stopped())
        return false;
    fire_due();
    std::vector<pollfd> p;
    std::vector<int> ids;
    p.push_back({wake_.get(), POLLIN, 0});
    for (const auto &[id, w] : fds_) {
        p.push_back({w.fd, w.events, 0});
        ids.push_back(id);
    }
    int timeout = poll_timeout(until, real_ms);
    if (sleeper_) {
        auto exact = std::find_if(timers_.begin(), timers_.end(),
                                  [](const auto &kv) { return !kv.second.loose; });
        int64_t t = exact == timers_.end() ? NO_TIME : exact->first;
        if (t == NO_TIME)
            sleeper_->idle();
        else if (t > clock_.now())
            sleeper_->waits_until(t);
    }
    int ready = stopped() ? 0 : poll(p.data(), nfds_t(p.size()), timeout);
    if (sleeper_)
        sleeper_->busy();
    if (ready < 0 && errno != EINTR) {
        error_ = errno;
        return false;
    }
    if (p[0].revents & POLLIN) {
        uint64_t v;
        (void)!read(wake_.get(), &v, sizeof v);
    }
    for (size_t i = 1; i < p.size() && !stopped(); ++i) {
        if (p[i].revents == 0)
            continue;
        // A callback may forget this descriptor or another one.
        auto it = fds_.find(ids[i - 1]);
        if (it == fds_.end() || it->second.fd != p[i].fd)
            continue;
        on_ready f = it->second.f;
        f(p[i].revents);
    }
    fire_due();
    return !stopped();
}

void room_loop::run()
{
    while (pass()) {
    }
}

void room_loop::starting()
{
    if (sleeper_)
        sleeper_->busy();
}

void room_loop::idle()
{
    if (sleeper_)
        sleeper_->idle();
}

void room_loop::wake()
{
    uint64_t one = 1;
    if (wake_)
        (void)!write(wake_.get(), &one, sizeof one);
}

void room_loop::stop()
{
    stop_ = true;
    if (sleeper_)
        sleeper_->wake();
    wake();
}

bool room_loop::stopped() const { return stop_; }

int dir_watch::open(const std::string &dir)
{
    fd_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd_ || inotify_add_watch(fd_.get(), dir.c_str(),
                                  IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                      IN_DELETE) < 0) {
        int e = errno;
        fd_.reset();
        return e;
    }
    return 0;
}

void dir_watch::read(int fd, std::vector<dir_change> &out, bool &lost)
{
    alignas(inotify_event) char buf[16384];
    ssize_t len;
    while ((len = ::read(fd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i + ssize_t(sizeof(inotify_event)) <= len;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + i);
            i += ssize_t(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW)
                lost = true;
            else if (e->len > 0)
                out.push_back({std::string(e->name, strnlen(e->name, e->len)), e->mask});
        }
}

} // namespace ombrix::hub
