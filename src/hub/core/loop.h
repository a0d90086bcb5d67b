// One room's thread: the descriptors it waits on, a wake-up any thread may
// ring, and its timers on the hub's clock, in one poll().
#pragma once

#include <poll.h>
#include <sys/inotify.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "hub/core/clock.h"

namespace ombrix::hub {

// Everything but wake() and stop() is the loop's own thread's (its
// callbacks included), or before that thread runs. On a virtual clock the
// loop is one of the clock's sleepers: a step stops at each of its timers
// and lets it fire before going on, so that a test states exact instants.
class room_loop {
  public:
    using on_ready = std::function<void(short revents)>;
    using on_time = std::function<void()>;

    explicit room_loop(hub_clock &clock);
    ~room_loop();
    room_loop(const room_loop &) = delete;
    room_loop &operator=(const room_loop &) = delete;

    // 0, or the errno of the wake-up that could not be made.
    int error() const { return error_; }
    hub_clock &clock() const { return clock_; }

    // fd is the loop's from now on, watched for events; its id.
    int watch(ombrix::base::unique_fd fd, short events, on_ready f);
    // A descriptor another keeps (a library's socket), closed by it.
    int watch_borrowed(int fd, short events, on_ready f);
    void set_events(int id, short events);
    // Not watched any more; the loop's own descriptor is closed.
    void forget(int id);
    int fd_of(int id) const;

    // f once, at t on the hub's clock or as soon after as the loop runs; its
    // id. A loose timer (a periodic look) holds no virtual step: when the
    // clock jumps past it, it fires at the new instant.
    int at(int64_t t, on_time f, bool loose = false);
    void cancel(int id);
    // The first timer's instant, NO_TIME when none.
    int64_t next_timer() const;

    // One pass: waits for a descriptor, the first timer, a wake-up or until
    // (NO_TIME: no bound), and at most real_ms of real time when given (for
    // what nothing signals, a child's end), then calls what is ready. False
    // once stopped.
    bool pass(int64_t until = NO_TIME, int real_ms = -1);
    // Passes until stop().
    void run();
    // Before the loop's thread starts: a step of a virtual clock waits for
    // its first pass.
    void starting();
    // The thread waits elsewhere than in a pass (on a sleeper of its own):
    // a step goes on without this loop until the next pass.
    void idle();
    // Any thread: the pass under way ends (a pass to come does not wait).
    void wake();
    // Any thread: every pass from now on returns false at once.
    void stop();
    bool stopped() const;

  private:
    struct watched {
        ombrix::base::unique_fd owned;
        int fd = -1;
        short events = 0;
        on_ready f;
    };
    int poll_timeout(int64_t until, int real_ms) const;
    void fire_due();

    hub_clock &clock_;
    int error_ = 0;
    ombrix::base::unique_fd wake_;
    int move_ticket_ = -1;
    std::unique_ptr<clock_sleeper> sleeper_; // virtual clock only
    std::map<int, watched> fds_;
    struct timer {
        int id;
        bool loose;
        on_time f;
    };
    std::multimap<int64_t, timer> timers_;
    int next_id_ = 1;
    std::atomic<bool> stop_{false};
};

// One inotify watch on a directory, read in batches of events.
struct dir_change {
    std::string name;
    uint32_t mask = 0; // IN_CLOSE_WRITE, IN_MOVED_TO, IN_MOVED_FROM, IN_CREATE or IN_DELETE
    bool left() const { return (mask & (IN_DELETE | IN_MOVED_FROM)) != 0; }
};
class dir_watch {
  public:
    // 0 or an errno.
    int open(const std::string &dir);
    int fd() const { return fd_.get(); }
    // Moves the descriptor into a loop; fd() is then the loop's.
    ombrix::base::unique_fd take() { return std::move(fd_); }
    // What is queued on fd; lost set when the kernel's queue overflowed
    // (events were dropped: the directory must be read again whole).
    static void read(int fd, std::vector<dir_change> &out, bool &lost);

  private:
    ombrix::base::unique_fd fd_;
};

} // namespace ombrix::hub
