#include "hub/vocabulary.h"

#include "hub/hub.h"
#include "records/kinds.h"
#include "rts/rts.h"

using namespace ombrix::records;
using namespace ombrix::rts;

namespace ombrix::hub {

namespace {

struct state_name {
    shutter_state state;
    const char *word;
};
constexpr state_name STATES[] = {
    {shutter_state::unknown, ""},        {shutter_state::open, "open"},
    {shutter_state::opening, "opening"}, {shutter_state::closed, "closed"},
    {shutter_state::closing, "closing"}, {shutter_state::stopped, "stopped"},
};

} // namespace

// clang-format off
const order_row HUB_ORDERS[] = {
    {ORDER_UP,       "up",       "OPEN",  RTS_UP,   NEED_NOTHING,  true},
    {ORDER_DOWN,     "down",     "CLOSE", RTS_DOWN, NEED_NOTHING,  true},
    {ORDER_STOP,     "stop",     "STOP",  -1,       NEED_STOP,     true},
    {ORDER_POSITION, "position", nullptr, -1,       NEED_POSITION, true},
    {ORDER_MY,       "my",       "MY",    RTS_STOP, NEED_STOP,     false},
    {ORDER_PROG,     "prog",     nullptr, RTS_PROG, NEED_PAIR,     false},
    {ORDER_UNPROG,   "unprog",   nullptr, RTS_PROG, NEED_PAIR,     false},
};
// clang-format on
const int HUB_ORDER_COUNT = int(sizeof HUB_ORDERS / sizeof HUB_ORDERS[0]);

const char *state_word(shutter_state s)
{
    for (const state_name &n : STATES)
        if (n.state == s)
            return n.word;
    return "";
}

bool state_of_word(std::string_view word, shutter_state &out)
{
    for (const state_name &n : STATES)
        if (n.state != shutter_state::unknown && word == n.word) {
            out = n.state;
            return true;
        }
    return false;
}

const order_row &order_row_of(hub_order o)
{
    for (const order_row &r : HUB_ORDERS)
        if (r.order == o)
            return r;
    return HUB_ORDERS[0]; // every hub_order has its row
}

const order_row *order_of_word(std::string_view word)
{
    for (const order_row &r : HUB_ORDERS)
        if (word == r.word)
            return &r;
    return nullptr;
}

const order_row *order_of_payload(std::string_view payload)
{
    for (const order_row &r : HUB_ORDERS)
        if (r.payload != nullptr && payload == r.payload)
            return &r;
    return nullptr;
}

bool shutter_takes(const hub_shutter &s, hub_order o)
{
    const shutter_kind *k = kind_of(s.type);
    switch (order_row_of(o).need) {
    case NEED_NOTHING: return true;
    case NEED_STOP: return k != nullptr && k->can_stop;
    case NEED_PAIR: return k != nullptr && k->can_pair;
    case NEED_POSITION: return s.positionable;
    }
    return false;
}

} // namespace ombrix::hub
