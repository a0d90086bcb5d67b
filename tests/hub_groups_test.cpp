// Groups: the state a group shows from its members', and an order carried
// out member by member with each kind's rules.
#include <gtest/gtest.h>

#include <map>

#include "hub/model/groups.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::hub;

namespace {

// A state as its word, "" unknown.
shutter_state state_of(const char *word)
{
    shutter_state s = shutter_state::unknown;
    state_of_word(word, s);
    return s;
}

hub_shutter member(int n, const char *state, int position, int type = TYPE_SOMFY,
                   bool positionable = true)
{
    return {n, "volet " + std::to_string(n), type, state_of(state), position, positionable};
}

// Without travel times: only its state is known.
hub_shutter untimed(int n, const char *state, int type = TYPE_SOMFY_STOP)
{
    return member(n, state, -1, type, false);
}

TEST(Groups, ToldPositionOfEachKind)
{
    EXPECT_EQ(told_position(member(1, "stopped", 40)), 40);
    EXPECT_EQ(told_position(member(1, "open", -1)), -1) << "travel times, place unknown";
    for (int type : {TYPE_SOMFY_STOP, TYPE_BUBENDORFF}) {
        EXPECT_EQ(told_position(untimed(1, "closed", type)), 0);
        EXPECT_EQ(told_position(untimed(1, "open", type)), 100);
        EXPECT_EQ(told_position(untimed(1, "stopped", type)), -1);
        EXPECT_EQ(told_position(untimed(1, "", type)), -1);
    }
}

TEST(Groups, ViewFollowsTheMembers)
{
    struct row {
        const char *what;
        std::vector<hub_shutter> members;
        std::string state;
        int position;
    };
    const hub_group g{"etage", "Étage", {1, 2, 3}};
    const std::vector<row> rows = {
        {"all closed",
         {member(1, "closed", 0), member(2, "closed", 0), untimed(3, "closed")},
         "closed",
         0},
        {"one open",
         {member(1, "closed", 0), member(2, "open", 100), member(3, "closed", 0)},
         "open",
         33},
        {"stopped counts as open", {member(1, "stopped", 40), member(2, "closed", 0)}, "open", 20},
        {"one opening", {member(1, "closed", 0), member(2, "opening", 10)}, "opening", 5},
        {"both ways: the first in the group's order",
         {member(1, "open", 100), member(2, "closing", 60), member(3, "opening", 20)},
         "closing",
         60},
        {"no position known", {member(1, "open", -1), member(2, "closed", -1)}, "open", -1},
        {"one position unknown: none",
         {member(1, "closed", 0), member(2, "stopped", -1), member(3, "open", 100)},
         "open",
         -1},
        {"untimed members at their end stops",
         {member(1, "closed", 0), untimed(2, "open"), untimed(3, "open", TYPE_BUBENDORFF)},
         "open",
         67},
        {"an untimed member stopped on the way: no position",
         {member(1, "closed", 0), untimed(2, "stopped")},
         "open",
         -1},
        {"unknown state: the group's too", {member(1, "", -1), member(2, "closed", 0)}, "", -1},
        {"every state unknown (a first start)", {member(1, "", -1), untimed(2, "")}, "", -1},
        {"open, never at 0 %",
         {member(1, "stopped", 1), member(2, "closed", 0), member(3, "closed", 0)},
         "open",
         1},
        {"not all open, never at 100 %",
         {member(1, "stopped", 99), member(2, "open", 100), member(3, "open", 100)},
         "open",
         99},
        {"members outside the group ignored",
         {member(1, "closed", 0), member(9, "opening", 50)},
         "closed",
         0},
        {"no member in config/", {member(9, "open", 100)}, "", -1},
    };
    for (const row &r : rows) {
        std::map<int, hub_shutter> by_number;
        for (const hub_shutter &s : r.members)
            by_number.emplace(s.n, s);
        // The snapshot as the web reads it, the shutters by number as the link holds them.
        for (const group_view &v : {view_of(g, r.members), view_of(g, by_number)}) {
            EXPECT_EQ(state_word(v.state), r.state) << r.what;
            EXPECT_EQ(v.position, r.position) << r.what;
        }
    }
}

TEST(Groups, IdsAreLettersDigitsAndUnderscores)
{
    for (const char *ok : {"a", "etage_1", "RDC", "0"})
        EXPECT_TRUE(group_id_valid(ok)) << ok;
    for (const char *bad : {"", "é", "a/b", "a b", "a+", "#", "x-y"})
        EXPECT_FALSE(group_id_valid(bad)) << bad;
    // 32 characters is the longest id taken, and 33 the first refused.
    EXPECT_TRUE(group_id_valid(std::string(32, 'a')));
    EXPECT_FALSE(group_id_valid(std::string(33, 'a')));
}

// The hub's port as the group sees it: the shutters it knows, the orders
// it was given, and a refusal for some numbers.
struct recording_port final : hub_port {
    std::vector<hub_shutter> shutters;
    std::map<int, int> refuse; // number -> status
    std::vector<std::pair<int, hub_order>> orders;
    std::vector<hub_shutter> snapshot() const override { return shutters; }
    hub_result submit(int n, hub_order order, int) override
    {
        orders.emplace_back(n, order);
        auto r = refuse.find(n);
        if (r == refuse.end())
            return {};
        return {r->second, "refusé " + std::to_string(n)};
    }
    void watch(std::function<void(const hub_shutter &)>) override {}
    std::string device_key(int) const override { return ""; }
    void radio_press(uint32_t, int, int) override {}
};

TEST(Groups, OrderGoesToEveryMemberInTurnWithItsKindsRules)
{
    recording_port port;
    port.shutters = {member(1, "open", 100), member(2, "open", -1, TYPE_BUBENDORFF, false),
                     member(3, "open", -1, TYPE_SOMFY, false), member(4, "open", 100)};
    const hub_group g{"tout", "Tout", {4, 2, 3, 1}};
    using orders = std::vector<std::pair<int, hub_order>>;

    auto down = submit_group(port, g, ORDER_DOWN, 0);
    EXPECT_EQ(port.orders,
              (orders{{4, ORDER_DOWN}, {2, ORDER_DOWN}, {3, ORDER_DOWN}, {1, ORDER_DOWN}}));
    EXPECT_TRUE(group_result(down).ok());

    port.orders.clear();
    auto stop = submit_group(port, g, ORDER_STOP, 0);
    EXPECT_EQ(port.orders, (orders{{4, ORDER_STOP}, {3, ORDER_STOP}, {1, ORDER_STOP}}))
        << "the wired member has no stop";
    EXPECT_TRUE(stop[1].skipped);

    port.orders.clear();
    submit_group(port, g, ORDER_POSITION, 40);
    EXPECT_EQ(port.orders, (orders{{4, ORDER_POSITION}, {1, ORDER_POSITION}}))
        << "only members with travel times take a position";
}

TEST(Groups, AFailedMemberDoesNotStopTheOthers)
{
    recording_port port;
    port.shutters = {member(1, "open", 100), member(2, "open", 100), member(3, "open", 100)};
    port.refuse = {{1, 429}, {2, 409}};
    const hub_group g{"g", "G", {1, 2, 3}};
    auto out = submit_group(port, g, ORDER_UP, 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[2].result.ok()) << "the last member still got its order";
    EXPECT_TRUE(group_result(out).ok());

    port.refuse[3] = 404;
    out = submit_group(port, g, ORDER_UP, 0);
    hub_result r = group_result(out);
    EXPECT_EQ(r.code, 429) << "every member refused: the first refusal";
    EXPECT_EQ(r.why, "refusé 1");
}

} // namespace
