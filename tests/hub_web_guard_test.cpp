// The bounds of ombrix-hub's web server under attack, on a running web-only
// hub with a token: slow bodies, requests that never end, floods from one
// address and from many. Clients take addresses of their own in 127/8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "broker.h"
#include "harness.h"
#include "hub/web/parts.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::hub;

using namespace std::chrono_literals;

namespace {

const std::string TOKEN = "Hq7-jeton-de-la-garde-x31";

bool send_text(int s, const std::string &text)
{
    return send(s, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// What the socket gives until the peer closes, a whole head is in when
// head_only, or limit has passed; closed tells which.
std::string read_reply(int s, std::chrono::milliseconds limit, bool head_only = false,
                       bool *closed = nullptr)
{
    return read_until(
        s,
        [&](const std::string &text) {
            return head_only && text.find("\r\n\r\n") != std::string::npos;
        },
        limit, closed);
}

int status_of(const std::string &reply)
{
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// A web-only hub with a token; shutters 1 and 3 by radio.
struct guarded_hub {
    install inst;
    int port = free_loopback_port();
    pid_t pid = -1;

    guarded_hub()
    {
        inst.shutter(1, settings(0x123456, TYPE_SOMFY), "7");
        inst.shutter(3, settings(0x654321, TYPE_SOMFY), "20");
        write_file_text(inst.root + "/jeton", TOKEN + "\n");
        chmod((inst.root + "/jeton").c_str(), 0600);
        write_file_text(inst.root + "/hub.toml",
                        "config = \"" + inst.dir + "\"\nstate_file = \"" + inst.root +
                            "/state.json\"\n[http]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                            "\"\ntoken_file = \"" + inst.root + "/jeton\"\n");
        pid = spawn_logged({OMBRIX_HUB_BIN, "--conf", inst.root + "/hub.toml"},
                           inst.root + "/hub.log", program_env({}, inst.root), true);
        wait_until([&] { return loopback_port_open(port); });
    }
    // Whatever it met, the hub stops cleanly (and, built with sanitizers,
    // without a report).
    ~guarded_hub() { EXPECT_EQ(stop_process(pid), 0) << log(); }
    std::string head(const std::string &method, const std::string &path, bool with_token) const
    {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\n" + (with_token ? "Authorization: Bearer " + TOKEN + "\r\n" : "");
    }
    // One whole request from 127.0.0.from; the status of its answer, 0 for
    // none within limit.
    int call(uint32_t from, const std::string &method, const std::string &path, bool with_token,
             std::chrono::milliseconds limit = 5000ms) const
    {
        int s = connect_from(from, port);
        if (s < 0 || !send_text(s, head(method, path, with_token) + "Connection: close\r\n\r\n")) {
            if (s >= 0)
                close(s);
            return 0;
        }
        int status = status_of(read_reply(s, limit, true));
        close(s);
        return status;
    }
    int counter(int n) const { return std::atoi(inst.read(std::to_string(n) + "_RLC").c_str()); }
    std::string log() const { return read_file_text(inst.root + "/hub.log"); }
};

// Requests from `from` until one is refused for its rate, then `more`.
void flood(const guarded_hub &hub, uint32_t from, int more)
{
    int i = 0;
    while (i < 1000 && hub.call(from, "GET", "/api/volets", false) != 429)
        ++i;
    ASSERT_LT(i, 1000) << "jamais limité";
    for (int k = 0; k < more; ++k)
        ASSERT_EQ(hub.call(from, "GET", "/api/volets", false), 429);
}

} // namespace

// The routes' paths, level by level: a number the API does not take is
// -1 (the route answers 404 itself), a word no order has is no route.
TEST(WebRoutes, PathsMatchTheirPatternLevelByLevel)
{
    struct row {
        const char *pattern, *path;
        bool match;
        int n;
        const char *group, *order;
    } rows[] = {
        {"/api/volets", "/api/volets", true, -1, "", nullptr},
        {"/api/volets", "/api/volets/", false, -1, "", nullptr},
        {"/api/volets", "/api/volet", false, -1, "", nullptr},
        {"/api/volets", "/api", false, -1, "", nullptr},
        {"/api/volets/{n}/{ordre}", "/api/volets/12/up", true, 12, "", "up"},
        {"/api/volets/{n}/{ordre}", "/api/volets/2147483647/my", true, INT32_MAX, "", "my"},
        {"/api/volets/{n}/{ordre}", "/api/volets/2147483648/up", true, -1, "", "up"},
        {"/api/volets/{n}/{ordre}", "/api/volets/un/up", true, -1, "", "up"},
        {"/api/volets/{n}/{ordre}", "/api/volets//up", true, -1, "", "up"},
        {"/api/volets/{n}/{ordre}", "/api/volets/1/envol", false, -1, "", nullptr},
        {"/api/volets/{n}/{ordre}", "/api/volets/1/up/", false, -1, "", nullptr},
        {"/api/volets/{n}/{ordre}", "/api/volets/1", false, -1, "", nullptr},
        {"/api/groupes/{groupe}/{ordre_groupe}", "/api/groupes/etage/stop", true, -1, "etage",
         "stop"},
        {"/api/groupes/{groupe}/{ordre_groupe}", "/api/groupes/etage/position", true, -1, "etage",
         "position"},
        {"/api/groupes/{groupe}/{ordre_groupe}", "/api/groupes/etage/my", false, -1, "", nullptr},
        {"/api/groupes/{groupe}/{ordre_groupe}", "/api/groupes/etage/prog", false, -1, "", nullptr},
    };
    for (const row &r : rows) {
        web_path_args a;
        ASSERT_EQ(web_match_path(r.pattern, r.path, a), r.match) << r.pattern << " " << r.path;
        if (!r.match)
            continue;
        EXPECT_EQ(a.n, r.n) << r.path;
        EXPECT_EQ(a.group, r.group) << r.path;
        EXPECT_STREQ(a.order != nullptr ? a.order->word : nullptr, r.order) << r.path;
    }
}

TEST(WebGuard, TheJournalGivesThePageAddress)
{
    guarded_hub hub;
    const std::string line = "page web : http://127.0.0.1:" + std::to_string(hub.port) + "/";
    EXPECT_TRUE(wait_until([&] { return hub.log().find(line) != std::string::npos; })) << hub.log();
}

// Bodies a byte every two seconds, without the token: each is refused on its
// head, and the owner's orders go through while they trickle on.
TEST(WebGuard, SlowBodiesWithoutTheTokenHoldNothing)
{
    guarded_hub hub;
    constexpr int ATTACKERS = 200;
    std::vector<int> slow;
    for (int i = 0; i < ATTACKERS; ++i) {
        int s = connect_from(uint32_t(2 + i), hub.port);
        ASSERT_GE(s, 0) << i;
        ASSERT_TRUE(
            send_text(s, hub.head("POST", "/api/volets/1/position", false) +
                             "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"));
        slow.push_back(s);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int round = 0; round < 30 && !done; ++round) {
            for (int s : slow)
                send(s, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int t = 0; t < 20 && !done; ++t)
                std::this_thread::sleep_for(100ms);
        }
    });
    for (int i = 0; i < 10; ++i) {
        const std::string order = i % 2 == 0 ? "down" : "up";
        EXPECT_EQ(hub.call(1, "POST",
                           "/api/volets/" + std::to_string(1 + 2 * (i / 5)) + "/" + order, true),
                  202)
            << i;
    }
    int refused = 0;
    for (int s : slow)
        refused += status_of(read_reply(s, 5000ms, true)) == 401;
    done = true;
    trickle.join();
    for (int s : slow)
        close(s);
    EXPECT_EQ(refused, ATTACKERS);
    EXPECT_TRUE(wait_until([&] { return hub.counter(1) == 12 && hub.counter(3) == 25; }))
        << hub.log();
}

// With the token, a head or a body that never ends is cut at one deadline
// for the whole request, however often its bytes come.
TEST(WebGuard, AWholeRequestHasOneDeadline)
{
    guarded_hub hub;
    const std::string body_head = hub.head("POST", "/api/volets/1/position", true) +
                                  "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n";
    const std::string head_start = hub.head("POST", "/api/volets/1/up", true) + "X-Lent: ";
    struct row {
        const char *what;
        std::string first; // sent at once, then a byte a second
    } rows[] = {{"corps", body_head + "{\"position\": "}, {"en-tête", head_start}};
    std::vector<int> socks;
    for (const row &r : rows) {
        socks.push_back(connect_from(1, hub.port));
        ASSERT_GE(socks.back(), 0);
        ASSERT_TRUE(send_text(socks.back(), r.first));
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<bool> closed(socks.size(), false);
    std::vector<std::string> got(socks.size());
    while (std::chrono::steady_clock::now() - start < 3 * WEB_REQUEST_S * 1s) {
        bool all = true;
        for (size_t i = 0; i < socks.size(); ++i) {
            if (closed[i])
                continue;
            bool end = false;
            got[i] += read_reply(socks[i], 1000ms, false, &end);
            closed[i] = end || !send_text(socks[i], "1");
            all = all && closed[i];
        }
        if (all)
            break;
    }
    auto took = std::chrono::steady_clock::now() - start;
    for (size_t i = 0; i < socks.size(); ++i) {
        close(socks[i]);
        EXPECT_TRUE(closed[i]) << rows[i].what;
        EXPECT_EQ(got[i].find("202"), std::string::npos) << rows[i].what << ": " << got[i];
    }
    EXPECT_GE(took, (WEB_REQUEST_S - 1) * 1s); // the deadline, not a silence
    EXPECT_EQ(hub.counter(1), 7);
}

// A flood without the token from the owner's own address: refused, while the
// owner's orders all go through.
TEST(WebGuard, TheTokenIsNeverLimitedByOthersTraffic)
{
    guarded_hub hub;
    flood(hub, 1, 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(hub.call(1, "GET", "/api/volets", false), 429) << i;
        const std::string order = i % 2 == 0 ? "down" : "up";
        EXPECT_EQ(hub.call(1, "POST",
                           "/api/volets/" + std::to_string(1 + 2 * (i / 5)) + "/" + order, true),
                  202)
            << i;
    }
    EXPECT_EQ(hub.call(1, "GET", "/api/volets", true), 200);
}

// More addresses than the table holds, one request each, do not make it
// forget the one that flooded.
TEST(WebGuard, RotatingAddressesKeepTheWorstOffenderLimited)
{
    guarded_hub hub;
    flood(hub, 1, int(WEB_RATE_DEBT));
    constexpr int SOURCES = int(WEB_RATE_ADDRESSES) + 200, THREADS = 4;
    std::atomic<int> answered{0}, limited{0};
    std::vector<std::thread> rotate;
    for (int t = 0; t < THREADS; ++t)
        rotate.emplace_back([&, t] {
            for (int i = t; i < SOURCES; i += THREADS) {
                int status = hub.call(uint32_t(0x100 + i), "GET", "/api/volets", false);
                answered += status == 401;
                limited += status == 429;
            }
        });
    for (std::thread &t : rotate)
        t.join();
    EXPECT_EQ(answered.load(), SOURCES);
    EXPECT_EQ(limited.load(), 0);
    EXPECT_EQ(hub.call(1, "GET", "/api/volets", false), 429) << hub.log();
}

// The table alone, on a clock that stands still: bounded, and what it
// forgets first is what spent least.
TEST(WebRateTable, StaysBoundedAndForgetsTheLeastSpentFirst)
{
    web_rate_table table;
    const auto now = web_clock::now();
    int allowed = 0;
    for (int i = 0; i < 2 * int(WEB_RATE_BURST); ++i)
        allowed += table.allow("worst", now);
    EXPECT_EQ(allowed, int(WEB_RATE_BURST));
    for (int i = 0; i < 5 * int(WEB_RATE_ADDRESSES); ++i) {
        EXPECT_TRUE(table.allow("a" + std::to_string(i), now)) << i;
        ASSERT_LE(table.size(), WEB_RATE_ADDRESSES);
    }
    EXPECT_FALSE(table.allow("worst", now));
    // A debt is paid back at the rate: still refused just before it is.
    const double debt_s = (WEB_RATE_BURST + 2) / WEB_RATE_PER_S; // 151 owed, then a token
    const auto later = now + std::chrono::duration_cast<web_clock::duration>(
                                 std::chrono::duration<double>(debt_s * 0.95));
    EXPECT_FALSE(table.allow("worst", later));
}

// 50 addresses of 80 connections each that never finish their head, each
// cut one opened again at once: the owner's orders are served while more
// connections than the table holds stay open and unanswered. Before, each
// waited for the attack's slots to reach their deadline (50 s); now it waits
// behind the attack's connections in the kernel's queue only (milliseconds,
// a second on 2 busy cores).
TEST(WebGuard, TheOwnerIsServedWhileTheTableIsFull)
{
    constexpr int ADDRESSES = 50, EACH = 80;
    if (!raise_file_limit(2 * ADDRESSES * EACH))
        GTEST_SKIP() << "trop peu de descripteurs permis";
    guarded_hub hub;
    slow_flood attack(hub.port, ADDRESSES, EACH,
                      hub.head("GET", "/api/volets", false) + "X-Lent: ");
    ASSERT_EQ(attack.opened(), size_t(ADDRESSES * EACH));
    // The attack's connections the server holds while each order is served
    // (a deadline's sweep can cut them all at once, until they come back).
    int held_least = ADDRESSES * EACH;
    for (int i = 0; i < 10; ++i) {
        attack.most_held();
        const std::string order = i % 2 == 0 ? "down" : "up";
        const std::string path = "/api/volets/" + std::to_string(1 + 2 * (i / 5)) + "/" + order;
        // A connection is the owner's once its request has been read: until
        // then it is one more without the token, and the attack's new ones
        // may reach it first (under load the server can take a few hundred
        // before it reads this one). Cut that early, it was never served, so
        // it is sent again; the counters below show no order ran twice.
        const auto until = std::chrono::steady_clock::now() + 30s;
        int status = 0, tries = 0;
        while (status == 0 && std::chrono::steady_clock::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            status = hub.call(1, "POST", path, true, std::max(left, 1ms));
            ++tries;
        }
        EXPECT_EQ(status, 202) << i << ", " << tries << " connection(s)";
        held_least = std::min(held_least, attack.most_held());
    }
    EXPECT_GE(held_least, int(WEB_CONNECTIONS - WEB_SPARE) - 1); // all but the owner's
    EXPECT_GT(attack.reopened(), 0) << "the attack was never cut";
    EXPECT_TRUE(wait_until([&] { return hub.counter(1) == 12 && hub.counter(3) == 25; }))
        << hub.log();
}

// The connection table alone, on sockets of this process: once all but the
// spare slots are taken, each new connection cuts the oldest that did not
// show the token; an answered event stream and the owner's stay.
TEST(WebDeadlines, AFullTableCutsTheOldestWithoutTheToken)
{
    constexpr size_t FULL = WEB_CONNECTIONS - WEB_SPARE;
    web_deadlines table;
    std::vector<char> ids(FULL + 2); // their addresses stand for the library's connections
    auto id = [&](size_t i) { return reinterpret_cast<MHD_Connection *>(&ids[i]); };
    std::vector<std::array<int, 2>> pairs(FULL + 2);
    const auto t0 = web_clock::now();
    for (size_t i = 0; i < FULL + 2; ++i)
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[i].data()), 0) << i;
    for (size_t i = 0; i < FULL; ++i) {
        table.opened(id(i), pairs[i][0], t0 + std::chrono::milliseconds(i));
        if (i == 0)
            table.owner(id(i));
        if (i == 1)
            table.exempt(id(i));
    }
    for (size_t i = 0; i < FULL; ++i)
        ASSERT_FALSE(peer_ended(pairs[i][1])) << i << ": cut before the table was full";
    table.opened(id(FULL), pairs[FULL][0], t0 + std::chrono::milliseconds(FULL));
    for (size_t i = 0; i < FULL + 1; ++i)
        EXPECT_EQ(peer_ended(pairs[i][1]), i == 2) << i;
    // The cut one is still the library's until it closes it: another new one
    // cuts the next, and a closed one leaves room without a cut.
    table.opened(id(FULL + 1), pairs[FULL + 1][0], t0 + std::chrono::milliseconds(FULL + 1));
    EXPECT_TRUE(peer_ended(pairs[3][1]));
    table.closed(id(2));
    table.closed(id(3));
    table.closed(id(4));
    table.opened(id(4), pairs[4][0], t0 + std::chrono::milliseconds(FULL + 2));
    for (size_t i = 5; i < FULL + 2; ++i)
        EXPECT_FALSE(peer_ended(pairs[i][1])) << i;
    // Past the deadline of a whole request, all but the stream are cut, the
    // owner's too: the token buys a slot, not time.
    table.cut_overdue(t0 + std::chrono::seconds(WEB_REQUEST_S) +
                      std::chrono::milliseconds(FULL + 1));
    EXPECT_TRUE(peer_ended(pairs[0][1]));
    EXPECT_FALSE(peer_ended(pairs[1][1]));
    EXPECT_TRUE(peer_ended(pairs[FULL][1]));
    EXPECT_FALSE(peer_ended(pairs[4][1])) << "opened last, within its deadline";
    for (auto &p : pairs) {
        close(p[0]);
        close(p[1]);
    }
}
