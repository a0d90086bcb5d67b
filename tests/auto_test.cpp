// ombrix-auto: sun times against independent data, the plan of each
// automation level and rule, the table, the crontab fragment and the daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <sstream>
#include <thread>

#include "auto/auto.h"
#include "harness.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::autoprog;
using namespace ombrix::plan;

// POSIX leaves this declaration to the program; daemon_proc copies the environment through it.
extern char **environ;

namespace {

// A bad date marks the test as failed but does not stop it, since the ASSERT macros cannot be used
// in a function that returns a value.
auto_date date_of(const char *text)
{
    auto_date d;
    EXPECT_TRUE(parse_date(text, d)) << text;
    return d;
}

// "YYYY-MM-DD HH:MM:SS" in the current zone; none of the data is ambiguous.
time_t local_seconds(const std::string &text)
{
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    // -1 lets mktime decide whether summer time applies. With 0, a June time would be read as
    // winter time and come out an hour off.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The settings string has the form of a config file's line. A string that does not parse fails the
// test and is shown in the message.
shutter make_shutter(int n, const std::string &settings)
{
    shutter sh;
    sh.n = n;
    EXPECT_TRUE(parse_settings(settings, sh.s)) << settings;
    return sh;
}

// "up 06:17", with "+1" when the movement falls on the next day.
std::vector<std::string> describe(const day_plan &plan)
{
    // Keeps the order of plan.moves, so comparing the result checks the sorting as well as the
    // times.
    std::vector<std::string> out;
    for (const movement &m : plan.moves)
        out.push_back(std::to_string(m.n) + (m.action == MOVE_UP ? " up " : " down ") +
                      format_hm(m.when) + (m.when >= plan.end ? "+1" : ""));
    return out;
}

// The final newline adds no empty entry, and an empty text gives an empty list.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

const auto_place PARIS{48.8566, 2.3522};
// The last six numbers drive the plan: the automation code (1 both ways, 2 lowering only, 3
// raising only), the timing (0 follows the sun, anything else is absolute), the offsets in minutes
// from sunrise and sunset, then the absolute times in minutes after midnight. Here 450 is 07:30
// and 990 is 16:30, both unused while the timing is 0.
constexpr char DEMO[] = "cuisine 291 0 0 1 0 30 15 450 990";

// A fake ombrix that records its arguments, one call a line.
std::string fake_ombrix(const install &inst, const std::string &body = "")
{
    std::filesystem::create_directories(inst.root + "/bin");
    std::string path = inst.root + "/bin/ombrix";
    // The body runs before the call is recorded, so a body that sleeps delays the line in the
    // calls file until the fake is about to end.
    write_file_text(path, "#!/bin/sh\n" + body + "echo \"$1 $2\" >> " + inst.root + "/calls\n");
    // A PATH search passes over a file without execute permission.
    chmod(path.c_str(), 0755);
    return path;
}

// The fake's directory comes first so that it wins over an installed ombrix. The rest of PATH
// stays because the script's body may need programs such as sleep.
std::string path_with(const install &inst)
{
    const char *p = std::getenv("PATH");
    return "PATH=" + inst.root + "/bin:" + (p != nullptr ? p : "/usr/bin:/bin");
}

run_result run_auto(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    // Fixes the zone so that the expected local times do not depend on the machine running the
    // tests.
    std::vector<std::string> e{"TZ=Europe/Paris"};
    e.insert(e.end(), env.begin(), env.end());
    return run_program(OMBRIX_AUTO_BIN, args, "", e, "/tmp");
}

} // namespace

// Sunrise and sunset from PyEphem 4.1.4 (XEphem's libastro), sun's centre at
// -0:50 with no refraction model, for the local day; an empty setting on a
// rising day is none. Times are local, in the row's zone.
struct sun_row {
    const char *place;
    double lat, lon;
    const char *tz, *date, *rise, *set;
};

TEST(auto_sun, matches_independent_data_within_a_minute)
{
    const sun_row rows[] = {
        // clang-format off
        {"Paris", 48.8566, 2.3522, "Europe/Paris", "2026-06-21", "2026-06-21 05:46:56", "2026-06-21 21:57:51"},
        {"Paris", 48.8566, 2.3522, "Europe/Paris", "2026-12-21", "2026-12-21 08:41:15", "2026-12-21 16:56:02"},
        {"Paris", 48.8566, 2.3522, "Europe/Paris", "2026-03-29", "2026-03-29 07:34:47", "2026-03-29 20:16:48"}, // DST starts
        {"Paris", 48.8566, 2.3522, "Europe/Paris", "2026-10-25", "2026-10-25 07:26:17", "2026-10-25 17:42:19"}, // DST ends
        {"LosAngeles", 34.0522, -118.2437, "America/Los_Angeles", "2026-03-08", "2026-03-08 07:12:29", "2026-03-08 18:55:15"},
        {"LosAngeles", 34.0522, -118.2437, "America/Los_Angeles", "2026-11-01", "2026-11-01 06:12:45", "2026-11-01 16:59:54"},
        {"Sydney", -33.8688, 151.2093, "Australia/Sydney", "2026-04-05", "2026-04-05 06:09:58", "2026-04-05 17:45:24"},
        {"Sydney", -33.8688, 151.2093, "Australia/Sydney", "2026-10-04", "2026-10-04 06:28:46", "2026-10-04 18:59:47"},
        {"Quito", -0.1807, -78.4678, "America/Guayaquil", "2026-09-23", "2026-09-23 06:02:55", "2026-09-23 18:09:24"},
        {"Reykjavik", 64.1466, -21.9426, "Atlantic/Reykjavik", "2026-06-21", "2026-06-21 02:55:12", "2026-06-22 00:03:57"}, // sets after midnight
        {"Tromso", 69.6492, 18.9553, "Europe/Oslo", "2026-06-21", "", ""}, // polar day
        {"Tromso", 69.6492, 18.9553, "Europe/Oslo", "2026-12-21", "", ""}, // polar night
        {"Tromso", 69.6492, 18.9553, "Europe/Oslo", "2026-03-20", "2026-03-20 05:43:55", "2026-03-20 18:01:30"},
        {"Tromso", 69.6492, 18.9553, "Europe/Oslo", "2027-01-15", "2027-01-15 11:35:11", "2027-01-15 12:12:30"}, // grazing
        {"Tromso", 69.6492, 18.9553, "Europe/Oslo", "2026-05-18", "2026-05-18 00:52:07", ""}, // last rising before the midnight sun
        {"Tromso", 69.6492, 18.9553, "Europe/Oslo", "2026-07-26", "2026-07-26 01:05:16", "2026-07-27 00:13:11"},
        {"Tromso", 69.6492, 18.9553, "Europe/Oslo", "2026-11-27", "2026-11-27 11:21:12", "2026-11-27 11:41:36"}, // last day of light
        {"Tromso", 69.6492, 18.9553, "Europe/Oslo", "2026-11-28", "", ""}, // libnova reports a rising here
        {"Longyearbyen", 78.2232, 15.6267, "Arctic/Longyearbyen", "2026-02-15", "2026-02-15 11:59:24", "2026-02-15 12:25:55"}, // and misses this one
        // clang-format on
    };
    // Kept for the line printed at the end, which shows how much of the 60 s allowance is used.
    long long worst = 0;
    for (const sun_row &r : rows) {
        SCOPED_TRACE(std::string(r.place) + " " + r.date);
        // Has to precede the conversions below: local_seconds reads the row's text in the zone
        // current at that moment.
        zone z(r.tz);
        sun_day s = sun_times(date_of(r.date), {r.lat, r.lon});
        // An empty string in the row means the event does not happen that day. These stop the test
        // on a mismatch, since the rest of the loop relies on both flags.
        ASSERT_EQ(s.has_rise, *r.rise != '\0');
        ASSERT_EQ(s.has_set, *r.set != '\0');
        if (!s.has_rise && !s.has_set) {
            // The month tells the two polar cases apart: characters 5 and 6 of "2026-06-21" are
            // "06", and the other rows without events fall in November and December. A polar-day
            // row for May or July would need this test widened.
            EXPECT_EQ(s.status,
                      std::string(r.date).substr(5, 2) == "06" ? SUN_POLAR_DAY : SUN_POLAR_NIGHT);
            continue;
        }
        // One event is enough for SUN_OK, as in the row of 18 May in Tromsø, which has a rising
        // and no setting.
        EXPECT_EQ(s.status, SUN_OK);
        const struct {
            bool has;
            time_t got;
            const char *want, *what;
        } events[] = {{s.has_rise, s.rise, r.rise, "rise"}, {s.has_set, s.set, r.set, "set"}};
        for (const auto &e : events) {
            if (!e.has)
                continue;
            // Signed, so that the printed line shows whether the computed event is early
            // (negative) or late.
            long long dev = static_cast<long long>(e.got - local_seconds(e.want));
            EXPECT_LE(std::llabs(dev), 60) << e.what;
            worst = std::max(worst, std::llabs(dev));
            std::printf("%s %s %s: %+lld s\n", r.place, r.date, e.what, dev);
        }
    }
    std::printf("largest deviation from the reference: %lld s\n", worst);
}

// Guards against taking a day as 24 hours, which would put the end of the day an hour off twice a
// year.
TEST(auto_sun, days_around_dst_changes_last_23_and_25_hours)
{
    zone z("Europe/Paris");
    time_t start, end;
    ASSERT_TRUE(local_day_bounds(date_of("2026-03-29"), start, end));
    EXPECT_EQ(end - start, 23 * 3600);
    ASSERT_TRUE(local_day_bounds(date_of("2026-10-25"), start, end));
    EXPECT_EQ(end - start, 25 * 3600);
    // 02:30 does not exist in spring and comes twice in autumn.
    EXPECT_EQ(format_hm(local_wall_time(date_of("2026-03-29"), 150)), "03:30");
    // 150 minutes after midnight on the clock face is 02:30.
    time_t autumn = local_wall_time(date_of("2026-10-25"), 150);
    EXPECT_EQ(format_hm(autumn), "02:30");
    // Midnight is still summer time, so the first 02:30 comes 9000 s later; the second would come
    // 12600 s after midnight.
    EXPECT_EQ(autumn,
              local_seconds("2026-10-25 00:00:00") + 150 * 60); // the first, summer-time one
}

// One shutter's settings with the moves and the note they must give. The note is compared after
// its "volet 1 (a) : " prefix and may stop short of the full text.
struct plan_row {
    const char *settings;
    std::vector<std::string> moves;
    const char *note; // part of the only note, or "" for none
};

// Sun rules are computed to the second and shown to the nearest minute: 05:46:56 plus 30 min is
// 06:16:56, shown as 06:17. A lowering 180 min after sunset lands at 00:57:51 the next day, hence
// 00:58+1. The rows also hold the limits: 1439 minutes passes and 1440 is refused. An absolute
// time of -30 is reported as 4294967266, its value as an unsigned 32-bit number.
TEST(auto_plan, each_level_and_rule)
{
    // Paris, 2026-06-21: sunrise 05:46:56 and sunset 21:57:51, so 05:47 and 21:58.
    const plan_row rows[] = {
        {"a 1 0 0 1 0 30 15 450 990", {"1 up 06:17", "1 down 22:13"}, ""},
        {"a 1 0 0 2 0 30 15 450 990", {"1 down 22:13"}, ""},
        {"a 1 0 0 3 0 30 15 450 990", {"1 up 06:17"}, ""},
        {"a 1 0 0 0 0 30 15 450 990", {}, "pas d'automatisation autorisée"},
        {"a 1 0 0 7 0 30 15 450 990", {}, "code d'automatisation 7 inconnu"},
        {"a 1 0 0 -1 0 30 15 450 990", {}, "code d'automatisation -1 inconnu"},
        {"a 1 0 0 1 1 30 15 450 990", {"1 up 07:30", "1 down 16:30"}, ""},
        {"a 1 0 0 2 5 30 15 450 990", {"1 down 16:30"}, ""}, // any non-zero timing is absolute
        {"a 1 0 0 1 0 -45 -20 450 990", {"1 up 05:02", "1 down 21:38"}, ""},
        {"a 1 0 0 1 0 0 0 0 0", {"1 up 05:47", "1 down 21:58"}, ""},
        {"a 1 0 0 1 1 0 0 0 1439", {"1 up 00:00", "1 down 23:59"}, ""},
        {"a 1 0 0 3 0 0 1439 0 0", {"1 up 05:47"}, ""},
        {"a 1 0 0 2 0 0 180 0 0", {"1 down 00:58+1"}, ""},
        {"a 1 0 0 3 0 1440 0 0 0", {}, "décalage de montée de 1440 min hors limites"},
        {"a 1 0 0 2 0 0 -2147483648 0 0", {}, "décalage de descente de -2147483648 min"},
        {"a 1 0 0 3 1 0 0 1440 0", {}, "heure absolue de montée invalide (1440 minutes"},
        {"a 1 0 0 2 1 0 0 0 -30", {}, "heure absolue de descente invalide (4294967266 minutes"},
    };
    zone z("Europe/Paris");
    for (const plan_row &r : rows) {
        SCOPED_TRACE(r.settings);
        // The shutter is number 1 and named a in every row, which is what the note's prefix below
        // relies on.
        day_plan plan = plan_day({make_shutter(1, r.settings)}, date_of("2026-06-21"), PARIS);
        EXPECT_EQ(describe(plan), r.moves);
        if (*r.note == '\0') {
            EXPECT_TRUE(plan.notes.empty());
        } else {
            // Stops the test here when the count is wrong, because the next check reads the first
            // note.
            ASSERT_EQ(plan.notes.size(), 1u);
            EXPECT_TRUE(contains(plan.notes[0], std::string("volet 1 (a) : ") + r.note))
                << plan.notes[0];
        }
    }
}

TEST(auto_plan, orders_by_time_then_shutter_and_stops_sun_rules_in_polar_night)
{
    zone z("Europe/Oslo");
    // Shutter 9 is given before shutter 2, so the expected order at 07:30 and 16:30 can come only
    // from sorting by number, not from the input order.
    std::vector<shutter> shutters = {make_shutter(9, "nord 1 0 0 1 1 0 0 450 990"),
                                     make_shutter(2, "sud 1 0 0 1 1 0 0 450 990"),
                                     make_shutter(5, DEMO)};
    day_plan plan = plan_day(shutters, date_of("2026-12-21"), {69.6492, 18.9553});
    EXPECT_EQ(plan.sun.status, SUN_POLAR_NIGHT);
    // The two shutters on absolute times move as usual although the sun never rises; shutter 5,
    // which follows the sun, has no movement.
    EXPECT_EQ(describe(plan), (std::vector<std::string>{"2 up 07:30", "9 up 07:30", "2 down 16:30",
                                                        "9 down 16:30"}));
    // Shutter 5 has both a raising and a lowering rule, yet the two share one note.
    ASSERT_EQ(plan.notes.size(), 1u);
    EXPECT_EQ(plan.notes[0], "volet 5 (cuisine) : nuit polaire, le soleil ne se lève pas : "
                             "aucun mouvement fonction du soleil");
}

TEST(auto_plan, dst_day_keeps_wall_clock_and_sun_rules)
{
    zone z("Europe/Paris");
    // 150 is 02:30, an hour that is skipped on this date, so the raising moves to 03:30 and comes
    // before the one that follows the sun. Sunset at 20:16:48 plus 15 min is 20:31:48, shown as
    // 20:32.
    std::vector<shutter> shutters = {make_shutter(1, DEMO),
                                     make_shutter(2, "b 1 0 0 1 1 0 0 150 990")};
    // Sunrise 07:34:47 CEST on the morning the clocks go forward.
    EXPECT_EQ(
        describe(plan_day(shutters, date_of("2026-03-29"), PARIS)),
        (std::vector<std::string>{"2 up 03:30", "1 up 08:05", "2 down 16:30", "1 down 20:32"}));
}

// Every refusal has the same shape: status 2, the reason and the usage on stderr, and nothing on
// stdout.
TEST(auto_cli, bad_input_is_refused_with_status_2)
{
    struct row {
        std::vector<std::string> args;
        // The start of the message after "ombrix-auto : ". Some rows go on to "(--lat" or "(--lon"
        // to check that the message names where the bad value came from.
        const char *message;
    } rows[] = {
        {{"--lat", "48", "--lon", "2", "--frobnicate"}, "option inconnue : --frobnicate"},
        {{"--lat", "48", "--lon", "2", "extra"}, "option inconnue : extra"},
        {{"--lat", "48", "--lon", "2", "--date", "2026-02-30"}, "date invalide : '2026-02-30'"},
        {{"--lat", "48", "--lon", "2", "--date", "2026-6-21"}, "date invalide : '2026-6-21'"},
        {{"--lat", "48", "--lon", "2", "--date=2026-13-01"}, "date invalide : '2026-13-01'"},
        {{"--lat", "91", "--lon", "2"}, "latitude invalide : '91' (--lat"},
        {{"--lat", "48.5x", "--lon", "2"}, "latitude invalide : '48.5x'"},
        {{"--lat", "nan", "--lon", "2"}, "latitude invalide : 'nan'"},
        {{"--lat", "48", "--lon", "-180.5"}, "longitude invalide : '-180.5' (--lon"},
        {{"--lon", "2"}, "position inconnue"},
        {{"--lat", "48", "--lon", "2", "--days", "0"}, "nombre de jours invalide : '0'"},
        {{"--lat", "48", "--lon", "2", "--days", "367"}, "nombre de jours invalide : '367'"},
        {{"--lat", "48", "--lon", "2", "--crontab", "--run"}, "--crontab et --run s'excluent"},
        {{"--lat", "48", "--lon", "2", "--run", "--date", "2026-06-21"}, "--run suit l'horloge"},
        {{"--lat", "48", "--lon", "2", "--date"}, "valeur manquante après --date"},
        {{"--lat", "48", "--lon", "2", "--run=now"}, "option inconnue : --run=now"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        run_result res = run_auto(r.args);
        EXPECT_EQ(res.status, 2);
        EXPECT_TRUE(contains(res.err, std::string("ombrix-auto : ") + r.message)) << res.err;
        EXPECT_TRUE(contains(res.err, "usage : ombrix-auto"));
        // Keeps an error out of a table or crontab that the caller redirects to a file.
        EXPECT_EQ(res.out, "");
    }
    // The same check reached through the environment: the message must name the variable instead
    // of the option.
    run_result env = run_auto({}, {"OMBRIX_LAT=91", "OMBRIX_LON=2"});
    EXPECT_EQ(env.status, 2);
    EXPECT_TRUE(contains(env.err, "latitude invalide : '91' (OMBRIX_LAT")) << env.err;
    // Help that was asked for is a success, unlike the usage text printed after an error.
    EXPECT_EQ(run_auto({"--help"}).status, 0);
}

TEST(auto_cli, table_of_the_demo_shutter_skips_what_ombrix_cannot_load)
{
    install inst;
    inst.shutter(1, DEMO, "42");
    inst.shutter(2, "salon 292 0 0 3 1 0 0 450 990", "7");
    // An empty config file: the shutter is found but cannot be parsed, which gives the "incorrect"
    // message.
    inst.shutter(3, "", "4");
    // This file alone makes shutter 5 known, and its missing config is then reported as not found.
    inst.write("5_RLC", "9");
    // The content is valid, so a shutter 7 would show up in the table if the leading zero were
    // accepted.
    inst.write("07_config.txt", DEMO); // not a name ombrix gives
    // Placed next to config/ for the second run below, which gets no --config.
    std::filesystem::copy_file(OMBRIX_AUTO_BIN, inst.root + "/ombrix-auto");
    // The longitude has a decimal comma on purpose; it must be accepted and come out as 2.3522.
    const std::vector<std::string> at = {"--date",  "2026-06-21", "--lat",
                                         "48.8566", "--lon",      "2,3522"};

    std::vector<std::string> args = at;
    args.insert(args.end(), {"--config", inst.dir});
    run_result r = run_auto(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared as a whole. Movements are sorted by time across shutters, so shutter 1 appears on
    // both sides of shutter 2, and the load messages follow the table. The blank before the
    // newline after "volet 3" belongs to the message.
    EXPECT_EQ(r.out, "Plan du 2026-06-21, latitude 48.8566, longitude 2.3522 (heure locale CEST)\n"
                     "Lever du soleil : 05:47, coucher du soleil : 21:58\n"
                     "\n"
                     "Volet Nom      Mouvement  Heure  Règle\n"
                     "1     cuisine  montée     06:17  lever du soleil +30 min\n"
                     "2     salon    montée     07:30  heure fixe 07:30\n"
                     "1     cuisine  descente   22:13  coucher du soleil +15 min\n"
                     "format du fichier config " +
                         inst.dir +
                         "3_config.txt incorrect pour le volet 3 \n"
                         "fichier config " +
                         inst.dir + "5_config.txt non trouvé\n");

    // Beside the program by default, as ombrix finds its own.
    run_result beside =
        run_program(inst.root + "/ombrix-auto", at, "", {"TZ=Europe/Paris"}, inst.root);
    // The messages contain the directory, so the default has to resolve to the same spelling as
    // the --config path.
    EXPECT_EQ(beside.out, r.out);

    run_result none = run_auto({"--lat", "1", "--lon", "1", "--config", inst.root + "/absent"});
    // A missing directory is a failure at run time, hence 1 and not the 2 of a bad command line.
    // The message shows the path with a slash added at its end.
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(contains(none.err, "Le repertoire " + inst.root + "/absent/ doit exister"))
        << none.err;
}

TEST(auto_cli, crontab_parses_back_to_the_plan)
{
    install inst;
    inst.shutter(1, DEMO, "42");
    // Lowers only, at 150 minutes or 02:30, the hour skipped on 29 March, which is the second of
    // the three days.
    inst.shutter(2, "salon 292 0 0 2 1 0 0 450 150", "7");
    // Automation code 0 gives no movement; this shutter is there for the comment line checked at
    // the end.
    inst.shutter(3, "grenier 293 0 0 0 1 0 0 450 990", "8");
    // The crontab holds the resolved path, so a temporary directory reached through a symbolic
    // link would otherwise not compare equal.
    std::string ombrix = std::filesystem::canonical(fake_ombrix(inst)).string();
    run_result r = run_auto({"--crontab", "--days", "3", "--date", "2026-03-28", "--lat", "48.8566",
                             "--lon", "2.3522", "--config", inst.dir},
                            {path_with(inst)});
    ASSERT_EQ(r.status, 0) << r.err;

    // Needed in the test process as well: the plan is recomputed here, and localtime_r must give
    // the same wall clock as the child, which ran with this zone.
    zone z("Europe/Paris");
    std::string messages;
    std::vector<shutter> shutters = load_shutters(inst.dir, messages);
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i)
        for (const movement &m :
             plan_day(shutters, add_days(date_of("2026-03-28"), i), PARIS).moves) {
            std::tm tm{};
            localtime_r(&m.when, &tm);
            // Day, month, shutter and action in crontab order; tm_mon counts from 0, hence the
            // added 1.
            expected.push_back(strf("%d %d %d %d %d %s", tm.tm_min, tm.tm_hour, tm.tm_mday,
                                    tm.tm_mon + 1, m.n, m.action == MOVE_UP ? "up" : "down"));
        }
    // Without this count, two empty lists would compare equal and the test would prove nothing.
    ASSERT_EQ(expected.size(), 9u); // three days of 1 up, 1 down, 2 down

    std::vector<std::string> parsed;
    for (const std::string &line : lines_of(r.out)) {
        // Comment lines carry the plan's notes and are checked separately below.
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        int min, hour, dom, mon, n;
        std::string dow, prog, action, rest;
        ASSERT_TRUE(in >> min >> hour >> dom >> mon >> dow >> prog >> n >> action) << line;
        // Nothing may follow the action; a further word would become an argument of ombrix.
        EXPECT_FALSE(in >> rest) << line;
        // cron runs a job when either the day of the month or the weekday matches if both are
        // restricted. The star keeps the entry tied to its date.
        EXPECT_EQ(dow, "*");
        EXPECT_EQ(prog, ombrix);
        EXPECT_TRUE(min >= 0 && min < 60 && hour >= 0 && hour < 24) << line;
        parsed.push_back(strf("%d %d %d %d %d %s", min, hour, dom, mon, n, action.c_str()));
    }
    // Compares the order too, so the crontab must list the movements as the plan does.
    EXPECT_EQ(parsed, expected);
    // 02:30 does not exist on the 29th: the lowering is at 03:30 there.
    EXPECT_TRUE(contains(r.out, "\n30 3 29 3 * " + ombrix + " 2 down\n")) << r.out;
    EXPECT_TRUE(
        contains(r.out, "# 2026-03-29 : volet 3 (grenier) : pas d'automatisation autorisée"));
}

TEST(auto_cli, crontab_quotes_an_unusual_program_path)
{
    install inst;
    inst.shutter(1, "a 1 0 0 3 1 0 0 450 990", "1");
    // Holds the three characters that need care: a percent sign, a blank and a single quote.
    std::string odd = inst.root + "/d%r 'x";
    std::filesystem::create_directories(odd);
    write_file_text(odd + "/ombrix", "#!/bin/sh\n");
    chmod((odd + "/ombrix").c_str(), 0755);
    // PATH is this one directory, so no other ombrix can be picked up.
    run_result r = run_auto(
        {"--crontab", "--date", "2026-06-21", "--lat", "1", "--lon", "1", "--config", inst.dir},
        {"PATH=" + odd});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string real = std::filesystem::canonical(inst.root).string();
    // The shell needs the path in single quotes, with the inner quote written by closing, escaping
    // and reopening them. cron turns a bare percent sign into a newline before the shell sees the
    // line, so it takes a backslash even inside the quotes.
    EXPECT_TRUE(contains(r.out, "30 7 21 6 * '" + real + "/d\\%r '\\''x/ombrix' 1 up\n")) << r.out;
}

TEST(auto_cli, ombrix_is_taken_from_path_then_beside)
{
    install inst; // ombrix is copied beside config/
    inst.shutter(1, "a 1 0 0 3 1 0 0 450 990", "1");
    // Two copies of the program: this one has an ombrix beside it, the one in alone/ has none.
    std::filesystem::copy_file(OMBRIX_AUTO_BIN, inst.root + "/ombrix-auto");
    std::filesystem::create_directories(inst.root + "/alone");
    std::filesystem::copy_file(OMBRIX_AUTO_BIN, inst.root + "/alone/ombrix-auto");
    const std::vector<std::string> args = {"--crontab", "--date", "2026-06-21", "--lat", "1",
                                           "--lon",     "1",      "--config",   inst.dir};
    std::string real = std::filesystem::canonical(inst.root).string();

    // This PATH leads nowhere, so the ombrix beside the program is the only one left to find.
    run_result beside =
        run_program(inst.root + "/ombrix-auto", args, "", {"TZ=Europe/Paris", "PATH=/nonexistent"});
    ASSERT_EQ(beside.status, 0) << beside.err;
    EXPECT_TRUE(contains(beside.out, "30 7 21 6 * " + real + "/ombrix 1 up\n")) << beside.out;

    std::string fake = std::filesystem::canonical(fake_ombrix(inst)).string();
    // Both candidates now exist, the fake on PATH and the copy beside the program; PATH must win.
    run_result on_path =
        run_program(inst.root + "/ombrix-auto", args, "", {"TZ=Europe/Paris", path_with(inst)});
    EXPECT_TRUE(contains(on_path.out, "30 7 21 6 * " + fake + " 1 up\n")) << on_path.out;

    run_result none = run_program(inst.root + "/alone/ombrix-auto", args, "",
                                  {"TZ=Europe/Paris", "PATH=/nonexistent"});
    EXPECT_EQ(none.status, 1);
    // No partial crontab may be printed when the program its lines should call is unknown.
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(contains(none.err, "programme ombrix introuvable")) << none.err;
}

namespace {

// ombrix-auto --run in the background, its output in a file.
struct daemon_proc {
    // -1 stands for no process to wait for: never started, or already reaped.
    pid_t pid = -1;
    std::string out_path;

    // Starts the daemon at once. env is added to a filtered copy of the test's environment, so a
    // test that needs the fake ombrix must pass PATH itself.
    daemon_proc(const install &inst, const std::vector<std::string> &env)
    {
        out_path = inst.root + "/daemon.out";
        std::vector<std::string> envv;
        // Drops OMBRIX_ variables so that settings of the person running the tests cannot change
        // the outcome, and PATH so that the caller's entry is the only one.
        for (char **e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("OMBRIX_", 0) != 0 && std::string(*e).rfind("PATH=", 0) != 0)
                envv.push_back(*e);
        envv.push_back("TZ=Europe/Paris");
        envv.insert(envv.end(), env.begin(), env.end());
        std::vector<std::string> argv = {OMBRIX_AUTO_BIN, "--run",  "--lat",    "48.8566",
                                         "--lon",         "2.3522", "--config", inst.dir};
        std::vector<char *> cargv = c_strings(argv), cenv = c_strings(envv);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Has to follow the open above, as the actions run in the order they were added; both
        // streams then share one file and one write position.
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        // posix_spawn does not promise a usable pid after a failure, so it is set back to the
        // value the destructor ignores.
        if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }

    ~daemon_proc()
    {
        // Runs as well when an assertion leaves the test early, so no daemon is left behind. The
        // test on pid matters: kill with -1 would signal every process the user may signal. The
        // waitpid then removes the zombie.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Exit status, or -1 when still running after the delay.
    int wait_exit(int seconds)
    {
        // Polls every 10 ms, 100 times a second, so a quick exit is seen quickly and the delay is
        // only an upper limit.
        for (int i = 0; i < seconds * 100; ++i) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The process has been reaped and its number may be reused, so the destructor must
                // not signal it.
                pid = -1;
                // Follows the shell's convention: a daemon killed by SIGTERM gives 143, which
                // tells it from one that stopped by itself with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string output() const { return read_file_text(out_path); }
};

// Reads the whole file again every 10 ms and returns as soon as the text appears, or false once
// the delay has passed.
bool wait_for(const std::string &path, const std::string &part, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (contains(read_file_text(path), part))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(auto_run, virtual_day_and_a_half_calls_ombrix_in_order)
{
    install inst;
    inst.shutter(1, DEMO, "42");
    inst.shutter(2, "salon 292 0 0 1 1 0 0 450 990", "7");
    inst.shutter(4, "bureau 1 1 0 1 1 0 0 450 990", "5"); // wired: ombrix handles the kind
    // Automation code 3: it appears among the raisings of both mornings and never among the
    // lowerings.
    inst.shutter(5, "chambre 294 2 1 3 1 0 0 450 990", "9");
    inst.shutter(6, "cave 295 0 0 0 0 0 0 450 990", "3");
    fake_ombrix(inst);
    // The virtual clock gets its start and its end. It covers one full day and the next morning up
    // to noon, so the plan has to be renewed at midnight.
    daemon_proc d(inst,
                  {path_with(inst), "OMBRIX_AUTO_CLOCK=virtual 2026-06-21T00:00 2026-06-22T12:00"});
    // A limit for slow machines; the 36 hours are virtual and are not waited for.
    ASSERT_EQ(d.wait_exit(120), 0) << d.output();

    // The first day gives 06:17, 07:30, 16:30 and 22:13; the second stops at noon after its
    // raisings. Shutters that share a time are called in order of number.
    EXPECT_EQ(lines_of(read_file_text(inst.root + "/calls")),
              (std::vector<std::string>{"1 up", "2 up", "4 up", "5 up", "2 down", "4 down",
                                        "1 down", "1 up", "2 up", "4 up", "5 up"}));
    std::string log = d.output();
    EXPECT_TRUE(contains(log, "2026-06-21 06:17 volet 1 (cuisine) : montée (lever du soleil +30 "
                              "min), ombrix 1 up : code 0\n"))
        << log;
    EXPECT_TRUE(contains(log, "2026-06-21 22:13 volet 1 (cuisine) : descente (coucher du soleil "
                              "+15 min), ombrix 1 down : code 0\n"));
    EXPECT_TRUE(contains(log, "plan du 2026-06-22 : "));
    EXPECT_TRUE(contains(log, "volet 6 (cave) : pas d'automatisation autorisée"));
    // Reaching the end of the virtual time is logged in the same way as a stop by signal.
    EXPECT_TRUE(contains(log, "arrêt demandé"));
}

TEST(auto_run, clock_jumps_neither_repeat_nor_make_up_old_movements)
{
    install inst;
    inst.shutter(2, "salon 292 0 0 1 1 0 0 450 990", "7"); // 07:30 and 16:30
    inst.shutter(6, "cave 295 0 0 1 1 0 0 480 1020", "3"); // 08:00 and 17:00
    std::string ombrix = fake_ombrix(inst);
    zone z("Europe/Paris");
    auto_date day = date_of("2026-06-21");
    struct jump {
        time_t at, to;
    };
    // The clock reading that triggers each jump, then the reading it jumps to. They are used in
    // this order, and the last goes back five hours, which is the -18000 s looked for in the log.
    std::vector<jump> jumps = {
        {local_wall_time(day, 7 * 60 + 25),
         local_wall_time(day, 7 * 60 + 35)},                               // 07:30 is 5 min late
        {local_wall_time(day, 7 * 60 + 50), local_wall_time(day, 9 * 60)}, // 08:00 is an hour late
        {local_wall_time(day, 12 * 60), local_wall_time(day, 7 * 60)},     // and back again
    };
    // Shared because the two functions of the clock are separate objects that must see the same
    // time; a captured copy would leave now unaware of the sleeps.
    auto now = std::make_shared<time_t>(local_wall_time(day, 7 * 60));
    // Half an hour after the last lowering at 17:00, so that both evening movements fit in.
    time_t end = local_wall_time(day, 17 * 60 + 30);
    auto_clock clock;
    clock.now = [now] { return *now; };
    // mutable because the list captured by copy is used up jump by jump. Returning false tells the
    // daemon to stop, which is how this run ends.
    clock.sleep_until = [now, end, jumps](time_t t) mutable {
        if (t >= end)
            return false;
        *now = t;
        // The daemon asked to wake at t but finds itself at the jump's target, as when the system
        // clock is set during a wait.
        if (!jumps.empty() && t >= jumps.front().at) {
            *now = jumps.front().to;
            jumps.erase(jumps.begin());
        }
        return true;
    };
    auto_options o;
    o.mode = MODE_RUN;
    o.dir = inst.dir;
    o.place = PARIS;

    // run_daemon runs inside the test process here, so its log is taken from the captured stdout.
    // The capture is closed before the checks, so their failure messages are not swallowed.
    testing::internal::CaptureStdout();
    int rc = run_daemon(o, ombrix, clock);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    // The 07:30 raising is five minutes late and still runs; the 08:00 one is an hour late and is
    // dropped. When the clock returns to 07:00, both times come round again and neither shutter is
    // raised. The lowerings at 16:30 and 17:00 run as planned.
    EXPECT_EQ(lines_of(read_file_text(inst.root + "/calls")),
              (std::vector<std::string>{"2 up", "2 down", "6 down"}))
        << log;
    EXPECT_TRUE(contains(log, "horloge déplacée de +600 s")) << log;
    EXPECT_TRUE(contains(log, "horloge déplacée de -18000 s")) << log;
    EXPECT_TRUE(contains(
        log, "2026-06-21 08:00 volet 6 (cave) : montée de heure fixe 08:00 manquée de 60 min"))
        << log;
}

TEST(auto_run, sigterm_waits_for_the_running_ombrix_then_stops)
{
    install inst;
    inst.shutter(2, "salon 292 0 0 1 1 0 0 450 990", "7");
    // "start" shows that the fake is running, and the second of sleep leaves time for the signal
    // to arrive before the call is recorded.
    fake_ombrix(inst, "echo start >> " + inst.root + "/calls\nsleep 1\n");
    // Begins one virtual minute before the 07:30 raising, so the first call comes almost at once.
    daemon_proc d(inst,
                  {path_with(inst), "OMBRIX_AUTO_CLOCK=virtual 2026-06-21T07:29 2026-06-22T00:00"});
    // Signalling earlier could stop the daemon before it has started ombrix, and the test would
    // then check something else.
    ASSERT_TRUE(wait_for(inst.root + "/calls", "start", 60)) << d.output();
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0) << d.output();
    // "2 up" proves that the interrupted call ran to its end. The missing "2 down" proves that the
    // daemon did not go on to 16:30, although the virtual clock allowed it.
    EXPECT_EQ(lines_of(read_file_text(inst.root + "/calls")),
              (std::vector<std::string>{"start", "2 up"}));
    EXPECT_TRUE(contains(d.output(), "arrêt demandé : ombrix-auto s'arrête\n")) << d.output();
}

TEST(auto_run, sigterm_ends_a_real_clock_wait_at_once)
{
    install inst;
    fake_ombrix(inst);
    // No OMBRIX_AUTO_CLOCK is passed, so the daemon waits on the real clock. No shutter is
    // configured, so no movement can fall due during the test.
    daemon_proc d(inst, {path_with(inst)});
    // The plan in the log shows that the daemon has got past its start before the signal is sent.
    ASSERT_TRUE(wait_for(d.out_path, "plan du ", 60)) << d.output();
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0) << d.output();
    EXPECT_TRUE(contains(d.output(), "arrêt demandé")) << d.output();
    // The fake creates this file on its first call, so its absence means that ombrix was never
    // started.
    EXPECT_FALSE(std::filesystem::exists(inst.root + "/calls"));
}

TEST(auto_run, service_unit_starts_the_daemon_and_lets_ombrix_finish)
{
    // Read from the source tree, so the test covers the unit as it is packaged.
    std::string unit =
        read_file_text(std::string(OMBRIX_SOURCE_DIR) + "/packaging/ombrix-auto.service");
    // The leading newline ties the match to the start of a line, so a commented-out setting does
    // not pass. The slash asks for an absolute path.
    EXPECT_TRUE(contains(unit, "\nExecStart=/")) << unit;
    EXPECT_TRUE(contains(unit, "ombrix-auto --run\n"));
    // With systemd's default, control-group, a running ombrix would receive the SIGTERM as well
    // and could be cut off in the middle of a command.
    EXPECT_TRUE(contains(unit, "\nKillMode=mixed\n")); // SIGTERM to the daemon only
    EXPECT_TRUE(contains(unit, "\nWantedBy=multi-user.target\n"));
}
