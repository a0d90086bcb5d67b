// The hub's clock, and the rooms whose threads sleep on it for instants of
// their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/locks.h"
#include "hub/model/model.h"

namespace ombrix::hub {

class clock_sleeper;

// The hub's time in nanoseconds. Real: the monotonic clock. Virtual (pins
// simulated on the virtual clock and a control socket named): it moves
// only with the frames the worker sends and the steps a test asks for.
class hub_clock {
  public:
    explicit hub_clock(bool virtual_time);
    bool is_virtual() const { return virtual_; }
    int64_t now() const;
    // Virtual only: moves to t (never back) and wakes every waiter. Takes
    // each waiter's mutex in turn: never called with one of them held.
    void set(int64_t t) EXCLUDES(waiters_mu_, movers_mu_);
    // With lk held: until t (NO_TIME: none) or a notification of cv. A
    // virtual clock notifies cv, under its mutex, whenever it moves.
    void wait(std::condition_variable &cv, ombrix::base::checked_unique_lock &lk, int64_t t) const;
    // mu and cv outlive the clock's moves (the rooms stop first).
    void on_move(ombrix::base::checked_mutex &mu, std::condition_variable &cv)
        EXCLUDES(waiters_mu_);
    // For a thread that sleeps elsewhere than on a condition variable
    // (poll): called after each move, with no mutex of the clock's lists
    // held; a ticket for forget_move.
    int on_move(std::function<void()> moved) EXCLUDES(movers_mu_);
    // That call is over and never made again when this returns.
    void forget_move(int ticket) EXCLUDES(movers_mu_);

    // A virtual step, one at a time: every sleeper done with the present
    // instant (none acting); the first instant one sleeps until, NO_TIME
    // when none does.
    int64_t settle_sleepers() EXCLUDES(waiters_mu_);
    // After set(t) in that step: each sleeper that was due by t has acted.
    void sleepers_after(int64_t t) EXCLUDES(waiters_mu_);

  private:
    friend class clock_sleeper;
    bool virtual_;
    int64_t t0_ = 0;
    std::atomic<int64_t> virtual_now_{0};
    // The two lists; the last of the hub's mutexes: nothing is taken under it.
    ombrix::base::checked_mutex waiters_mu_;
    std::vector<std::pair<ombrix::base::checked_mutex *, std::condition_variable *>>
        waiters_ GUARDED_BY(waiters_mu_);
    std::vector<clock_sleeper *> sleepers_ GUARDED_BY(waiters_mu_);
    // Held while the movers are called: the first of the hub's mutexes.
    ombrix::base::checked_mutex movers_mu_;
    std::vector<std::pair<int, std::function<void()>>> movers_ GUARDED_BY(movers_mu_);
    int next_ticket_ GUARDED_BY(movers_mu_) = 0;
};

// A room whose thread waits on the hub's clock between two things it does
// (the MQTT link between two attempts). On the virtual clock a step stops
// at each instant it sleeps until and lets it act before going on, as for
// the worker's timers; while it acts on its own (an attempt under way), a
// step waits for it, so that a test states exact instants.
class clock_sleeper {
  public:
    explicit clock_sleeper(hub_clock &clock);
    ~clock_sleeper();
    clock_sleeper(const clock_sleeper &) = delete;
    clock_sleeper &operator=(const clock_sleeper &) = delete;

    // The room's thread. Acting: a step waits for it.
    void busy();
    // Waiting on something else than the clock (a connection up): a step
    // goes on without it.
    void idle();
    // Until t on the clock; false when woken first.
    bool sleep_until(int64_t t);
    // For a room that sleeps in poll(): from now on it sleeps until t, and
    // calls busy() when it wakes.
    void waits_until(int64_t t);
    // Any thread: this sleep and every later one end at once (the room stops).
    void wake();

  private:
    friend class hub_clock;
    enum class state { acting, idle, sleeping };
    void begin_sleep(int64_t t) REQUIRES(mu_);
    hub_clock &clock_;
    ombrix::base::checked_mutex mu_;
    std::condition_variable cv_;                // the room's sleep and the step's waits
    state state_ GUARDED_BY(mu_) = state::idle; // a room not started holds no step
    int64_t until_ GUARDED_BY(mu_) = NO_TIME;
    uint64_t passes_ GUARDED_BY(mu_) = 0; // sleeps and idles begun
    bool woken_ GUARDED_BY(mu_) = false;
    // The step's: the passes seen when it settled, and the instant it
    // was sleeping until then (NO_TIME: not sleeping).
    uint64_t mark_ GUARDED_BY(mu_) = 0;
    int64_t marked_until_ GUARDED_BY(mu_) = NO_TIME;
};

} // namespace ombrix::hub
