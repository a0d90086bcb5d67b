#include "hub/model/model.h"

#include <algorithm>
#include <cmath>

namespace ombrix::hub {

int64_t seconds_ns(double s) { return std::llround(s * 1e6) * 1000; }

int64_t shutter_model::travel_ns(int d, double percent) const
{
    return seconds_ns(percent / 100.0 * travel_s(d));
}

double shutter_model::position_at(int64_t t) const
{
    if (dir == 0 || !timed())
        return pos;
    double full = travel_s(dir);
    double elapsed = std::max(0.0, double(t - t0) / double(NS_PER_S));
    if (pos < 0)
        return elapsed >= full ? (dir > 0 ? 100 : 0) : -1;
    return std::clamp(pos + dir * 100.0 * elapsed / full, 0.0, 100.0);
}

int shutter_model::shown_position(int64_t t) const
{
    double p = position_at(t);
    return p < 0 ? -1 : int(std::lround(p));
}

shutter_state shutter_model::state_at(int64_t t) const
{
    if (dir != 0 && timed()) {
        double p = position_at(t);
        if (p < 0 || (dir > 0 ? p < 100 : p > 0))
            return dir > 0 ? shutter_state::opening : shutter_state::closing;
        return dir > 0 ? shutter_state::open : shutter_state::closed;
    }
    return state;
}

bool shutter_model::moving_at(int64_t t) const
{
    if (timed()) {
        return dir != 0 && is_moving(state_at(t));
    }
    return last_move != NO_TIME && t - last_move < UNTIMED_MOVE_NS;
}

void shutter_model::settle(int64_t t)
{
    if (dir == 0)
        return;
    if (timed()) {
        double p = position_at(t);
        state = p >= 100 ? shutter_state::open
                : p == 0 ? shutter_state::closed
                         : shutter_state::stopped;
        pos = p;
    }
    dir = 0;
}

int64_t shutter_model::start(int d, int64_t t)
{
    settle(t);
    dir = d;
    t0 = t;
    last_move = t;
    if (!timed()) {
        state = d > 0 ? shutter_state::open : shutter_state::closed;
        pos = -1;
        return NO_TIME;
    }
    double from = pos < 0 ? (d > 0 ? 0 : 100) : pos;
    return t + travel_ns(d, d > 0 ? 100 - from : from);
}

void shutter_model::halt(int64_t t)
{
    if (dir != 0) {
        settle(t);
        if (!timed())
            state = shutter_state::stopped;
    } else if (!timed() && last_move != NO_TIME && t - last_move < UNTIMED_MOVE_NS) {
        state = shutter_state::stopped;
        last_move = NO_TIME;
    }
}

void shutter_model::arrive()
{
    pos = dir > 0 ? 100 : 0;
    state = dir > 0 ? shutter_state::open : shutter_state::closed;
    dir = 0;
}

} // namespace ombrix::hub
