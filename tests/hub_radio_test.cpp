// What the radio heard: the ring's bounds (its size, its rate), the JSON the
// API, the page and MQTT share, and the levels read from rtl_433's lines.
// Times are the arguments the hub's clock would give.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub/hub.h"
#include "hub/radio/ring.h"
#include "hub/texts.h"
#include "rts/rts.h"

using namespace ombrix::rts;
using namespace ombrix::hub;

using json = nlohmann::json;

namespace {

constexpr int64_t MS = 1000000;

radio_frame frame_of(uint32_t id, int counter)
{
    radio_frame f;
    f.id = id;
    f.counter = uint16_t(counter);
    f.command = RTS_UP;
    return f;
}

} // namespace

TEST(HubRadio, RingKeepsExactlyTheLast200)
{
    radio_ring ring;
    std::vector<uint64_t> told;
    ring.watch([&](const radio_frame &f) { told.push_back(f.seq); });
    const int total = int(RADIO_KEPT) + 57;
    for (int i = 1; i <= total; ++i) // 10 a second: within the rate
        ASSERT_TRUE(ring.add(frame_of(0x10000u + uint32_t(i), i), i * 100 * MS)) << i;
    std::vector<radio_frame> kept = ring.frames();
    ASSERT_EQ(kept.size(), RADIO_KEPT);
    for (size_t i = 0; i < kept.size(); ++i) { // newest first
        int want = total - int(i);
        EXPECT_EQ(kept[i].seq, uint64_t(want));
        EXPECT_EQ(kept[i].counter, want);
        EXPECT_EQ(kept[i].id, 0x10000u + uint32_t(want));
        EXPECT_EQ(kept[i].at, want * 100 * MS);
    }
    EXPECT_EQ(told.size(), size_t(total));
    json j = json::parse(ring.json(total * 100 * MS + 2500 * MS));
    ASSERT_EQ(j["trames"].size(), RADIO_KEPT);
    EXPECT_EQ(j["trames"][0]["n"], total);
    EXPECT_EQ(j["trames"][0]["age_ms"], 2500);
    EXPECT_EQ(j["trames"][RADIO_KEPT - 1]["n"], total - int(RADIO_KEPT) + 1);
    EXPECT_EQ(j["ignorees"], 0);
    EXPECT_EQ(j["ecoute"], true);
    EXPECT_FALSE(j.contains("raison"));
}

// Anyone may fill the air: a burst is kept, then RADIO_RATE_PER_S a second,
// the rest counted and told to no one.
TEST(HubRadio, RingBoundsTheRate)
{
    radio_ring ring;
    int told = 0;
    ring.watch([&](const radio_frame &) { ++told; });
    int64_t t = 5000 * MS;
    int kept = 0;
    for (int i = 0; i < 100; ++i)
        kept += ring.add(frame_of(1, i), t);
    EXPECT_EQ(kept, int(RADIO_BURST));
    t += 500 * MS; // half a second: half the rate's frames again
    kept = 0;
    for (int i = 0; i < 100; ++i)
        kept += ring.add(frame_of(1, i), t);
    EXPECT_EQ(kept, int(RADIO_RATE_PER_S / 2));
    EXPECT_EQ(told, int(RADIO_BURST + RADIO_RATE_PER_S / 2));
    json j = json::parse(ring.json(t));
    EXPECT_EQ(j["ignorees"], 200 - told);
    EXPECT_EQ(j["trames"].size(), size_t(told));
    EXPECT_EQ(j["trames"][0]["n"], told); // numbered as kept: no gap to explain
}

TEST(HubRadio, FramesSayWhoSentThem)
{
    radio_frame f = frame_of(0x563412, 4242); // address 0x123456, bytes reversed
    f.command = RTS_PROG;
    f.repeat = true;
    f.rssi = -123;
    f.noise = -250;
    f.at = 3000 * MS;
    json j = json::parse(radio_frame_json(f, 3250 * MS));
    EXPECT_EQ(j["adresse"], "0x123456");
    EXPECT_EQ(j["id"], 0x563412);
    EXPECT_EQ(j["commande"], "prog");
    EXPECT_EQ(j["code"], 4242);
    EXPECT_EQ(j["repetition"], true);
    EXPECT_EQ(j["niveau_db"], -12.3);
    EXPECT_EQ(j["bruit_db"], -25.0);
    EXPECT_FALSE(j.contains("snr_db")); // rtl_433 gave none
    EXPECT_EQ(j["instant_ms"], 3000);
    EXPECT_EQ(j["age_ms"], 250);
    EXPECT_EQ(j["source"], "inconnu");
    // Each key by the word the page and MQTT know: the remote's stop is my.
    for (auto [command, word] :
         {std::pair{RTS_UP, "up"}, {RTS_DOWN, "down"}, {RTS_STOP, "my"}, {RTS_PROG, "prog"}}) {
        f.command = command;
        EXPECT_EQ(json::parse(radio_frame_json(f, 3250 * MS))["commande"], word) << word;
    }
    EXPECT_EQ(j["qui"], HUB_RADIO_WHO_UNKNOWN);
    EXPECT_EQ(j["volets"], json::array());

    // A name over the bound is cut on a character, never inside one.
    std::string accents;
    for (int i = 0; i < 40; ++i)
        accents += "é";
    struct row {
        radio_source source;
        std::vector<std::pair<int, std::string>> shutters;
        const char *who;
        json numbers;
    } rows[] = {
        {RADIO_OWN, {{2, "Salon"}}, "ce hub : volet 2 « Salon »", {2}},
        {RADIO_REMOTE,
         {{1, "Cuisine"}, {4, "Bureau"}},
         "télécommande du volet 1 « Cuisine » et de 1 autre(s)",
         {1, 4}},
        {RADIO_REMOTE,
         {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}},
         "télécommande du volet 1 « a » et d'au moins 4 autres",
         {1, 2, 3, 4}},
        {RADIO_OWN, {{7, accents}}, nullptr, {7}},
        {RADIO_OWN, {{8, "x" + accents}}, nullptr, {8}},
    };
    for (const row &r : rows) {
        radio_frame g = frame_of(1, 1);
        g.who.source = r.source;
        for (const auto &[n, name] : r.shutters)
            g.who.add(n, name);
        json k = json::parse(radio_frame_json(g, 0));
        SCOPED_TRACE(k.dump());
        EXPECT_EQ(k["volets"], r.numbers);
        EXPECT_EQ(k["source"], r.source == RADIO_OWN ? "volet" : "telecommande");
        std::string name = g.who.name.data();
        EXPECT_LE(name.size(), RADIO_NAME_MAX);
        if (r.who != nullptr) {
            EXPECT_EQ(k["qui"], r.who);
            continue;
        }
        // Whole characters, as many as fit.
        size_t lead = r.shutters[0].second[0] == 'x' ? 1 : 0;
        EXPECT_EQ(name.size(), lead + (RADIO_NAME_MAX - lead) / 2 * 2);
        EXPECT_EQ(r.shutters[0].second.compare(0, name.size(), name), 0);
    }
}

TEST(HubRadio, ListenerStatusIsTheAnswersReason)
{
    radio_ring ring;
    ring.set_status(HUB_RADIO_NONE);
    json j = json::parse(ring.json(0));
    EXPECT_EQ(j["ecoute"], false);
    EXPECT_EQ(j["raison"], HUB_RADIO_NONE);
    EXPECT_EQ(j["trames"], json::array());
    ring.set_status("");
    EXPECT_EQ(json::parse(ring.json(0))["ecoute"], true);
}

// rtl_433 -M level's fields: tenths of a dB, anything odd left out.
TEST(HubRadio, Rtl433LevelsAndRepeats)
{
    auto line = [](const std::string &rest) {
        return "{\"model\" : \"Somfy-RTS\", \"id\" : 5649426, \"control\" : \"Up (2)\", "
               "\"counter\" : 42" +
               rest + "}";
    };
    constexpr int16_t NO = INT16_MIN;
    struct row {
        std::string rest;
        bool repeat;
        int16_t rssi, snr, noise;
    } rows[] = {
        {"", false, NO, NO, NO},
        {", \"retransmission\" : 0, \"rssi\" : -0.118, \"snr\" : 24.5, \"noise\" : -24.6", false,
         -1, 245, -246},
        {", \"retransmission\" : 1, \"rssi\" : -12.34", true, -123, NO, NO},
        {", \"rssi\" : \"-3\", \"snr\" : null, \"noise\" : [1]", false, NO, NO, NO},
        {", \"rssi\" : 1e300, \"snr\" : -199.96, \"noise\" : 200.06", false, NO, -2000, NO},
        {", \"retransmission\" : \"oui\"", false, NO, NO, NO},
    };
    for (const row &r : rows) {
        rtl_press p;
        ASSERT_TRUE(parse_rtl433_line(line(r.rest), p)) << r.rest;
        EXPECT_EQ(p.repeat, r.repeat) << r.rest;
        EXPECT_EQ(p.rssi, r.rssi) << r.rest;
        EXPECT_EQ(p.snr, r.snr) << r.rest;
        EXPECT_EQ(p.noise, r.noise) << r.rest;
    }
}
