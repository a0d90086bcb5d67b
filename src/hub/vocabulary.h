// The hub's vocabulary: a shutter's state and the orders it takes are
// values inside the hub and words only at its edges (MQTT payloads, the
// REST JSON and paths, the state file, the page), all from the tables here.
#pragma once

#include <cstdint>
#include <string_view>

namespace ombrix::hub {

enum class shutter_state : uint8_t { unknown, open, opening, closed, closing, stopped };

// The word every edge writes: "open", "opening", ...; "" while unknown.
const char *state_word(shutter_state s);
// The state a word names; false for any other word ("" included).
bool state_of_word(std::string_view word, shutter_state &out);
inline bool is_moving(shutter_state s)
{
    return s == shutter_state::opening || s == shutter_state::closing;
}

// ORDER_MY: the remote's "my" key, the stop frame sent whether the shutter
// moves or not (at rest, its receiver goes to its favourite position).
enum hub_order {
    ORDER_UP,
    ORDER_DOWN,
    ORDER_STOP,
    ORDER_POSITION,
    ORDER_PROG,
    ORDER_UNPROG,
    ORDER_MY
};

// What an order asks of the shutter it goes to.
enum order_need {
    NEED_NOTHING,
    NEED_STOP,     // a kind with a stop command
    NEED_PAIR,     // a kind with pairing frames
    NEED_POSITION, // a radio shutter with both travel times
};

struct order_row {
    hub_order order;
    const char *word;    // the REST path's last level, its JSON "ordre" and "capacites"
    const char *payload; // MQTT set's payload; nullptr: none (a position comes on set_position)
    int command;         // the RTS command it sends as it is; -1: planned (stop, position)
    order_need need;
    bool group; // a group takes it, member by member
};
// Every order, in the order the page shows them.
extern const order_row HUB_ORDERS[];
extern const int HUB_ORDER_COUNT;

const order_row &order_row_of(hub_order o);
// nullptr for a word no order has.
const order_row *order_of_word(std::string_view word);
const order_row *order_of_payload(std::string_view payload);

} // namespace ombrix::hub
