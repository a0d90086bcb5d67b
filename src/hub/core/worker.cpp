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

using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;

namespace ombrix::hub {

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
    thread_ = std::thread([this] {
        name_this_thread("hub-worker");
        loop();
    });
}

void hub_worker::stop()
{
    size_t dropped;
    {
        checked_lock g(st_.mutex());
        st_.refuse_orders();
        dropped = st_.drop_orders();
        idle_cv_.notify_all();
    }
    if (thread_.joinable())
        thread_.join(); // after the command in flight
    if (dropped > 0)
        hub_log(HUB_LOG_DROPPED, dropped);
}

int64_t hub_worker::next_wake()
{
    int64_t t = st_.next_timer();
    return next_tick_ == NO_TIME || (t != NO_TIME && t < next_tick_) ? t : next_tick_;
}

bool hub_worker::answered()
{
    checked_lock g(st_.mutex());
    bool yes = seen_ == asked_;
    ++asked_;
    st_.wake_worker();
    return yes;
}

void hub_worker::loop()
{
    checked_unique_lock lk(st_.mutex());
    while (!st_.stopping()) {
        seen_ = asked_;
        int64_t now = st_.clock().now();
        job j;
        if (st_.take_timer(now, j)) {
            run_timer(j);
            continue;
        }
        if (st_.take_order(j)) {
            run_order(j);
            continue;
        }
        tick(now);
        ++passes_;
        waiting_ = true;
        idle_cv_.notify_all();
        st_.wait(lk, next_wake());
        waiting_ = false;
    }
    idle_cv_.notify_all();
}

// Once a second of a movement, its position.
void hub_worker::tick(int64_t now)
{
    bool moving = std::any_of(st_.recs().begin(), st_.recs().end(),
                              [](const auto &e) { return e.second.m.dir != 0; });
    if (!moving) {
        next_tick_ = NO_TIME;
        return;
    }
    if (next_tick_ != NO_TIME && now < next_tick_)
        return;
    if (next_tick_ != NO_TIME)
        for (auto &[n, r] : st_.recs())
            if (r.m.dir != 0)
                st_.notify(r, false, false);
    next_tick_ = now + TICK_NS;
}

int64_t hub_worker::advance(int64_t by)
{
    hub_clock &clock = st_.clock();
    int64_t target = NO_TIME; // from the instant the orders already queued have gone out
    for (;;) {
        // The rooms sleeping on the clock done with the present instant,
        // then the worker: waiting, nothing queued or due.
        int64_t theirs = clock.settle_sleepers();
        checked_unique_lock lk(st_.mutex());
        for (;;) {
            int64_t next = next_wake();
            if (st_.stopping() ||
                (waiting_ && st_.queue_empty() && (next == NO_TIME || next > clock.now())))
                break;
            idle_cv_.wait(lk.native());
        }
        if (target == NO_TIME)
            target = clock.now() + by;
        int64_t next = next_wake();
        if (next == NO_TIME || (theirs != NO_TIME && theirs < next))
            next = theirs;
        if (st_.stopping() || next == NO_TIME || next > target)
            break;
        uint64_t before = passes_;
        lk.unlock();
        clock.set(next);
        lk.lock();
        while (!st_.stopping() && passes_ <= before)
            idle_cv_.wait(lk.native());
        lk.unlock();
        clock.sleepers_after(next);
    }
    if (target != NO_TIME)
        clock.set(target);
    return clock.now();
}

bool hub_worker::transmit(int n, int command, int64_t &first, int64_t &done)
{
    const std::string &dir = st_.cfg().config_dir;
    hub_clock &clock = st_.clock();
    const shutter_rec *rec = st_.find(n);
    if (rec == nullptr)
        return false;
    int asked = rec->conf.repeat;
    volet v = volet_from(n, rec->s, rec->counter);
    checked_unlock unlocked(st_.mutex()); // the frames take up to a second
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
    return o.status == COMMAND_SENT;
}

void hub_worker::run_order(const job &j)
{
    shutter_rec *found = st_.find(j.n);
    if (found == nullptr)
        return;
    int n = j.n;
    shutter_rec &r = *found;
    order_plan p =
        plan_order(r.m, j.order, j.position, st_.clock().now(), rts_train_us(r.conf.repeat) * US);
    char word[64];
    std::snprintf(word, sizeof word, HUB_WORD_POS, j.position);
    switch (p.kind) {
    case PLAN_AT_REST: hub_log(HUB_LOG_STOP_AT_REST, n); [[fallthrough]];
    case PLAN_NOTHING: st_.notify(r, true); return;
    case PLAN_RESTOP:
        st_.drop_timers(n, JOB_POS_STOP);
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
    bool sent = transmit(n, p.command, first, done);
    shutter_rec *after = st_.find(n); // config/ may have changed meanwhile
    if (!sent || after == nullptr || p.command == RTS_PROG)
        return;
    shutter_rec &now = *after;
    const shutter_kind *k = kind_of(now.s.type);
    bool auto_stops = k != nullptr && k->auto_stops;
    st_.follow(now, p.favourite ? after_favourite(now.m, now.conf.my_position, first)
                                : after_sent(now.m, p.command, p.target, first, done, auto_stops));
    st_.notify(now);
}

void hub_worker::run_timer(const job &j)
{
    shutter_rec *found = st_.find(j.n);
    if (found == nullptr || found->gen != j.gen)
        return;
    int n = j.n;
    shutter_rec &r = *found;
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
        if (then >= 0 && !st_.queue_full()) {
            job o;
            o.n = n;
            o.order = ORDER_POSITION;
            o.position = then;
            st_.enqueue(o, true);
        }
        return;
    }
    uint64_t gen = r.gen;
    int64_t first, done;
    bool sent = transmit(n, RTS_STOP, first, done);
    shutter_rec *after = st_.find(n);
    if (!sent || after == nullptr || after->gen != gen)
        return; // something else moved it during the frames
    if (j.kind == JOB_POS_STOP || j.kind == JOB_AUTO_STOP1) {
        st_.halt(*after, first);
        st_.notify(*after);
    }
    if (j.kind == JOB_AUTO_STOP1)
        st_.add_timer(n, JOB_AUTO_STOP2, after->gen, second_stop_at(done));
}

} // namespace ombrix::hub
