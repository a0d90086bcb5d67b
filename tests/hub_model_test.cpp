// The hub's position model and its planner, alone: no thread, no clock, no
// pins; every instant is given, so every expectation is exact.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hub/model/model.h"
#include "hub/model/planner.h"
#include "hub/vocabulary.h"
#include "rts/rts.h"

using namespace ombrix::rts;
using namespace ombrix::hub;

namespace {

// Instants are whole nanoseconds while travel times are given in seconds: 6500 * MS is six and a
// half seconds.
constexpr int64_t S = NS_PER_S, MS = 1000000;
constexpr int64_t TRAIN = 502755000; // one command's three frames

// A state as its word, "" unknown; and back.
shutter_state state_of(const char *word)
{
    shutter_state s = shutter_state::unknown;
    state_of_word(word, s);
    return s;
}
std::string word(shutter_state s) { return state_word(s); }

shutter_model timed(double up_s, double down_s, double pos = -1, int dir = 0, int64_t t0 = 0)
{
    shutter_model m;
    m.up_s = up_s;
    m.down_s = down_s;
    m.pos = pos;
    m.dir = dir;
    m.t0 = t0;
    m.state = state_of(pos == 0 ? "closed" : pos == 100 ? "open" : pos > 0 ? "stopped" : "");
    return m;
}

} // namespace

TEST(HubModel, PositionAndStateInTime)
{
    struct row {
        const char *what;
        shutter_model m;
        int64_t t;
        double position;
        const char *state;
    } rows[] = {
        {"opening, a quarter", timed(20, 10, 0, 1), 5 * S, 25, "opening"},
        {"opening, before its start", timed(20, 10, 0, 1, 2 * S), S, 0, "opening"},
        {"opening, past the end", timed(20, 10, 0, 1), 30 * S, 100, "open"},
        {"closing from 80", timed(20, 10, 80, -1), 4 * S, 40, "closing"},
        {"closing from unknown, under way", timed(20, 10, -1, -1), 5 * S, -1, "closing"},
        {"closing from unknown, a full travel", timed(20, 10, -1, -1), 10 * S, 0, "closed"},
        {"at rest", timed(20, 10, 37), 99 * S, 37, "stopped"},
        {"untimed", timed(0, 10, -1, 1), 5 * S, -1, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_DOUBLE_EQ(r.m.position_at(r.t), r.position);
        EXPECT_EQ(word(r.m.state_at(r.t)), r.state);
    }
}

TEST(HubModel, MovementsStartHaltAndArrive)
{
    shutter_model m = timed(20, 10, 40);
    EXPECT_EQ(m.start(1, 3 * S), 3 * S + 12 * S); // 60 left of 100 in 20 s
    EXPECT_TRUE(m.moving_at(4 * S));
    m.halt(8 * S); // 5 s up: 25 more
    EXPECT_EQ(m.dir, 0);
    EXPECT_DOUBLE_EQ(m.pos, 65);
    EXPECT_EQ(word(m.state), "stopped");
    EXPECT_FALSE(m.moving_at(8 * S));
    EXPECT_EQ(m.start(-1, 10 * S), 10 * S + 6500 * MS); // 65 in 10 s to close
    m.arrive();
    EXPECT_EQ(m.pos, 0);
    EXPECT_EQ(word(m.state), "closed");
    // From unknown: a full travel, from the far end.
    shutter_model u = timed(20, 10);
    EXPECT_EQ(u.start(1, 0), 20 * S);
    EXPECT_EQ(u.travel_ns(1, 100.0 / 3), int64_t(6666667) * 1000); // to the microsecond
}

TEST(HubModel, UntimedShutterIsMovingForAMinuteAfterItsOrder)
{
    shutter_model m;
    EXPECT_EQ(m.start(1, 10 * S), NO_TIME);
    EXPECT_EQ(word(m.state), "open");
    EXPECT_TRUE(m.moving_at(10 * S + UNTIMED_MOVE_NS - 1));
    EXPECT_FALSE(m.moving_at(10 * S + UNTIMED_MOVE_NS));
    m.halt(20 * S);
    EXPECT_EQ(word(m.state), "stopped");
    m.start(-1, 100 * S);
    m.settle(100 * S);
    m.state = shutter_state::closed;
    m.halt(100 * S + UNTIMED_MOVE_NS); // at rest by then: to its favourite position, unknown
    EXPECT_EQ(word(m.state), "closed");
}

TEST(HubPlanner, OrdersGiveCommandsAndStops)
{
    // A plan that sends nothing has command 0, and a target of -1 means that no stop is to follow.
    // stop_at is set only for PLAN_RESTOP, where the movement under way already leads to the
    // target: 45 of a 2 s rise is 900 ms.
    struct row {
        const char *what;
        shutter_model m;
        hub_order order;
        int position;
        int64_t now;
        plan_kind kind;
        int command, target;
        int64_t stop_at;
    } rows[] = {
        {"up", timed(2, 2, 0), ORDER_UP, 0, 0, PLAN_SEND, RTS_UP, -1, NO_TIME},
        {"down", timed(2, 2, 100), ORDER_DOWN, 0, 0, PLAN_SEND, RTS_DOWN, -1, NO_TIME},
        {"pairing", timed(0, 0), ORDER_UNPROG, 0, 0, PLAN_SEND, RTS_PROG, -1, NO_TIME},
        {"stop while moving", timed(2, 2, 0, 1), ORDER_STOP, 0, S, PLAN_SEND, RTS_STOP, -1,
         NO_TIME},
        {"stop at rest", timed(2, 2, 30), ORDER_STOP, 0, S, PLAN_AT_REST, 0, -1, NO_TIME},
        {"stop after the end", timed(2, 2, 0, 1), ORDER_STOP, 0, 3 * S, PLAN_AT_REST, 0, -1,
         NO_TIME},
        {"an end", timed(2, 2, 30), ORDER_POSITION, 100, 0, PLAN_SEND, RTS_UP, -1, NO_TIME},
        {"the other end", timed(2, 2, 30), ORDER_POSITION, 0, 0, PLAN_SEND, RTS_DOWN, -1, NO_TIME},
        {"unknown, upper half", timed(2, 2), ORDER_POSITION, 60, 0, PLAN_SEND, RTS_UP, 60, NO_TIME},
        {"unknown, lower half", timed(2, 2), ORDER_POSITION, 40, 0, PLAN_SEND, RTS_DOWN, 40,
         NO_TIME},
        {"on its way", timed(2, 2, 0, 1), ORDER_POSITION, 45, 700 * MS, PLAN_RESTOP, 0, -1,
         900 * MS},
        {"there already", timed(2, 2, 45.2), ORDER_POSITION, 45, 0, PLAN_NOTHING, 0, -1, NO_TIME},
        // A quarter of the travel per train: nearer than 12.57 is not worth one.
        {"behind, near", timed(2, 2, 0, 1), ORDER_POSITION, 45, int64_t(1002755) * 1000, PLAN_SEND,
         RTS_STOP, -1, NO_TIME},
        {"at rest, near", timed(2, 2, 50), ORDER_POSITION, 40, 0, PLAN_NOTHING, 0, -1, NO_TIME},
        {"at rest, far", timed(2, 2, 50), ORDER_POSITION, 10, 0, PLAN_SEND, RTS_DOWN, 10, NO_TIME},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The length of a train sets the smallest movement worth starting: at 2 s of travel
        // 502.755 ms is 25.14 of 100, and half of it 12.57. From 50 a target of 40 is thus left
        // alone, while 10 gets a down.
        order_plan p = plan_order(r.m, r.order, r.position, r.now, TRAIN);
        EXPECT_EQ(p.kind, r.kind);
        EXPECT_EQ(p.command, r.command);
        EXPECT_EQ(p.target, r.target);
        EXPECT_EQ(p.stop_at, r.stop_at);
    }
}

TEST(HubPlanner, WhatFollowsACommandSent)
{
    struct row {
        const char *what;
        shutter_model m;
        int command, target;
        bool auto_stops;
        int64_t end_at, stop_at, auto_stop_at;
        int then_target;
    } rows[] = {
        // Sent at 1 s, its frames over at 1.5 s.
        {"to 50 from 0", timed(2, 2, 0), RTS_UP, 50, false, 3 * S, 2 * S, NO_TIME, -1},
        // At 70 by the first frame: 65 was passed while it waited.
        {"passed during the wait", timed(2, 2, 60, 1, 800 * MS), RTS_UP, 65, false, 1600 * MS,
         1 * S, NO_TIME, -1},
        {"from unknown", timed(2, 2), RTS_UP, 60, false, 3 * S, NO_TIME, NO_TIME, 60},
        {"automatic stops", timed(0, 0), RTS_DOWN, -1, true, NO_TIME, NO_TIME, 16500 * MS, -1},
        {"a stop before them", timed(40, 40, 0), RTS_UP, 30, true, 41 * S, 13 * S, NO_TIME, -1},
        {"a target beyond them", timed(40, 40, 0), RTS_UP, 50, true, 41 * S, NO_TIME, 16500 * MS,
         -1},
        {"pairing", timed(2, 2, 30), RTS_PROG, -1, false, NO_TIME, NO_TIME, NO_TIME, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        shutter_model m = r.m;
        movement_plan p = after_sent(m, r.command, r.target, S, 1500 * MS, r.auto_stops);
        EXPECT_EQ(p.end_at, r.end_at);
        EXPECT_EQ(p.stop_at, r.stop_at);
        EXPECT_EQ(p.auto_stop_at, r.auto_stop_at);
        EXPECT_EQ(p.then_target, r.then_target);
    }
    shutter_model m = timed(2, 2, 0, 1);
    EXPECT_EQ(after_sent(m, RTS_STOP, -1, S, 1500 * MS, false).end_at, NO_TIME);
    EXPECT_DOUBLE_EQ(m.pos, 50); // halted where its first frame found it
    EXPECT_EQ(word(m.state), "stopped");
    EXPECT_EQ(second_stop_at(20 * S), 21 * S);
}

// The "my" key: always its stop frame; at rest the receiver takes the
// shutter to its favourite position, which the model follows only when it
// knows both where the shutter is and where that position is.
TEST(HubPlanner, FavouritePositionKey)
{
    EXPECT_EQ(plan_order(timed(20, 10, 40), ORDER_MY, 0, 0, TRAIN).kind, PLAN_SEND);
    EXPECT_EQ(plan_order(timed(20, 10, 40), ORDER_MY, 0, 0, TRAIN).command, RTS_STOP);
    EXPECT_TRUE(plan_order(timed(20, 10, 40), ORDER_MY, 0, 0, TRAIN).favourite);
    EXPECT_EQ(plan_order(timed(20, 10, 40), ORDER_STOP, 0, 0, TRAIN).kind, PLAN_AT_REST)
        << "a stop at rest stays unsent";

    struct row {
        const char *what;
        shutter_model m;
        int my;
        int64_t settle_at; // NO_TIME: nothing to follow
        double pos_after;  // where the model has the shutter at first, then at settle_at
        const char *state_after;
    } rows[] = {
        {"at rest, up to it", timed(20, 10, 40), 70, 2 * S + 6 * S, 40, "opening"},
        {"at rest, down to it", timed(20, 10, 90), 30, 2 * S + 6 * S, 90, "closing"},
        {"at rest, already there", timed(20, 10, 70), 70, NO_TIME, 70, "stopped"},
        {"moving: it stops", timed(20, 10, 0, 1, 0), 70, NO_TIME, 10, "stopped"},
        {"no favourite position set", timed(20, 10, 40), -1, NO_TIME, -1, "stopped"},
        {"position unknown", timed(20, 10, -1), 70, NO_TIME, -1, "stopped"},
        {"untimed", timed(0, 0, -1), 70, NO_TIME, -1, "stopped"},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.what);
        movement_plan p = after_favourite(r.m, r.my, 2 * S);
        EXPECT_EQ(p.settle_at, r.settle_at);
        EXPECT_DOUBLE_EQ(r.m.position_at(2 * S), r.pos_after);
        EXPECT_EQ(word(r.m.state_at(2 * S + 1)), r.state_after);
        EXPECT_EQ(p.end_at, NO_TIME) << "the end stop is never the favourite position's";
        if (p.settle_at != NO_TIME) {
            EXPECT_EQ(p.settle_to, r.my);
            EXPECT_DOUBLE_EQ(r.m.position_at(p.settle_at), r.my);
        }
    }
}

// The vocabulary's tables: every order has its row, every word and payload
// names one order, and every state's word reads back as that state.
TEST(HubVocabulary, EveryOrderAndStateHasOneWord)
{
    std::set<std::string> words, payloads;
    for (int o = ORDER_UP; o <= ORDER_MY; ++o) {
        const order_row &r = order_row_of(hub_order(o));
        EXPECT_EQ(r.order, o) << "no row for order " << o;
        EXPECT_TRUE(words.insert(r.word).second) << r.word;
        EXPECT_EQ(order_of_word(r.word), &r) << r.word;
        if (r.payload != nullptr) {
            EXPECT_TRUE(payloads.insert(r.payload).second) << r.payload;
            EXPECT_EQ(order_of_payload(r.payload), &r) << r.payload;
        }
    }
    EXPECT_EQ(int(words.size()), HUB_ORDER_COUNT);
    EXPECT_EQ(order_of_word("envol"), nullptr);
    EXPECT_EQ(order_of_payload("open"), nullptr);
    for (shutter_state s : {shutter_state::open, shutter_state::opening, shutter_state::closed,
                            shutter_state::closing, shutter_state::stopped}) {
        shutter_state back = shutter_state::unknown;
        ASSERT_TRUE(state_of_word(state_word(s), back)) << state_word(s);
        EXPECT_EQ(back, s) << state_word(s);
    }
    shutter_state s = shutter_state::open;
    EXPECT_STREQ(state_word(shutter_state::unknown), "");
    EXPECT_FALSE(state_of_word("", s));
    EXPECT_FALSE(state_of_word("Open", s));
    EXPECT_EQ(s, shutter_state::open);
}
