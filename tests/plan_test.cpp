// The next movement of a shutter, as the hub shows it, against the plan
// ombrix-auto prints for the same days and place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iomanip>
#include <regex>
#include <sstream>

#include "base/base.h"
#include "harness.h"
#include "plan/plan.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::plan;

namespace {

// "YYYY-MM-DD HH:MM:SS", local; isdst says which of a repeated hour.
time_t local_seconds(const std::string &text, int isdst = -1)
{
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    tm.tm_isdst = isdst;
    return mktime(&tm);
}

volet_settings settings_of(const std::string &line)
{
    volet_settings s;
    EXPECT_TRUE(parse_settings(line, s)) << line;
    return s;
}

// The movements of ombrix-auto's tables, at their instants.
std::vector<next_move> auto_table_moves(const std::string &table)
{
    std::vector<next_move> out;
    const std::regex title(R"(^Plan du (\d{4}-\d\d-\d\d),)");
    const std::regex row(
        R"(^1 +\S+ +(montée|descente) +(\d\d):(\d\d)( \((lendemain|veille)\))? +(.+)$)");
    std::istringstream in(table);
    auto_date day;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, title)) {
            EXPECT_TRUE(parse_date(m[1].str(), day));
        } else if (std::regex_match(line, m, row)) {
            auto_date d = m[5] == "lendemain" ? add_days(day, 1)
                          : m[5] == "veille"  ? add_days(day, -1)
                                              : day;
            uint32_t minutes = uint32_t(std::stoi(m[2]) * 60 + std::stoi(m[3]));
            out.push_back(
                {local_wall_time(d, minutes), m[1] == "montée" ? MOVE_UP : MOVE_DOWN, m[6].str()});
        }
    }
    return out;
}

struct next_case {
    const char *tz;
    double lat, lon;
    const char *settings;
    const char *at;     // local
    int isdst;          // of at, on the night the clocks go back
    const char *expect; // "up 06:17" of format_hm, or "" for none
};

} // namespace

// For each case, ombrix-auto prints the plans of the day of t and the days
// after, through the horizon; the first movement after t in them is the one
// next_movement gives.
TEST(plan_next, equals_the_first_movement_after_t_of_ombrix_auto_tables)
{
    const char *sun = "cuisine 291 0 0 1 0 30 15 450 990";
    const char *fixed = "salon 292 0 0 1 1 0 0 150 1260"; // 02:30 and 21:00
    const next_case cases[] = {
        // clang-format off
        {"Europe/Paris", 48.8566, 2.3522, sun, "2026-06-21 03:00:00", -1, "up 06:17"},
        {"Europe/Paris", 48.8566, 2.3522, sun, "2026-06-21 06:17:00", -1, "down 22:13"}, // strictly after
        {"Europe/Paris", 48.8566, 2.3522, sun, "2026-06-21 23:00:00", -1, "up 06:17"},
        {"Europe/Paris", 48.8566, 2.3522, "salon 292 0 0 2 0 -20 -5 0 0", "2026-12-21 17:00:00", -1, "down 16:52"},
        {"Europe/Paris", 48.8566, 2.3522, "salon 292 0 0 3 0 -20 -5 0 0", "2026-12-21 17:00:00", -1, "up 08:22"},
        {"Europe/Paris", 48.8566, 2.3522, "salon 292 0 0 0 0 0 0 0 0", "2026-12-21 17:00:00", -1, ""},
        {"Europe/Paris", 48.8566, 2.3522, "salon 292 0 0 1 0 2000 0 0 0", "2026-12-21 17:00:00", -1, "down 16:57"},
        // The clocks go forward: 02:30 does not exist; mktime takes it an hour on.
        {"Europe/Paris", 48.8566, 2.3522, fixed, "2026-03-29 00:00:00", -1, "up 03:30"},
        {"Europe/Paris", 48.8566, 2.3522, sun, "2026-03-29 00:00:00", -1, "up 08:05"},
        // The clocks go back: 02:30 comes twice, the first one counts.
        {"Europe/Paris", 48.8566, 2.3522, fixed, "2026-10-25 02:00:00", 1, "up 02:30"},
        {"Europe/Paris", 48.8566, 2.3522, fixed, "2026-10-25 02:10:00", 0, "down 21:00"},
        {"America/New_York", 40.7128, -74.006, sun, "2026-11-01 01:30:00", 0, "up 06:56"},
        // Polar edges: an evening's setting past midnight, a day that has a
        // rising and no setting, then the midnight sun: nothing more.
        {"Europe/Oslo", 69.6492, 18.9553, sun, "2026-05-18 00:30:00", -1, "down 00:43"},
        {"Europe/Oslo", 69.6492, 18.9553, sun, "2026-05-18 01:00:00", -1, "up 01:22"},
        {"Europe/Oslo", 69.6492, 18.9553, sun, "2026-05-18 02:00:00", -1, ""},
        {"Europe/Oslo", 69.6492, 18.9553, sun, "2026-12-21 12:00:00", -1, ""},
        {"Europe/Oslo", 69.6492, 18.9553, fixed, "2026-12-21 12:00:00", -1, "down 21:00"},
        // clang-format on
    };
    for (const next_case &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.at + " " + c.settings);
        zone z(c.tz);
        time_t t = local_seconds(c.at, c.isdst);
        auto_date today = local_date(t);

        install inst;
        inst.shutter(1, c.settings, "7");
        run_result r =
            run_program(OMBRIX_AUTO_BIN,
                        {"--config", inst.dir, "--date", format_date(add_days(today, -1)), "--days",
                         std::to_string(NEXT_HORIZON_DAYS + 3), "--lat", strf("%.4f", c.lat),
                         "--lon", strf("%.4f", c.lon)},
                        "", {std::string("TZ=") + c.tz});
        ASSERT_EQ(r.status, 0) << r.err;
        std::optional<next_move> expected;
        time_t last_start, horizon;
        ASSERT_TRUE(local_day_bounds(add_days(today, NEXT_HORIZON_DAYS), last_start, horizon));
        for (const next_move &m : auto_table_moves(r.out))
            if (m.at > t && m.at < horizon && (!expected || m.at < expected->at))
                expected = m;

        std::optional<next_move> got = next_movement(settings_of(c.settings), t, {c.lat, c.lon});
        ASSERT_EQ(got.has_value(), expected.has_value()) << r.out;
        if (got) {
            EXPECT_EQ(got->at, expected->at) << r.out;
            EXPECT_EQ(got->action, expected->action);
            EXPECT_EQ(got->rule, expected->rule);
            EXPECT_EQ(std::string(move_word(got->action)) + " " + format_hm(got->at), c.expect);
        } else {
            EXPECT_STREQ(c.expect, "");
        }
    }
}

TEST(plan_next, json_and_line_as_the_hub_publishes_and_shows_them)
{
    zone z("Europe/Paris");
    auto next = [](const char *settings, const char *at, int isdst = -1) {
        return next_movement(settings_of(settings), local_seconds(at, isdst), {48.8566, 2.3522});
    };
    std::optional<next_move> m = next("cuisine 291 0 0 1 0 30 15 450 990", "2026-06-21 03:00:00");
    ASSERT_TRUE(m);
    EXPECT_EQ(
        format_next_json(*m),
        R"({"at": "2026-06-21T06:17:00+02:00", "move": "up", "rule": "lever du soleil +30 min"})");
    time_t now = local_seconds("2026-06-21 03:00:00");
    EXPECT_EQ(format_next_line(*m, now), "Prochain : montée à 06:17, lever du soleil +30 min");
    EXPECT_EQ(format_next_line(*m, now - 86400),
              "Prochain : montée demain à 06:17, lever du soleil +30 min");
    EXPECT_EQ(format_next_line(*m, now - 3 * 86400),
              "Prochain : montée le 21/06 à 06:17, lever du soleil +30 min");

    // Winter time, and the offset of each side of the night the clocks go back.
    m = next("salon 292 0 0 2 1 0 0 0 1260", "2026-12-21 12:00:00");
    ASSERT_TRUE(m);
    EXPECT_EQ(format_next_json(*m),
              R"({"at": "2026-12-21T21:00:00+01:00", "move": "down", "rule": "heure fixe 21:00"})");
    m = next("salon 292 0 0 1 1 0 0 150 1260", "2026-10-25 00:00:00");
    ASSERT_TRUE(m);
    EXPECT_EQ(format_iso_local(m->at), "2026-10-25T02:30:00+02:00");
    EXPECT_EQ(format_iso_local(m->at + 3600), "2026-10-25T02:30:00+01:00");
    EXPECT_EQ(format_iso_local(local_seconds("2026-10-25 02:30:00", 0)),
              "2026-10-25T02:30:00+01:00");

    // West of Greenwich, and a zone whose offset has minutes.
    zone ny("America/New_York");
    EXPECT_EQ(format_iso_local(local_seconds("2026-01-10 07:05:00")), "2026-01-10T07:05:00-05:00");
    zone india("Asia/Kolkata");
    EXPECT_EQ(format_iso_local(local_seconds("2026-01-10 07:05:00")), "2026-01-10T07:05:00+05:30");
}

TEST(plan_next, json_escapes_a_rule_it_did_not_write)
{
    std::string json = format_next_json({0, MOVE_DOWN, "a\"b\\c\n"});
    EXPECT_EQ(json.substr(json.find("\"move\"")), R"("move": "down", "rule": "a\"b\\c\u000a"})");
}
