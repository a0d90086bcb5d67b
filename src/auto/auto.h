// ombrix-auto: turns the automation settings stored with every shutter into
// movements for a day and a place, and carries them out through ombrix.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/base.h"
#include "records/records.h"

struct auto_date {
    int year = 0, month = 0, day = 0;
};

struct auto_place {
    double lat = 0, lon = 0; // degrees, north and east positive
};

enum { SUN_OK = 0, SUN_POLAR_DAY = 1, SUN_POLAR_NIGHT = -1 };

// Sun events of one local day, to the second.
struct sun_day {
    int status = SUN_OK;
    bool has_rise = false, has_set = false;
    time_t rise = 0, set = 0;
};

// Movements use ombrix's own action codes.
enum { MOVE_UP = 1, MOVE_DOWN = 2 };
const char *move_name(int action); // "montée", "descente"
const char *move_word(int action); // ombrix's keyword: "up", "down"

struct movement {
    int n = 0;
    std::string nom;
    int action = MOVE_UP;
    time_t when = 0; // a whole minute
    std::string rule;
};

struct shutter {
    int n = 0;
    volet_settings s;
};

struct day_plan {
    auto_date date;
    time_t start = 0, end = 0; // local midnights: 23 or 25 hours apart on a DST change
    sun_day sun;
    std::vector<movement> moves;    // by time, then shutter number, raising first
    std::vector<std::string> notes; // one French line each, no line feed
};

enum { MODE_TABLE, MODE_CRONTAB, MODE_RUN, MODE_HELP };

struct auto_options {
    int mode = MODE_TABLE;
    std::string dir; // ends with "/"
    bool has_date = false;
    auto_date date;
    auto_place place;
    int days = 1;
};

// The daemon's pace, in seconds.
struct daemon_timing {
    int64_t tick_s;  // wakes at every whole minute to follow the clock and the files
    int64_t jump_s;  // a wake this far from its target means the clock was set
    int64_t grace_s; // an older movement (suspend, clock set forward) is not made up for
};
inline constexpr daemon_timing DAEMON = {60, 120, 600};

// The clock of the daemon; tests give a virtual one.
struct auto_clock {
    std::function<time_t()> now;
    // Waits until t; false when the daemon must stop (SIGTERM, SIGINT, end of a virtual run).
    std::function<bool(time_t)> sleep_until;
};

// Dates and local time.
bool parse_date(const std::string &text, auto_date &out);
std::string format_date(auto_date d);
auto_date add_days(auto_date d, int days);
auto_date local_date(time_t t);
bool local_day_bounds(auto_date d, time_t &start, time_t &end);
std::string format_hm(time_t t);
// To the nearest whole minute, as movements and the table use sun times.
inline time_t round_minute(time_t t)
{
    time_t m = (t + 30) / 60 * 60;
    return m > t + 30 ? m - 60 : m; // before 1970 too
}
// The first instant showing wall-clock minutes m of day d; a time skipped by a
// DST change falls just after the gap.
time_t local_wall_time(auto_date d, uint32_t m);

sun_day sun_times(auto_date d, auto_place p);

// Shutters of a directory in number order; the ones ombrix cannot load are
// left out and their messages (ombrix's own, with line feeds) appended.
std::vector<shutter> load_shutters(const std::string &dir, std::string &messages);
day_plan plan_day(const std::vector<shutter> &shutters, auto_date d, auto_place p);

// 0, or 2 with a French message in error.
int parse_options(int argc, char **argv, auto_options &o, std::string &error);
std::string format_table(const day_plan &plan, auto_place p);
std::string format_crontab(const std::vector<day_plan> &plans, const std::string &ombrix,
                           auto_place p);
// Canonical path of the ombrix to run: on PATH, else beside this program; empty if none.
std::string find_ombrix();

// Status of the run of one movement (ombrix's exit status, or 128 + signal).
int run_ombrix(const std::string &ombrix, int n, int action);
auto_clock real_clock();
// OMBRIX_AUTO_CLOCK="virtual START END" (local YYYY-MM-DDTHH:MM): time starts at
// START, every wait completes at once, and the run ends at END.
bool virtual_clock(const std::string &setting, auto_clock &out, std::string &error);
// Blocks SIGTERM and SIGINT so that the clock can wait for them.
void block_stop_signals();
int run_daemon(const auto_options &o, const std::string &ombrix, const auto_clock &clock);
