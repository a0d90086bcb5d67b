// From an order and the model to what the worker sends and the stops it
// schedules: pure, like the model, every instant an argument.
#pragma once

#include <cstdint>

#include "hub/hub.h"
#include "hub/model/model.h"

namespace ombrix::hub {

enum plan_kind {
    PLAN_SEND,    // send command, then follow the movement (after_sent)
    PLAN_NOTHING, // already where asked: nothing to send, the state is told again
    PLAN_AT_REST, // a stop for a shutter at rest: not sent (it would go to its favourite position)
    PLAN_RESTOP,  // on its way toward the target: only its stop moves, to stop_at
};

struct order_plan {
    plan_kind kind = PLAN_NOTHING;
    int command = 0;           // RTS_UP, RTS_DOWN, RTS_STOP, RTS_PROG
    int target = -1;           // set position to reach after the movement, -1 none
    int64_t stop_at = NO_TIME; // PLAN_RESTOP
    bool favourite = false;    // the "my" key: its stop frame also at rest
};

// train_ns: how long one command's frames last, the shortest movement.
order_plan plan_order(const shutter_model &m, hub_order order, int position, int64_t now,
                      int64_t train_ns);

// What to schedule once command went out, its first frame at first and its
// last at done; NO_TIME (or -1) for nothing.
struct movement_plan {
    int64_t end_at = NO_TIME;       // the model's end of the movement
    int64_t stop_at = NO_TIME;      // the set position's stop
    int64_t auto_stop_at = NO_TIME; // a Somfy + stop shutter's first automatic stop
    int then_target = -1;           // from an unknown position: the target once at the end
    int64_t settle_at = NO_TIME;    // the receiver stops by itself there (favourite position)...
    int settle_to = -1;             // ...at this position
};
// Applies the command to the model (a movement starts at first, a stop
// halts it there) and gives the timers; auto_stops for a kind that stops by
// itself after DELAY_TO_STOP_FOR_TYPE_2.
movement_plan after_sent(shutter_model &m, int command, int target, int64_t first, int64_t done,
                         bool auto_stops);
// The "my" key went out at first: a moving shutter stops there; one at
// rest is taken by its receiver to its favourite position my (-1 unknown),
// over its travel time when its position is known, else the position is
// lost.
movement_plan after_favourite(shutter_model &m, int my, int64_t first);
// The second automatic stop, after the first one's frames ended at done.
int64_t second_stop_at(int64_t done);

} // namespace ombrix::hub
