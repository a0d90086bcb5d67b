#include "hub/model/planner.h"

#include <algorithm>
#include <cmath>

#include "commands/commands.h"
#include "rts/rts.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;

namespace ombrix::hub {

namespace {

constexpr int64_t MS = 1000000;

order_plan send(int command, int target = -1)
{
    order_plan p;
    p.kind = PLAN_SEND;
    p.command = command;
    p.target = target;
    return p;
}

order_plan plan_position(const shutter_model &m, int target, int64_t now, int64_t train_ns)
{
    if (target == 0 || target == 100)
        return send(target == 100 ? RTS_UP : RTS_DOWN);
    double p = m.position_at(now);
    if (p < 0) // unknown: to the nearer end first, then to the target from there
        return send(target >= 50 ? RTS_UP : RTS_DOWN, target);
    int dir = target > p ? 1 : -1;
    double dist = std::fabs(target - p);
    bool moving = m.moving_at(now);
    if (moving && m.dir == dir) {
        // On its way already: a new train would carry it one train's travel
        // past the instant; only the stop is needed.
        order_plan r;
        r.kind = PLAN_RESTOP;
        r.stop_at = now + m.travel_ns(dir, dist);
        return r;
    }
    // The shortest movement lasts its own frames (the stop goes out after
    // them): a target nearer than half of it is better missed where the
    // shutter is, stopped if it moves away.
    double shortest = double(train_ns) / double(NS_PER_S) / m.travel_s(dir) * 100;
    if (dist < std::max(0.5, shortest / 2))
        return moving ? send(RTS_STOP) : order_plan{};
    return send(dir > 0 ? RTS_UP : RTS_DOWN, target);
}

} // namespace

order_plan plan_order(const shutter_model &m, hub_order order, int position, int64_t now,
                      int64_t train_ns)
{
    if (order == ORDER_POSITION)
        return plan_position(m, position, now, train_ns);
    if (order == ORDER_STOP) {
        if (!m.moving_at(now)) {
            order_plan r;
            r.kind = PLAN_AT_REST;
            return r;
        }
        return send(RTS_STOP);
    }
    order_plan r = send(order_row_of(order).command);
    r.favourite = order == ORDER_MY;
    return r;
}

movement_plan after_sent(shutter_model &m, int command, int target, int64_t first, int64_t done,
                         bool auto_stops)
{
    movement_plan r;
    if (command == RTS_PROG)
        return r;
    if (command == RTS_STOP) {
        m.halt(first);
        return r;
    }
    int dir = command == RTS_UP ? 1 : -1;
    double from = m.position_at(first);
    r.end_at = m.start(dir, first);
    if (target >= 0 && from >= 0) {
        // Measured the way it goes: a target passed while the frames waited
        // for the lock is stopped at once.
        int64_t d = m.travel_ns(dir, std::max(0.0, dir * (target - from)));
        // A Somfy + stop shutter stops by itself: a target beyond that is
        // left to its automatic stops.
        if (!auto_stops || d < DELAY_TO_STOP_FOR_TYPE_2 * MS) {
            r.stop_at = first + d;
            auto_stops = false;
        }
    } else if (target >= 0) {
        r.then_target = target;
    }
    if (auto_stops)
        r.auto_stop_at = done + DELAY_TO_STOP_FOR_TYPE_2 * MS;
    return r;
}

movement_plan after_favourite(shutter_model &m, int my, int64_t first)
{
    movement_plan r;
    if (m.moving_at(first)) {
        m.halt(first);
        return r;
    }
    double from = m.position_at(first);
    m.settle(first);
    if (!m.timed() || from < 0 || my < 0) {
        m.pos = -1;
        m.state = shutter_state::stopped;
        return r;
    }
    if (std::fabs(my - from) < 0.5)
        return r;
    int dir = my > from ? 1 : -1;
    m.start(dir, first);
    r.settle_at = first + m.travel_ns(dir, std::fabs(my - from));
    r.settle_to = my;
    return r;
}

int64_t second_stop_at(int64_t done) { return done + int64_t(DELAY_BETWEEN_STOPS_MS) * MS; }

} // namespace ombrix::hub
