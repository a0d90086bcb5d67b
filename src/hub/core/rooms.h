// The hub's rooms behind its port, each with one job; the hub object owns
// them all and hands each the others it needs.
//
// Lock order. A thread holding one of these mutexes takes only mutexes of
// a later line, never of its own or an earlier one:
//   1. hub_clock::movers_mu_ (held while the movers run), the web ticker's
//      tick_m, radio_ring::listeners_mu_ (held while its listeners run);
//   2. the MQTT link's gate->mu (its listeners' way in);
//   3. the MQTT link's mu (what was published), held while it asks the
//      port (snapshots, device keys); web_streams' board mutex (released
//      to ask the port);
//   4. the MQTT link's out_mu (what waits to go out);
//   5. hub_state::mu_ (the shutters, the order queue, the timers);
//   6. hub_notifier::mu_ (its queue; it calls its listeners with none held);
//   7. leaves, under which nothing is taken: clock_sleeper::mu_,
//      hub_clock::waiters_mu_ (a move copies the list, then takes each
//      waiter's mutex alone), radio_ring::mu_, the web guard's tables, the
//      backup's mu, and last the journal's (hub_log only queues: its thread
//      writes with no lock held).
// Clang checks what each mutex guards and which a function needs or must
// not hold (-Wthread-safety, src/base/locks.h), the order between two
// mutexes of one object (ACQUIRED_AFTER); ThreadSanitizer reports any
// other inversion it sees (scripts/test.sh tsan).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/locks.h"
#include "gpio/gpio.h"
#include "hub/backup/backup.h"
#include "hub/core/clock.h"
#include "hub/core/loop.h"
#include "hub/core/upcoming.h"
#include "hub/hub.h"
#include "hub/model/model.h"
#include "hub/model/planner.h"
#include "hub/radio/ring.h"
#include "records/records.h"

namespace ombrix::hub {

// clang-format off
inline constexpr size_t QUEUE_LIMIT = 128;    // orders waiting for the transmitter
inline constexpr int RATE_ORDERS = 10;        // orders per shutter ...
inline constexpr int64_t RATE_WINDOW_NS = 10 * NS_PER_S; // ... in this window
// Home Assistant's births: discovery republished once per window at most
inline constexpr int64_t BIRTH_WINDOW_NS = 5 * NS_PER_S;
// The hub's threads ahead of ordinary work on a busy board (when it may)
inline constexpr int HUB_NICE = -10;
// clang-format on

// What one shutter of config/ is, to the hub.
struct shutter_rec {
    int n = 0;
    ombrix::records::volet_settings s;
    int32_t counter = 0; // as last read: a wired shutter's down pin
    bool radio = false;
    hub_shutter_conf conf;
    shutter_model m;
    uint64_t gen = 0;             // timers of an older generation are void
    int then_target = -1;         // a set position's second leg, once at the end
    std::string key;              // device identity (number, address or wires)
    std::deque<int64_t> accepted; // recent orders, for the rate limit
    int shown_pos = -3;
    shutter_state shown_state = shutter_state::unknown;
};

enum job_kind { JOB_ORDER, JOB_POS_STOP, JOB_AUTO_STOP1, JOB_AUTO_STOP2, JOB_END, JOB_SETTLE };
struct job {
    int n = 0;
    job_kind kind = JOB_ORDER;
    hub_order order = ORDER_UP;
    int position = 0;
    uint64_t gen = 0;
    int64_t at = 0;
};

// Tells the listeners of every change, off the caller's thread, and saves
// the positions once their changes pause (core/notifier.cpp's bounds, on
// the hub's clock).
class hub_notifier {
  public:
    using listener = std::function<void(const hub_shutter &)>;
    explicit hub_notifier(hub_clock &clock);
    void listen(listener l) EXCLUDES(mu_);
    // Never blocks; save: the positions changed.
    void post(const hub_shutter &s, bool save) EXCLUDES(mu_);
    void want_save() EXCLUDES(mu_);
    void start(std::function<void()> save);
    // Tells what is queued and ends the thread; the caller saves last.
    void stop() EXCLUDES(mu_);

  private:
    void loop() EXCLUDES(mu_);
    void changed() REQUIRES(mu_);
    hub_clock &clock_;
    std::function<void()> save_;
    ombrix::base::checked_mutex mu_;
    std::condition_variable cv_;
    // Replaced whole by listen, so that the thread calls them unlocked.
    std::shared_ptr<const std::vector<listener>>
        listeners_ GUARDED_BY(mu_) = std::make_shared<std::vector<listener>>();
    std::deque<std::pair<hub_shutter, bool>> queue_ GUARDED_BY(mu_);
    bool save_wanted_ GUARDED_BY(mu_) = false;
    bool stop_ GUARDED_BY(mu_) = false;
    int64_t last_save_ GUARDED_BY(mu_) = NO_TIME;
    int64_t first_unsaved_ GUARDED_BY(mu_) = NO_TIME, last_change_ GUARDED_BY(mu_) = NO_TIME;
    std::thread thread_;
};

// The shutters, the order queue and the timers, under mu_: the rooms lock
// mutex() and call the methods that require it.
class hub_state {
  public:
    hub_state(const hub_config &cfg, hub_clock &clock, hub_notifier &notifier);
    const hub_config &cfg() const { return cfg_; }
    hub_clock &clock() const { return clock_; }
    ombrix::base::checked_mutex &mutex() RETURN_CAPABILITY(mu_) { return mu_; }

    // The shutters, by number; find: nullptr when none.
    std::map<int, shutter_rec> &recs() REQUIRES(mu_) { return recs_; }
    shutter_rec *find(int n) REQUIRES(mu_);
    hub_shutter snapshot_of(const shutter_rec &r, int64_t t) const REQUIRES(mu_);

    // Orders: refused once stopping, dropped (their count) at the stop.
    bool stopping() const REQUIRES(mu_) { return stopping_; }
    void refuse_orders() REQUIRES(mu_);
    size_t drop_orders() REQUIRES(mu_);
    bool queue_full() const REQUIRES(mu_) { return queue_.size() >= QUEUE_LIMIT; }
    bool queue_empty() const REQUIRES(mu_) { return queue_.empty(); }
    // first: ahead of those waiting (a set position's second leg).
    void enqueue(const job &j, bool first = false) REQUIRES(mu_);
    // The worker's next thing to do: a timer due by now, else the first
    // order; false when neither.
    bool take_timer(int64_t now, job &j) REQUIRES(mu_);
    bool take_order(job &j) REQUIRES(mu_);
    // The first timer's instant, NO_TIME when none.
    int64_t next_timer() const REQUIRES(mu_);
    void drop_timers(int n, job_kind kind) REQUIRES(mu_);
    // The worker's sleep: until t, an order, a timer or a stop.
    void wait(ombrix::base::checked_unique_lock &lk, int64_t t) REQUIRES(mu_);
    // Ends that sleep now (the watchdog's probe).
    void wake_worker() REQUIRES(mu_) { cv_.notify_all(); }

    // A change for the listeners; saved too unless it is only a position
    // update during a movement.
    void notify(shutter_rec &r, bool force = false, bool save = true) REQUIRES(mu_);
    void add_timer(int n, job_kind kind, uint64_t gen, int64_t at, int position = 0) REQUIRES(mu_);
    void start_move(shutter_rec &r, int dir, int64_t t) REQUIRES(mu_);
    void halt(shutter_rec &r, int64_t t) REQUIRES(mu_);
    // The timers of a movement the worker sent.
    void follow(shutter_rec &r, const movement_plan &p) REQUIRES(mu_);
    // A movement seen from outside the hub (another program, a remote): the
    // hub's own pending stops for that shutter no longer apply.
    void apply_seen(shutter_rec &r, int command, int64_t t) REQUIRES(mu_);

    // Reads config/ again (takes mu_): shutters added, changed and withdrawn.
    void rescan(bool first) EXCLUDES(mu_);

  private:
    const hub_config &cfg_;
    hub_clock &clock_;
    hub_notifier &notifier_;
    ombrix::base::checked_mutex mu_;
    std::condition_variable cv_; // the worker's
    std::map<int, shutter_rec> recs_ GUARDED_BY(mu_);
    std::deque<job> queue_ GUARDED_BY(mu_);
    std::vector<job> timers_ GUARDED_BY(mu_);
    uint64_t generation_ GUARDED_BY(mu_) = 0;
    bool stopping_ GUARDED_BY(mu_) = false;
};

// The positions that survive a restart, in a JSON file of its own.
class hub_store {
  public:
    explicit hub_store(hub_state &state) : state_(state) {}
    void load();
    void save();

  private:
    hub_state &state_;
};

// The one thread that calls the commands layer (whose current-shutter state
// is process-wide): orders from the queue, stops from the timers.
class hub_worker {
  public:
    hub_worker(hub_state &state, ombrix::gpio::pins &pins) : st_(state), pins_(pins) {}
    void start();
    // After the command in flight; what is queued is dropped.
    void stop();
    // Virtual clock: runs every timer due within by, in order, then sets
    // the clock there; the new instant.
    int64_t advance(int64_t by);
    // Whether the worker went round its loop since the last call (the
    // first call says yes), and wakes it for the next: a worker stuck in a
    // command, or a state mutex never released, answers no.
    bool answered();

  private:
    void loop();
    int64_t next_wake() REQUIRES(st_.mutex());
    void run_order(const job &j) REQUIRES(st_.mutex());
    void run_timer(const job &j) REQUIRES(st_.mutex());
    void tick(int64_t now) REQUIRES(st_.mutex());
    // Sends with the state's mutex released meanwhile.
    bool transmit(int n, int command, int64_t &first, int64_t &done) REQUIRES(st_.mutex());
    hub_state &st_;
    ombrix::gpio::pins &pins_; // the worker's thread alone drives them
    std::thread thread_;
    int64_t next_tick_ GUARDED_BY(st_.mutex()) = NO_TIME;
    uint64_t passes_ GUARDED_BY(st_.mutex()) = 0; // waits begun, for advance
    // answered()'s probes
    uint64_t asked_ GUARDED_BY(st_.mutex()) = 0, seen_ GUARDED_BY(st_.mutex()) = 0;
    bool waiting_ GUARDED_BY(st_.mutex()) = false;
    std::condition_variable idle_cv_; // with the state's mutex
};

// What moves outside the hub: shutters added, changed or withdrawn in
// config/ (inotify), and what other programs of the family sent (their
// datagrams on the hub's socket).
class hub_watcher {
  public:
    explicit hub_watcher(hub_state &state) : st_(state) {}
    ~hub_watcher();
    // Each change of config/ seen, before start: the watch is the hub's only
    // one on config/ (the backup's is this one). nullptr name: events were
    // lost, anything may have changed.
    void also_tell(std::function<void(const dir_change *)> listener);
    hub_result start();
    void stop();

  private:
    void loop();
    bool read_events(int fd);
    void read_notes(int fd);
    ombrix::base::unique_fd open_socket();
    hub_state &st_;
    hub_clock settle_clock_{false}; // a writer's pace outside is real time
    std::unique_ptr<room_loop> loop_;
    std::function<void(const dir_change *)> listener_;
    std::string socket_path_;
    bool socket_ = false;
    std::thread thread_;
};

// Presses of original remotes heard on the radio, matched to shutters.
class press_matcher {
  public:
    explicit press_matcher(hub_state &state) : st_(state) {}
    // Who sent the frame (the board's own shutter, a listed remote or
    // nobody known); a press moves the shutters that list its remote.
    radio_who press(uint32_t id, int counter, int command);

  private:
    hub_state &st_;
    std::map<uint32_t, int>
        last_; // remote id -> rolling code of its last press, under the state's mutex
};

// The test-only control of a virtual clock: a unix socket whose lines
// "advance SECONDS" and "now" are answered "ok NANOSECONDS".
class clock_control {
  public:
    clock_control(hub_clock &clock, hub_worker &worker) : clock_(clock), worker_(worker) {}
    ~clock_control();
    hub_result start(const std::string &path);
    void stop();

  private:
    void accept_one(int listen_fd);
    // What came on a connection; false when it is over.
    bool serve(int fd, std::string &line);
    hub_clock &clock_;
    hub_worker &worker_;
    // Not a sleeper of the clock it steps: its loop waits in real time.
    hub_clock real_{false};
    std::unique_ptr<room_loop> loop_;
    size_t open_ = 0; // connections served
    std::string path_;
    std::thread thread_;
};

// The hub: the rooms above and those facing the outside.
class hub final : public hub_port {
  public:
    // pins: set up, driven by the worker alone.
    hub(const hub_config &cfg, ombrix::gpio::pins &pins, bool virtual_time);
    ~hub() override;
    // Every room started, then "démarré"; 0, or 1 / 2 with a French message.
    hub_result start();
    // No order is accepted from now on.
    void refuse_orders();
    void stop();
    // The service watchdog's question: do the rooms still answer?
    bool alive() { return worker_.answered(); }

    std::vector<hub_shutter> snapshot() const override;
    hub_result submit(int n, hub_order order, int position) override;
    void watch(std::function<void(const hub_shutter &)> listener) override;
    std::string device_key(int n) const override;
    void radio_press(uint32_t id, int counter, int command) override;
    void radio_heard(const rtl_press &p) override;
    void radio_status(const std::string &why) override { heard_.set_status(why); }
    std::string radio_json() const override { return heard_.json(clock_.now()); }
    void watch_radio(std::function<void(const radio_frame &)> listener) override
    {
        heard_.watch(std::move(listener));
    }
    next_view next_movement(int n) const override;
    int64_t now_ns() const override { return clock_.now(); }
    std::string backup_status() const override { return backup_ ? backup_->status() : ""; }

  private:
    hub_result check_groups() const;

    hub_config cfg_;
    hub_clock clock_;
    hub_notifier notifier_;
    mutable hub_state state_;
    hub_store store_;
    hub_worker worker_;
    hub_watcher watcher_;
    press_matcher presses_;
    radio_ring heard_; // before the rooms that watch it
    mutable upcoming upcoming_;
    clock_control control_;
    mqtt_link link_;
    std::unique_ptr<web_server> web_;
    radio_listener radio_;
    std::unique_ptr<backup_mirror> backup_; // with [backup] only
    bool started_ = false;
};

// Blocks the stop signals in the calling thread and every thread it starts.
void block_hub_signals();
// Starts the hub on pins (set up), waits for a stop signal, stops it; 0, or 1 / 2 with a
// French message in err.
hub_result run_hub(const hub_config &cfg, ombrix::gpio::pins &pins);

// The journal's word for a command.
const char *word_of(int command);
// The shutter number of a file name of config/ ("3_config.txt", "3_RLC"),
// is_counter set for the counter; -1 for any other name.
int shutter_file_number(const char *name, bool &is_counter);

} // namespace ombrix::hub
