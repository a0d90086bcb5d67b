// Where the hub believes a shutter is: pure, no threads and no I/O, every
// instant an argument (nanoseconds on the hub's clock).
//
// Linear in time from the full travel times, clamped to 0..100. A movement
// starts when its first frame goes out; a stop ends it where the model says
// it is. Without travel times only open, closed and stopped are known.
#pragma once

#include <cstdint>

#include "hub/vocabulary.h"

namespace ombrix::hub {

inline constexpr int64_t NO_TIME = INT64_MIN;
inline constexpr int64_t NS_PER_S = 1000000000;
// Without travel times the hub cannot tell when a movement ends: a stop is
// sent for this long after the last up or down, and ignored afterwards.
inline constexpr int64_t UNTIMED_MOVE_NS = 60 * NS_PER_S;

// Seconds as nanoseconds, to the microsecond: what the pins can show.
int64_t seconds_ns(double s);

struct shutter_model {
    double up_s = 0, down_s = 0; // full travel times; both > 0 or the model is untimed
    shutter_state state = shutter_state::unknown; // at rest: open, closed, stopped
    double pos = -1;                              // at rest or at the movement's start; -1 unknown
    int dir = 0;                                  // +1 opening, -1 closing, 0 at rest
    int64_t t0 = 0;                               // start of the movement
    int64_t last_move = NO_TIME;                  // last up or down, for an untimed shutter

    bool timed() const { return up_s > 0 && down_s > 0; }
    double travel_s(int d) const { return d > 0 ? up_s : down_s; }
    // Time to travel percent of the way in direction d.
    int64_t travel_ns(int d, double percent) const;

    // -1 while unknown.
    double position_at(int64_t t) const;
    int shown_position(int64_t t) const;
    shutter_state state_at(int64_t t) const;
    bool moving_at(int64_t t) const;

    // Ends the movement where it is at t.
    void settle(int64_t t);
    // Starts a movement at t; the instant it reaches its end, or NO_TIME
    // when untimed.
    int64_t start(int d, int64_t t);
    // A stop received at t: a moving shutter stops where the model has it;
    // one at rest goes to its favourite position, which the hub does not
    // know, so its state stays as it was.
    void halt(int64_t t);
    // At the end stop, whatever the rounding of the instant.
    void arrive();
};

} // namespace ombrix::hub
