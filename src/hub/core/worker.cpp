// The worker: the only thread that calls the commands layer. It takes the
// orders in turn, plans each from the model, sends, and keeps the timers of
// the stops and of the movements' ends.
#include <algorithm>

#include "commands/commands.h"
#include "gpio/gpio.h"
#include "hub/core/rooms.h"
#include "hub/texts.h"
#include "records/kinds.h"
#include "rts/rts.h"

namespace {

constexpr int64_t TICK_NS = NS_PER_S; // position updates while moving
constexpr int64_t US = 1000;

// The lower layers' messages, made for a console, as one journal line.
std::string one_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (size_t i; (i = text.find('\n')) != std::string::npos;)
        text.replace(i, 1, " ; ");
    return text;
}
constexpr int64_t WIRED_PULSE_NS = int64_t(WIRED_PULSE_MS) * 1000000;

// The one call into the commands layer, with the table's value of the
// shutter: 0 when the frames (or the pulse) went out, else non-zero with the
// French cause the layer gives. asked: the shutter's [shutter.N] repeat.
command_outcome send_command(volet &v, int command, const std::string &dir, int asked)
{
    const command_env env{dir, nullptr, false};
    switch (command) {
    case RTS_UP: return move_volet(true, v, env, asked);
    case RTS_DOWN: return move_volet(false, v, env, asked);
    case RTS_STOP: return stop_volet(v, env, asked);
    default: return init_volet(v, env, asked);
    }
}

// On the virtual clock the pins' time only moves with the frames: it is
// brought to the hub's before each command, so that the trace and the hub
// tell the same instants.
void pins_to(int64_t t)
{
    for (int64_t lag = t - gpio_now_ns(); lag >= US; lag = t - gpio_now_ns())
        gpio_delay_us(unsigned(std::min<int64_t>(lag / US, 1000000)));
}

} // namespace

void hub_worker::start()
{
    thread_ = std::thread([this] { loop(); });
}

void hub_worker::stop()
{
    size_t dropped;
    {
        std::lock_guard g(st_.mu);
        st_.stopping = true;
        dropped = st_.queue.size();
        st_.queue.clear();
        st_.cv.notify_all();
        idle_cv_.notify_all();
    }
    if (thread_.joinable())
        thread_.join(); // after the command in flight
    if (dropped > 0)
        hub_log(HUB_LOG_DROPPED, dropped);
}

int64_t hub_worker::next_wake() const
{
    int64_t t = next_tick_;
    for (const job &j : st_.timers)
        if (t == NO_TIME || j.at < t)
            t = j.at;
    return t;
}

bool hub_worker::answered()
{
    std::lock_guard g(st_.mu);
    bool yes = seen_ == asked_;
    ++asked_;
    st_.cv.notify_all();
    return yes;
}

void hub_worker::loop()
{
    std::unique_lock lk(st_.mu);
    while (!st_.stopping) {
        seen_ = asked_;
        int64_t now = st_.clock.now();
        auto due = std::min_element(st_.timers.begin(), st_.timers.end(),
                                    [](const job &a, const job &b) { return a.at < b.at; });
        if (due != st_.timers.end() && due->at <= now) {
            job j = *due;
            st_.timers.erase(due);
            run_timer(lk, j);
            continue;
        }
        if (!st_.queue.empty()) {
            job j = st_.queue.front();
            st_.queue.pop_front();
            run_order(lk, j);
            continue;
        }
        tick(now);
        ++passes_;
        waiting_ = true;
        idle_cv_.notify_all();
        st_.clock.wait(st_.cv, lk, next_wake());
        waiting_ = false;
    }
    idle_cv_.notify_all();
}

// Once a second of a movement, its position.
void hub_worker::tick(int64_t now)
{
    bool moving = std::any_of(st_.recs.begin(), st_.recs.end(),
                              [](const auto &e) { return e.second.m.dir != 0; });
    if (!moving) {
        next_tick_ = NO_TIME;
        return;
    }
    if (next_tick_ != NO_TIME && now < next_tick_)
        return;
    if (next_tick_ != NO_TIME)
        for (auto &[n, r] : st_.recs)
            if (r.m.dir != 0)
                st_.notify(r, false, false);
    next_tick_ = now + TICK_NS;
}

int64_t hub_worker::advance(int64_t by)
{
    int64_t target = NO_TIME; // from the instant the orders already queued have gone out
    for (;;) {
        // The rooms sleeping on the clock done with the present instant,
        // then the worker: waiting, nothing queued or due.
        int64_t theirs = st_.clock.settle_sleepers();
        std::unique_lock lk(st_.mu);
        idle_cv_.wait(lk, [&] {
            int64_t next = next_wake();
            return st_.stopping ||
                   (waiting_ && st_.queue.empty() && (next == NO_TIME || next > st_.clock.now()));
        });
        if (target == NO_TIME)
            target = st_.clock.now() + by;
        int64_t next = next_wake();
        if (next == NO_TIME || (theirs != NO_TIME && theirs < next))
            next = theirs;
        if (st_.stopping || next == NO_TIME || next > target)
            break;
        uint64_t before = passes_;
        lk.unlock();
        st_.clock.set(next);
        lk.lock();
        idle_cv_.wait(lk, [&] { return st_.stopping || passes_ > before; });
        lk.unlock();
        st_.clock.sleepers_after(next);
    }
    if (target != NO_TIME)
        st_.clock.set(target);
    return st_.clock.now();
}

bool hub_worker::transmit(std::unique_lock<std::mutex> &lk, int n, int command, int64_t &first,
                          int64_t &done)
{
    const std::string &dir = st_.cfg.config_dir;
    hub_clock &clock = st_.clock;
    auto rec = st_.recs.find(n);
    if (rec == st_.recs.end())
        return false;
    int asked = rec->second.conf.repeat;
    volet v = volet_from(n, rec->second.s, rec->second.counter);
    lk.unlock();
    const shutter_kind *k = kind_of(v.TYPE_VOLET);
    bool wired = k != nullptr && k->drive == DRIVE_WIRED;
    int64_t before = clock.now();
    if (clock.is_virtual())
        pins_to(before);
    command_outcome o = send_command(v, command, dir, asked);
    if (clock.is_virtual())
        clock.set(gpio_now_ns());
    done = clock.now();
    // After the frames, less their length: the time spent waiting for the
    // lock is not part of the movement (simulated pins may take no time).
    int64_t length = wired ? WIRED_PULSE_NS : rts_train_us(o.train.asked + o.train.extra) * US;
    first = std::max(before, done - length);
    if (o.status != COMMAND_SENT)
        hub_log(HUB_LOG_NOT_SENT, n, word_of(command), one_line(o.cause).c_str());
    lk.lock();
    return o.status == COMMAND_SENT;
}

void hub_worker::run_order(std::unique_lock<std::mutex> &lk, const job &j)
{
    auto it = st_.recs.find(j.n);
    if (it == st_.recs.end())
        return;
    int n = j.n;
    shutter_rec &r = it->second;
    order_plan p =
        plan_order(r.m, j.order, j.position, st_.clock.now(), rts_train_us(r.conf.repeat) * US);
    char word[64];
    std::snprintf(word, sizeof word, HUB_WORD_POS, j.position);
    switch (p.kind) {
    case PLAN_AT_REST: hub_log(HUB_LOG_STOP_AT_REST, n); [[fallthrough]];
    case PLAN_NOTHING: st_.notify(r, true); return;
    case PLAN_RESTOP:
        std::erase_if(st_.timers, [n](const job &t) { return t.n == n && t.kind == JOB_POS_STOP; });
        st_.add_timer(n, JOB_POS_STOP, r.gen, p.stop_at);
        hub_log(HUB_LOG_ORDER, n, word);
        st_.notify(r, true);
        return;
    case PLAN_SEND: break;
    }
    hub_log(HUB_LOG_ORDER, n,
            j.order == ORDER_POSITION ? word
            : j.order == ORDER_MY     ? HUB_WORD_MY
                                      : word_of(p.command));
    int64_t first, done;
    bool sent = transmit(lk, n, p.command, first, done);
    it = st_.recs.find(n); // config/ may have changed meanwhile
    if (!sent || it == st_.recs.end() || p.command == RTS_PROG)
        return;
    shutter_rec &now = it->second;
    const shutter_kind *k = kind_of(now.s.type);
    bool auto_stops = k != nullptr && k->auto_stops;
    st_.follow(now, p.favourite ? after_favourite(now.m, now.conf.my_position, first)
                                : after_sent(now.m, p.command, p.target, first, done, auto_stops));
    st_.notify(now);
}

void hub_worker::run_timer(std::unique_lock<std::mutex> &lk, const job &j)
{
    auto it = st_.recs.find(j.n);
    if (it == st_.recs.end() || it->second.gen != j.gen)
        return;
    int n = j.n;
    shutter_rec &r = it->second;
    if (j.kind == JOB_SETTLE) { // the receiver stopped by itself at the favourite position
        r.m.settle(j.at);
        r.m.pos = j.position;
        r.m.state = j.position >= 100 ? shutter_state::open
                    : j.position <= 0 ? shutter_state::closed
                                      : shutter_state::stopped;
        st_.notify(r);
        return;
    }
    if (j.kind == JOB_END) {
        int then = r.then_target;
        r.then_target = -1;
        r.m.arrive();
        st_.notify(r);
        if (then >= 0 && st_.queue.size() < QUEUE_LIMIT) {
            job o;
            o.n = n;
            o.order = ORDER_POSITION;
            o.position = then;
            st_.queue.push_front(o);
        }
        return;
    }
    uint64_t gen = r.gen;
    int64_t first, done;
    bool sent = transmit(lk, n, RTS_STOP, first, done);
    it = st_.recs.find(n);
    if (!sent || it == st_.recs.end() || it->second.gen != gen)
        return; // something else moved it during the frames
    if (j.kind == JOB_POS_STOP || j.kind == JOB_AUTO_STOP1) {
        st_.halt(it->second, first);
        st_.notify(it->second);
    }
    if (j.kind == JOB_AUTO_STOP1)
        st_.add_timer(n, JOB_AUTO_STOP2, it->second.gen, second_stop_at(done));
}
