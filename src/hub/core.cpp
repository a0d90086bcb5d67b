// The hub's core: the shutters of config/, their assumed state and position,
// the one worker thread that sends every command through the commands layer
// (whose current-shutter state is process-wide), the watcher that sees
// what other programs do in config/, and the saved positions.
//
// Position model: linear in time from the full travel times, clamped to
// 0..100. A movement starts when its first frame goes out; a stop ends it
// where the model says it is. Without travel times only open, closed and
// stopped are known.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "hub/hub.h"
#include "hub/hub_texts.h"
#include "records/records.h"
#include "rts/rts.h"

namespace {

using steady = std::chrono::steady_clock;
using tp = steady::time_point;

// clang-format off
constexpr size_t QUEUE_LIMIT = 128;       // orders waiting for the transmitter
constexpr int RATE_ORDERS = 10;           // orders per shutter ...
constexpr auto RATE_WINDOW = std::chrono::seconds(10); // ... in this window
// Without travel times the hub cannot tell when a movement ends: a stop is
// sent for this long after the last up or down, and ignored afterwards.
constexpr auto UNTIMED_MOVE = std::chrono::seconds(60);
constexpr auto TICK = std::chrono::seconds(1);        // position updates while moving
constexpr auto RESCAN_DELAY = std::chrono::milliseconds(150);
// An ombrix process holds the directory lock during its pulse (wired) or
// its frames (radio); after activity in config/ the holder is looked up
// this often, for this long.
constexpr int HOLDER_POLL_MS = 40;
constexpr auto HOLDER_WINDOW = std::chrono::milliseconds(2500);
// The hub's own advance is looked for this long after its frames.
constexpr auto OWN_WINDOW = std::chrono::seconds(2);
// clang-format on

// One command's three frames, from the first rising edge to the end of the
// last gap: the hub dates a movement from its first frame.
constexpr int64_t frame_us(int syncs)
{
    return int64_t(syncs) * 2 * RTS.hw_sync_us + RTS.sw_sync_high_us + RTS.sw_sync_low_us +
           int64_t(FRAME_SIZE) * 8 * 2 * RTS.half_bit_us + RTS.frame_gap_us;
}
constexpr int64_t TRAIN_US = RTS.wakeup_high_us + RTS.wakeup_low_us + frame_us(RTS.first_hw_syncs) +
                             RTS.repeats * frame_us(RTS.repeat_hw_syncs);
constexpr auto TRAIN = std::chrono::microseconds(TRAIN_US);
constexpr auto WIRED_PULSE = std::chrono::milliseconds(1000);

struct rec {
    int n = 0;
    volet_settings s;
    bool radio = false;
    bool timed = false; // both travel times known
    hub_shutter_conf conf;
    std::string state; // "" unknown
    double pos = -1;   // at rest or at the movement's start; -1 unknown
    int dir = 0;       // +1 opening, -1 closing, 0 at rest
    tp t0{};           // start of the movement
    tp last_move{};    // last up or down, for untimed shutters
    uint64_t gen = 0;  // timers of an older generation are void
    int then_target = -1;
    std::string key;     // device identity (number, address or wires)
    int own_pending = 0; // the hub's own counter advances not yet seen
    tp own_at{};
    int32_t counter = INT32_MIN; // last counter value seen on disk
    std::deque<tp> accepted;     // recent orders, for the rate limit
    int shown_pos = -3;
    std::string shown_state;
};

enum job_kind { JOB_ORDER, JOB_POS_STOP, JOB_AUTO_STOP1, JOB_AUTO_STOP2, JOB_END };

struct job {
    int n = 0;
    int kind = JOB_ORDER;
    hub_order order = ORDER_UP;
    int position = 0;
    uint64_t gen = 0;
    tp at{};
};

hub_config cfg;
std::mutex mu; // shutters, queue, timers
std::condition_variable cv;
std::map<int, rec> shutters;
std::deque<job> queue;
std::vector<job> timers;
bool stopping = false;
bool started = false;
uint64_t generation = 0; // of every movement and every shutter record
std::thread worker, watcher, notifier;

std::mutex listeners_mu;
std::vector<std::function<void(const hub_shutter &)>> listeners;
std::mutex notify_mu;
std::condition_variable notify_cv;
std::deque<std::pair<hub_shutter, bool>> notifications; // and whether to save
bool notify_stop = false;
bool save_wanted = false;

int wake_fd[2] = {-1, -1}; // stops the watcher's poll

double travel_s(const rec &r, int dir)
{
    return dir > 0 ? r.conf.travel_up_s : r.conf.travel_down_s;
}

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Where the model has the shutter at t: -1 while unknown.
double pos_at(const rec &r, tp t)
{
    if (r.dir == 0 || !r.timed)
        return r.pos;
    double full = travel_s(r, r.dir);
    double elapsed = std::max(0.0, seconds(t - r.t0));
    if (r.pos < 0)
        return elapsed >= full ? (r.dir > 0 ? 100 : 0) : -1;
    return std::clamp(r.pos + r.dir * 100.0 * elapsed / full, 0.0, 100.0);
}

int shown_position(const rec &r, tp t)
{
    double p = pos_at(r, t);
    return p < 0 ? -1 : int(std::lround(p));
}

std::string state_at(const rec &r, tp t)
{
    if (r.dir != 0 && r.timed) {
        double p = pos_at(r, t);
        if (p < 0 || (r.dir > 0 ? p < 100 : p > 0))
            return r.dir > 0 ? "opening" : "closing";
        return r.dir > 0 ? "open" : "closed";
    }
    return r.state;
}

hub_shutter snapshot_of(const rec &r, tp t)
{
    return {r.n, r.s.nom, r.s.type, state_at(r, t), shown_position(r, t), r.radio && r.timed};
}

// A change for the listeners; saved too unless it is only a position
// update during a movement (once a second: the card is spared).
void notify(rec &r, bool force = false, bool save = true)
{
    tp now = steady::now();
    hub_shutter s = snapshot_of(r, now);
    if (!force && s.state == r.shown_state && s.position == r.shown_pos) {
        if (save) {
            std::lock_guard g(notify_mu);
            save_wanted = true;
            notify_cv.notify_one();
        }
        return;
    }
    r.shown_state = s.state;
    r.shown_pos = s.position;
    std::lock_guard g(notify_mu);
    notifications.emplace_back(s, save);
    notify_cv.notify_one();
}

void notify_gone(int n)
{
    std::lock_guard g(notify_mu);
    notifications.emplace_back(hub_shutter{n, "", 0, "", -2, false}, true);
    notify_cv.notify_one();
}

void add_timer(int n, int kind, uint64_t gen, tp at)
{
    job j;
    j.n = n;
    j.kind = kind;
    j.gen = gen;
    j.at = at;
    timers.push_back(j);
    cv.notify_all();
}

// Settles the model at t (the end of a movement, or where it is now).
void settle(rec &r, tp t)
{
    if (r.dir == 0)
        return;
    if (r.timed) {
        double p = pos_at(r, t);
        r.state = p >= 100 ? "open" : p == 0 ? "closed" : "stopped";
        r.pos = p;
    }
    r.dir = 0;
}

void start_move(rec &r, int dir, tp t0)
{
    settle(r, t0);
    r.gen = ++generation;
    r.then_target = -1; // a newer movement supersedes a set position's second leg
    r.dir = dir;
    r.t0 = t0;
    r.last_move = t0;
    if (!r.timed) {
        r.state = dir > 0 ? "open" : "closed";
        r.pos = -1;
        return;
    }
    double from = r.pos < 0 ? (dir > 0 ? 0 : 100) : r.pos;
    double left = (dir > 0 ? 100 - from : from) / 100.0 * travel_s(r, dir);
    add_timer(
        r.n, JOB_END, r.gen,
        t0 + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(left)));
}

// A stop received by the shutter at t: a moving shutter stops where the
// model has it; one at rest goes to its favourite position, which the hub
// does not know, so its state stays as it was.
void halt(rec &r, tp t)
{
    r.gen = ++generation;
    r.then_target = -1;
    if (r.dir != 0) {
        settle(r, t);
        if (!r.timed)
            r.state = "stopped";
    } else if (!r.timed && r.last_move != tp{} && t - r.last_move < UNTIMED_MOVE) {
        r.state = "stopped";
        r.last_move = tp{};
    }
}

bool believed_moving(const rec &r, tp t)
{
    if (r.timed)
        return r.dir != 0 && (state_at(r, t) == "opening" || state_at(r, t) == "closing");
    return r.last_move != tp{} && t - r.last_move < UNTIMED_MOVE;
}

const char *word_of(int command)
{
    switch (command) {
    case RTS_UP: return HUB_WORD_UP;
    case RTS_DOWN: return HUB_WORD_DOWN;
    case RTS_STOP: return HUB_WORD_STOP;
    default: return HUB_WORD_PROG;
    }
}

// A movement seen from outside the hub (another program, a remote): the
// hub's own pending stops for that shutter no longer apply.
void apply_seen(rec &r, int command, tp t)
{
    if (command == RTS_UP || command == RTS_DOWN) {
        start_move(r, command == RTS_UP ? 1 : -1, t);
    } else if (command == RTS_STOP) {
        halt(r, t);
    }
    notify(r);
}

// --- Sending, on the worker thread only ---

// The watcher tells the hub's own counter advances from other programs'
// by the lock's holder; with simulated pins the frames may be over, and the
// lock given back, before it looks.
void mark_own(rec &r)
{
    if (r.radio) {
        ++r.own_pending;
        r.own_at = steady::now();
    }
}

// Loads the shutter into the commands layer's state; false when its files
// no longer read.
bool load(int n)
{
    if (lire_volet(n, true, cfg.config_dir) == 0)
        return true;
    hub_log(HUB_LOG_UNREADABLE, n,
            read_error(n, cfg.config_dir, KIND_CONFIG, FILE_MALFORMED).c_str());
    return false;
}

// Sends one command; returns the time its first frame (or pulse) went out.
bool send(int n, int command, tp &first)
{
    tp before = steady::now();
    if (!load(n))
        return false;
    bool wired = TYPE_VOLET == TYPE_BUBENDORFF;
    switch (command) {
    case RTS_UP: move_volet(true, n, cfg.config_dir); break;
    case RTS_DOWN: move_volet(false, n, cfg.config_dir); break;
    case RTS_STOP: stop_volet(n, cfg.config_dir); break;
    default: init_volet(n, cfg.config_dir); break;
    }
    // After the frames, less their length: the time spent waiting for the
    // lock is not part of the movement (simulated pins may take no time).
    steady::duration length = WIRED_PULSE;
    if (!wired) // repeats beyond the three frames when the machine was late
        length = TRAIN +
                 rts_last_train().extra * std::chrono::microseconds(frame_us(RTS.repeat_hw_syncs));
    first = std::max(before, steady::now() - length);
    return true;
}

void run_order(std::unique_lock<std::mutex> &lk, const job &j)
{
    auto it = shutters.find(j.n);
    if (it == shutters.end())
        return;
    rec *r = &it->second;
    int n = j.n;
    auto relookup = [&]() {
        auto i = shutters.find(n);
        r = i == shutters.end() ? nullptr : &i->second;
        return r != nullptr;
    };
    int command = 0;
    int target = -1;
    switch (j.order) {
    case ORDER_UP: command = RTS_UP; break;
    case ORDER_DOWN: command = RTS_DOWN; break;
    case ORDER_STOP:
        if (!believed_moving(*r, steady::now())) {
            hub_log(HUB_LOG_STOP_AT_REST, n);
            notify(*r, true);
            return;
        }
        command = RTS_STOP;
        break;
    case ORDER_PROG:
    case ORDER_UNPROG: command = RTS_PROG; break;
    case ORDER_POSITION: {
        target = j.position;
        tp now = steady::now();
        double p = pos_at(*r, now);
        if (target == 0 || target == 100) {
            command = target == 100 ? RTS_UP : RTS_DOWN;
            target = -1;
        } else if (p < 0) {
            // Unknown: to the nearer end first, then to the target from there.
            command = target >= 50 ? RTS_UP : RTS_DOWN;
        } else {
            int dir = target > p ? 1 : -1;
            double dist = std::fabs(target - p);
            bool moving = believed_moving(*r, now);
            if (moving && r->dir == dir) {
                // On its way already: a new train would carry it one train's
                // travel past the instant; only the stop is needed.
                std::erase_if(timers,
                              [n](const job &t) { return t.n == n && t.kind == JOB_POS_STOP; });
                add_timer(n, JOB_POS_STOP, r->gen,
                          now +
                              std::chrono::duration_cast<steady::duration>(
                                  std::chrono::duration<double>(dist / 100.0 * travel_s(*r, dir))));
                char word[64];
                std::snprintf(word, sizeof word, HUB_WORD_POS, target);
                hub_log(HUB_LOG_ORDER, n, word);
                notify(*r, true);
                return;
            }
            // The shortest movement lasts its own frames (the stop goes out
            // after them): a target nearer than half of it is better missed
            // where the shutter is, stopped if it moves away.
            double shortest = seconds(TRAIN) / travel_s(*r, dir) * 100;
            if (dist < std::max(0.5, shortest / 2)) {
                if (!moving) {
                    notify(*r, true);
                    return;
                }
                command = RTS_STOP;
                target = -1;
            } else {
                command = dir > 0 ? RTS_UP : RTS_DOWN;
            }
        }
        break;
    }
    }
    char word[64];
    if (j.order == ORDER_POSITION)
        std::snprintf(word, sizeof word, HUB_WORD_POS, j.position);
    else
        std::snprintf(word, sizeof word, "%s", word_of(command));
    hub_log(HUB_LOG_ORDER, n, word);

    mark_own(*r);
    lk.unlock();
    tp first;
    bool sent = send(n, command, first);
    tp done = steady::now();
    lk.lock();
    if (!relookup())
        return;
    if (!sent) {
        r->own_pending = 0;
        return;
    }
    if (command == RTS_PROG)
        return;
    if (command == RTS_STOP) {
        halt(*r, first);
        notify(*r);
        return;
    }
    int dir = command == RTS_UP ? 1 : -1;
    double from = pos_at(*r, first);
    start_move(*r, dir, first);
    bool auto_stops = r->s.type == TYPE_SOMFY_STOP;
    if (target >= 0 && from >= 0) {
        // Measured the way it goes: a target passed while the frames waited
        // for the lock is stopped at once.
        auto d = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(
            std::max(0.0, dir * (target - from)) / 100.0 * travel_s(*r, dir)));
        // A Somfy + stop shutter stops by itself after 15 s: a target
        // beyond that is left to its automatic stops.
        if (!auto_stops || d < std::chrono::milliseconds(DELAY_TO_STOP_FOR_TYPE_2)) {
            add_timer(n, JOB_POS_STOP, r->gen, first + d);
            auto_stops = false;
        }
    } else if (target >= 0) {
        r->then_target = target;
    }
    if (auto_stops)
        add_timer(n, JOB_AUTO_STOP1, r->gen,
                  done + std::chrono::milliseconds(DELAY_TO_STOP_FOR_TYPE_2));
    notify(*r);
}

void run_timer(std::unique_lock<std::mutex> &lk, const job &j)
{
    auto it = shutters.find(j.n);
    if (it == shutters.end() || it->second.gen != j.gen)
        return;
    rec &r = it->second;
    int n = j.n;
    if (j.kind == JOB_END) {
        // At the end stop, whatever the rounding of the instant.
        r.pos = r.dir > 0 ? 100 : 0;
        r.state = r.dir > 0 ? "open" : "closed";
        r.dir = 0;
        int then = r.then_target;
        r.then_target = -1;
        notify(r);
        if (then >= 0 && queue.size() < QUEUE_LIMIT) {
            job o;
            o.n = n;
            o.order = ORDER_POSITION;
            o.position = then;
            queue.push_front(o);
        }
        return;
    }
    uint64_t gen = r.gen;
    mark_own(r);
    lk.unlock();
    tp first;
    bool sent = send(n, RTS_STOP, first);
    tp done = steady::now();
    lk.lock();
    it = shutters.find(n);
    if (!sent || it == shutters.end())
        return;
    rec &r2 = it->second;
    bool same = r2.gen == gen; // nothing else moved it during the frames
    if (j.kind == JOB_POS_STOP || j.kind == JOB_AUTO_STOP1) {
        if (same) {
            halt(r2, first);
            notify(r2);
        }
        if (j.kind == JOB_AUTO_STOP1 && same)
            add_timer(n, JOB_AUTO_STOP2, r2.gen,
                      done + std::chrono::milliseconds(DELAY_BETWEEN_STOPS_MS));
    }
}

void work()
{
    std::unique_lock lk(mu);
    while (!stopping) {
        tp now = steady::now();
        auto due = std::min_element(timers.begin(), timers.end(),
                                    [](const job &a, const job &b) { return a.at < b.at; });
        if (due != timers.end() && due->at <= now) {
            job j = *due;
            timers.erase(due);
            run_timer(lk, j);
            continue;
        }
        if (!queue.empty()) {
            job j = queue.front();
            queue.pop_front();
            run_order(lk, j);
            continue;
        }
        bool moving = std::any_of(shutters.begin(), shutters.end(),
                                  [](const auto &e) { return e.second.dir != 0; });
        tp until = now + std::chrono::hours(1);
        if (due != timers.end())
            until = std::min(until, due->at);
        if (moving)
            until = std::min(until, now + TICK);
        cv.wait_until(lk, until);
        if (moving)
            for (auto &[n, r] : shutters)
                if (r.dir != 0)
                    notify(r, false, false);
    }
}

// --- Files: shutters of config/, saved positions ---

struct on_disk {
    volet_settings s;
    int32_t counter = 0;
};

std::map<int, on_disk> read_config_dir()
{
    std::map<int, on_disk> out;
    for (int n : shutter_numbers(cfg.config_dir)) {
        on_disk d;
        int rs = read_settings_file(n, cfg.config_dir, d.s);
        if (rs == FILE_MISSING)
            continue;
        int rc = rs == FILE_READ ? read_counter_file(n, cfg.config_dir, d.counter) : rs;
        if (rs != FILE_READ || rc != FILE_READ) {
            std::string why =
                read_error(n, cfg.config_dir, rs != FILE_READ ? KIND_CONFIG : KIND_COUNTER,
                           rs != FILE_READ ? rs : rc);
            while (!why.empty() && why.back() == '\n')
                why.pop_back();
            hub_log(HUB_LOG_UNREADABLE, n, why.c_str());
            continue;
        }
        out[n] = d;
    }
    return out;
}

// The number and the emulated address, or the two wires: a shutter made
// again with a new address is a new device.
std::string device_key(int n, const volet_settings &s, int32_t counter)
{
    char buf[96];
    if (s.type == TYPE_BUBENDORFF)
        std::snprintf(buf, sizeof buf, "%d_fil_%d_%d", n, s.adresse, counter);
    else
        std::snprintf(buf, sizeof buf, "%d_%06x", n, unsigned(s.adresse) & 0xFFFFFFu);
    return buf;
}

void rescan(bool first)
{
    std::map<int, on_disk> disk = read_config_dir();
    std::lock_guard g(mu);
    for (auto it = shutters.begin(); it != shutters.end();) {
        if (disk.count(it->first) == 0) {
            hub_log(HUB_LOG_GONE, it->first);
            notify_gone(it->first);
            it = shutters.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &[n, d] : disk) {
        std::string key = device_key(n, d.s, d.counter);
        auto it = shutters.find(n);
        bool known = it != shutters.end();
        if (known && it->second.key == key && it->second.s.nom == d.s.nom &&
            it->second.s.type == d.s.type && it->second.s.sens == d.s.sens)
            continue;
        rec r;
        if (known && it->second.key == key && it->second.s.type == d.s.type)
            r = it->second; // the same shutter under a new name or sense
        else
            r.counter = d.counter;
        r.gen = ++generation;
        r.n = n;
        r.s = d.s;
        r.key = key;
        r.radio = d.s.type == TYPE_SOMFY || d.s.type == TYPE_SOMFY_STOP;
        auto c = cfg.shutters.find(n);
        r.conf = c != cfg.shutters.end() ? c->second : hub_shutter_conf{};
        r.timed = r.conf.travel_up_s > 0 && r.conf.travel_down_s > 0;
        if (!first)
            hub_log(known ? HUB_LOG_CHANGED : HUB_LOG_NEW, n, d.s.nom.c_str());
        rec &kept = shutters[n] = r;
        notify(kept, true);
    }
}

void load_positions()
{
    std::ifstream in(cfg.state_file);
    if (!in)
        return;
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("shutters") ||
        !j["shutters"].is_object()) {
        hub_log(HUB_LOG_STATE_BAD, cfg.state_file.c_str());
        return;
    }
    auto wall_now = std::chrono::system_clock::now();
    tp now = steady::now();
    std::lock_guard g(mu);
    for (auto &[n, r] : shutters) {
        const nlohmann::json *e = nullptr;
        auto it = j["shutters"].find(std::to_string(n));
        if (it != j["shutters"].end() && it->is_object())
            e = &*it;
        if (e == nullptr || e->value("key", std::string()) != r.key)
            continue;
        std::string st = e->value("state", std::string());
        if (st != "open" && st != "closed" && st != "stopped" && st != "opening" && st != "closing")
            continue;
        double pos = e->value("position", -1.0);
        r.pos = pos >= 0 && pos <= 100 && r.timed ? pos : -1;
        r.state = st == "opening" || st == "closing" ? "stopped" : st;
        int dir = e->value("dir", 0);
        double since = e->value("since", 0.0);
        if ((dir == 1 || dir == -1) && r.timed && since > 0) {
            // Moving when the hub stopped: the movement went on meanwhile.
            double ago = seconds(wall_now.time_since_epoch()) - since;
            if (ago >= 0 && ago < 24 * 3600) {
                r.dir = 0;
                start_move(r, dir,
                           now - std::chrono::duration_cast<steady::duration>(
                                     std::chrono::duration<double>(ago)));
            }
        }
        notify(r, true);
    }
}

std::string positions_text()
{
    nlohmann::json all = nlohmann::json::object();
    tp now = steady::now();
    double wall = seconds(std::chrono::system_clock::now().time_since_epoch());
    std::lock_guard g(mu);
    for (auto &[n, r] : shutters) {
        if (r.state.empty() && r.dir == 0)
            continue;
        nlohmann::json e;
        e["key"] = r.key;
        e["state"] = state_at(r, now);
        e["position"] = r.pos;
        if (r.dir != 0 && r.timed) {
            e["dir"] = r.dir;
            e["position"] = r.pos;
            e["since"] = wall - seconds(now - r.t0);
        }
        all[std::to_string(n)] = e;
    }
    nlohmann::json j;
    j["shutters"] = all;
    return j.dump(1) + "\n";
}

void save_positions()
{
    if (write_file_atomic(cfg.state_file, positions_text()) != 0)
        hub_log(HUB_LOG_STATE_WRITE, cfg.state_file.c_str(), std::strerror(errno));
}

void notify_loop()
{
    std::unique_lock lk(notify_mu);
    for (;;) {
        notify_cv.wait(lk, [] { return notify_stop || !notifications.empty() || save_wanted; });
        if (notifications.empty() && notify_stop)
            break;
        while (!notifications.empty()) {
            auto [s, save] = notifications.front();
            notifications.pop_front();
            lk.unlock();
            {
                std::lock_guard g(listeners_mu);
                for (auto &l : listeners)
                    l(s);
            }
            lk.lock();
            save_wanted = save_wanted || save;
        }
        if (save_wanted) {
            save_wanted = false;
            lk.unlock();
            save_positions();
            lk.lock();
        }
    }
}

// --- Watching config/ for other programs ---

struct proc_id {
    pid_t pid;
    unsigned long long start; // guards against a reused pid
    bool operator<(const proc_id &o) const { return pid != o.pid ? pid < o.pid : start < o.start; }
};

std::string read_small(const std::string &path, size_t limit)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string out;
    char buf[4096];
    ssize_t got;
    while (out.size() < limit && (got = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(got));
    close(fd);
    return out.substr(0, limit);
}

unsigned long long start_time(pid_t pid)
{
    std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat", 2048);
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= 22 && in >> field; ++i)
        if (i == 22)
            return std::strtoull(field.c_str(), nullptr, 10);
    return 0;
}

// The process holding config/'s lock, from the kernel's table; 0 when none.
pid_t lock_holder(dev_t dev, ino_t ino)
{
    std::istringstream in(read_small("/proc/locks", 1 << 20));
    std::string line;
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(dev), minor(dev),
                  (unsigned long long)ino);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string idx, kind, mode, rw, pid, where;
        f >> idx >> kind;
        if (kind == "->" || kind != "FLOCK")
            continue;
        f >> mode >> rw >> pid >> where;
        if (where == want)
            return pid_t(std::atoi(pid.c_str()));
    }
    return 0;
}

// An ombrix command line: its shutter number and action word.
bool ombrix_command(pid_t pid, int &n, std::string &action)
{
    std::string cmd = read_small("/proc/" + std::to_string(pid) + "/cmdline", 4096);
    std::vector<std::string> argv;
    size_t start = 0;
    for (size_t i = 0; i < cmd.size(); ++i)
        if (cmd[i] == '\0') {
            argv.push_back(cmd.substr(start, i - start));
            start = i + 1;
        }
    if (argv.size() != 3)
        return false;
    std::string base = argv[0].substr(argv[0].rfind('/') + 1);
    if (base != "ombrix" || argv[1].empty() || argv[1].size() > 10 ||
        argv[1].find_first_not_of("0123456789") != std::string::npos)
        return false;
    long long v = std::stoll(argv[1]);
    if (v > INT_MAX)
        return false;
    n = int(v);
    action = argv[2];
    return true;
}

int command_of_action(const std::string &a)
{
    if (a == "up")
        return RTS_UP;
    if (a == "down")
        return RTS_DOWN;
    if (a == "stop")
        return RTS_STOP;
    return RTS_PROG; // init, del: pairing frames
}

struct watch_state {
    dev_t dev = 0;
    ino_t ino = 0;
    std::map<proc_id, int> advances; // counter advances seen per process
    std::set<proc_id> wired_seen;    // wired commands already counted
};

// Counter of radio shutter n moved on disk: one command went out.
void counter_moved(watch_state &w, int n)
{
    int32_t value;
    if (read_counter_file(n, cfg.config_dir, value) != FILE_READ)
        return;
    pid_t holder = lock_holder(w.dev, w.ino);
    tp now = steady::now();
    std::lock_guard g(mu);
    auto it = shutters.find(n);
    if (it == shutters.end() || !it->second.radio || it->second.counter == value)
        return;
    rec &r = it->second;
    r.counter = value;
    if (r.own_pending > 0 && now - r.own_at > OWN_WINDOW)
        r.own_pending = 0;
    if (holder == getpid() || (holder == 0 && r.own_pending > 0)) {
        r.own_pending = std::max(0, r.own_pending - 1);
        return;
    }
    int cn;
    std::string action;
    if (holder <= 0 || !ombrix_command(holder, cn, action) || cn != n) {
        hub_log(HUB_LOG_OUTSIDE_UNKNOWN, n);
        return;
    }
    proc_id id{holder, start_time(holder)};
    int k = ++w.advances[id];
    if (w.advances.size() > 256)
        w.advances.clear();
    int command = command_of_action(action);
    // A Somfy + stop up or down advances three times: the movement, then
    // its two automatic stops.
    if ((command == RTS_UP || command == RTS_DOWN) && k > 1)
        command = RTS_STOP;
    if (command == RTS_PROG)
        return;
    hub_log(HUB_LOG_OUTSIDE, n, word_of(command), int(holder));
    apply_seen(r, command, now);
}

// A wired command from another ombrix holds the lock for its whole pulse.
void check_wired_holder(watch_state &w)
{
    pid_t holder = lock_holder(w.dev, w.ino);
    if (holder <= 0 || holder == getpid())
        return;
    int n;
    std::string action;
    if (!ombrix_command(holder, n, action) || (action != "up" && action != "down"))
        return;
    proc_id id{holder, start_time(holder)};
    std::lock_guard g(mu);
    auto it = shutters.find(n);
    if (it == shutters.end() || it->second.s.type != TYPE_BUBENDORFF ||
        !w.wired_seen.insert(id).second)
        return;
    if (w.wired_seen.size() > 256)
        w.wired_seen = {id};
    int command = command_of_action(action);
    hub_log(HUB_LOG_OUTSIDE, n, word_of(command), int(holder));
    apply_seen(it->second, command, steady::now());
}

bool has_wired()
{
    std::lock_guard g(mu);
    return std::any_of(shutters.begin(), shutters.end(),
                       [](const auto &e) { return e.second.s.type == TYPE_BUBENDORFF; });
}

int number_of(const char *name, bool &is_counter)
{
    std::string s(name);
    size_t us = s.find('_');
    if (us == std::string::npos || us == 0 || us > 10)
        return -1;
    std::string rest = s.substr(us + 1);
    if (rest != "RLC" && rest != "config.txt")
        return -1;
    std::string num = s.substr(0, us);
    if (num.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    long long v = std::stoll(num);
    if (v > INT_MAX)
        return -1;
    is_counter = rest == "RLC";
    return int(v);
}

void watch(int ifd)
{
    watch_state w;
    struct stat st;
    if (stat(cfg.config_dir.c_str(), &st) == 0) {
        w.dev = st.st_dev;
        w.ino = st.st_ino;
    }
    tp rescan_at{};
    tp poll_until{};
    alignas(inotify_event) char buf[16384];
    for (;;) {
        tp now = steady::now();
        int timeout = -1;
        if (rescan_at != tp{})
            timeout = int(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(rescan_at - now).count()));
        if (poll_until > now)
            timeout = timeout < 0 ? HOLDER_POLL_MS : std::min(timeout, HOLDER_POLL_MS);
        pollfd fds[2] = {{ifd, POLLIN, 0}, {wake_fd[0], POLLIN, 0}};
        int rc = poll(fds, 2, timeout);
        if (fds[1].revents != 0)
            return;
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            ssize_t len = read(ifd, buf, sizeof buf);
            for (ssize_t i = 0; len > 0 && i < len;) {
                const inotify_event *e = reinterpret_cast<const inotify_event *>(buf + i);
                i += ssize_t(sizeof(inotify_event) + e->len);
                if (e->mask & IN_OPEN) {
                    poll_until = steady::now() + HOLDER_WINDOW;
                    continue;
                }
                if (e->len == 0)
                    continue;
                bool is_counter = false;
                int n = number_of(e->name, is_counter);
                if (n < 0)
                    continue;
                if (is_counter && (e->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)))
                    counter_moved(w, n);
                if (!is_counter || (e->mask & (IN_DELETE | IN_MOVED_FROM | IN_CREATE)))
                    rescan_at = steady::now() + RESCAN_DELAY;
            }
        }
        now = steady::now();
        if (poll_until > now && has_wired())
            check_wired_holder(w);
        if (rescan_at != tp{} && rescan_at <= now) {
            rescan_at = tp{};
            rescan(false);
        }
    }
}

} // namespace

namespace {

// rtl_433 prints a remote's address with its three bytes reversed.
uint32_t rtl_id_of(int32_t address)
{
    uint32_t a = uint32_t(address) & 0xFFFFFFu;
    return (a & 0xFF) << 16 | (a & 0xFF00) | (a >> 16 & 0xFF);
}

std::map<uint32_t, int> last_press; // remote id -> rolling code of its last press

} // namespace

std::vector<hub_shutter> hub_snapshot()
{
    std::vector<hub_shutter> out;
    tp now = steady::now();
    std::lock_guard g(mu);
    for (auto &[n, r] : shutters)
        out.push_back(snapshot_of(r, now));
    return out;
}

int hub_submit(int n, hub_order order, int position, std::string &err)
{
    char buf[256];
    auto refuse = [&](int status, const char *fmt, auto... args) {
        std::snprintf(buf, sizeof buf, fmt, args...);
        err = buf;
        return status;
    };
    std::lock_guard g(mu);
    if (stopping)
        return refuse(409, "%s", HUB_REJ_STOPPING);
    auto it = shutters.find(n);
    if (it == shutters.end())
        return refuse(404, HUB_REJ_UNKNOWN, n);
    rec &r = it->second;
    if (order == ORDER_STOP && !r.radio)
        return refuse(409, HUB_REJ_NO_STOP, n);
    if ((order == ORDER_PROG || order == ORDER_UNPROG) && !r.radio)
        return refuse(409, HUB_REJ_NO_PROG, n);
    if (order == ORDER_POSITION) {
        if (position < 0 || position > 100)
            return refuse(400, HUB_REJ_RANGE, position);
        if (!r.radio || !r.timed)
            return refuse(409, HUB_REJ_NO_POSITION, n);
    }
    tp now = steady::now();
    while (!r.accepted.empty() && now - r.accepted.front() > RATE_WINDOW)
        r.accepted.pop_front();
    if (int(r.accepted.size()) >= RATE_ORDERS)
        return refuse(429, HUB_REJ_FLOOD, n);
    if (queue.size() >= QUEUE_LIMIT)
        return refuse(429, "%s", HUB_REJ_FULL);
    r.accepted.push_back(now);
    job j;
    j.n = n;
    j.order = order;
    j.position = position;
    queue.push_back(j);
    cv.notify_all();
    return 0;
}

void hub_watch(std::function<void(const hub_shutter &)> listener)
{
    std::lock_guard g(listeners_mu);
    listeners.push_back(std::move(listener));
}

std::string hub_device_key(int n)
{
    std::lock_guard g(mu);
    auto it = shutters.find(n);
    return it == shutters.end() ? "" : it->second.key;
}

void hub_radio_press(uint32_t id, int counter, int command)
{
    tp now = steady::now();
    std::lock_guard g(mu);
    // The board's own emulated remotes: those frames come from the hub or
    // another ombrix, already counted through config/.
    for (auto &[n, r] : shutters)
        if (r.radio && rtl_id_of(r.s.adresse) == id)
            return;
    auto last = last_press.find(id);
    if (last != last_press.end() && last->second == counter)
        return; // a repeat of the same press
    if (last_press.size() > 256)
        last_press.clear();
    last_press[id] = counter;
    std::string mine = std::to_string(id);
    for (auto &[n, r] : shutters) {
        if (std::find(r.conf.remotes.begin(), r.conf.remotes.end(), mine) == r.conf.remotes.end())
            continue;
        if (command == RTS_PROG)
            continue;
        hub_log(HUB_LOG_REMOTE, n, word_of(command), id);
        apply_seen(r, command, now);
    }
}

int core_start(const hub_config &c, std::string &err)
{
    cfg = c;
    char buf[1200];
    if (check_dir_config(cfg.config_dir) != 0) {
        std::snprintf(buf, sizeof buf, HUB_ERR_NO_DIR, cfg.config_dir.c_str());
        err = buf;
        return 2;
    }
    int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (ifd < 0 ||
        inotify_add_watch(ifd, cfg.config_dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                              IN_OPEN) < 0 ||
        pipe2(wake_fd, O_CLOEXEC) != 0) {
        std::snprintf(buf, sizeof buf, HUB_ERR_WATCH, cfg.config_dir.c_str(), std::strerror(errno));
        err = buf;
        if (ifd >= 0)
            close(ifd);
        return 1;
    }
    rescan(true);
    load_positions();
    {
        std::lock_guard g(mu);
        hub_log(HUB_LOG_START, cfg.config_dir.c_str(), shutters.size());
    }
    notifier = std::thread(notify_loop);
    worker = std::thread(work);
    watcher = std::thread([ifd] {
        watch(ifd);
        close(ifd);
    });
    started = true;
    return 0;
}

void core_stop()
{
    if (!started)
        return;
    size_t dropped;
    {
        std::lock_guard g(mu);
        stopping = true;
        dropped = queue.size();
        queue.clear();
        cv.notify_all();
    }
    worker.join(); // after the command in flight
    if (dropped > 0)
        hub_log(HUB_LOG_DROPPED, dropped);
    [[maybe_unused]] ssize_t w = write(wake_fd[1], "x", 1);
    watcher.join();
    {
        std::lock_guard g(notify_mu);
        notify_stop = true;
        notify_cv.notify_all();
    }
    notifier.join();
    save_positions();
    started = false;
}

namespace {

struct legacy final : hub_port {
    std::vector<hub_shutter> snapshot() const override { return hub_snapshot(); }
    int submit(int n, hub_order order, int position, std::string &err) override
    {
        return hub_submit(n, order, position, err);
    }
    void watch(std::function<void(const hub_shutter &)> listener) override
    {
        hub_watch(std::move(listener));
    }
    std::string device_key(int n) const override { return hub_device_key(n); }
    void radio_press(uint32_t id, int counter, int command) override
    {
        hub_radio_press(id, counter, command);
    }
};

} // namespace

hub_port &legacy_port()
{
    static legacy port;
    return port;
}
