// The plan of the automation: the sun's times at a place, and the movements
// the settings stored with every shutter ask for on a local day. ombrix-auto
// carries it out; ombrix-hub shows each shutter's next movement from it.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace ombrix::plan {

struct auto_date {
    int year = 0, month = 0, day = 0;
};

struct auto_place {
    double lat = 0, lon = 0; // degrees, north and east positive
};

// Where ombrix-auto takes the place from when no option gives it.
inline constexpr char PLAN_ENV_LAT[] = "OMBRIX_LAT";
inline constexpr char PLAN_ENV_LON[] = "OMBRIX_LON";
// Decimal degrees within [-limit, limit]; a decimal comma is taken as well.
bool parse_degrees(const std::string &text, double limit, double &out);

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
    ombrix::records::volet_settings s;
};

struct day_plan {
    auto_date date;
    time_t start = 0, end = 0; // local midnights: 23 or 25 hours apart on a DST change
    sun_day sun;
    std::vector<movement> moves;    // by time, then shutter number, raising first
    std::vector<std::string> notes; // one French line each, no line feed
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

// Thread-safe.
sun_day sun_times(auto_date d, auto_place p);

// Shutters of a directory in number order; the ones ombrix cannot load are
// left out and their messages (ombrix's own, with line feeds) appended.
std::vector<shutter> load_shutters(const std::string &dir, std::string &messages);
day_plan plan_day(const std::vector<shutter> &shutters, auto_date d, auto_place p);

// The next automatic movement of one shutter.
struct next_move {
    time_t at = 0; // a whole minute
    int action = MOVE_UP;
    std::string rule; // "lever du soleil +30 min"
};
// How far ahead next_movement looks, in local days after the one of t: a
// shutter whose rules give nothing that long (sun rules in a polar night,
// offsets out of range, automation not allowed) has none.
inline constexpr int NEXT_HORIZON_DAYS = 2;
// The first movement strictly after t that plan_day gives for these
// settings at p (at t itself, ombrix-auto is already making it).
std::optional<next_move> next_movement(const ombrix::records::volet_settings &s, time_t t,
                                       auto_place p);
// ISO 8601 local time with its offset: "2026-06-21T06:17:00+02:00".
std::string format_iso_local(time_t t);
// {"at": "2026-06-21T06:17:00+02:00", "move": "up", "rule": "lever du soleil +30 min"}
std::string format_next_json(const next_move &m);
// « Prochain : montée à 06:17, lever du soleil +30 min », with the day when
// it is not the local day of now.
std::string format_next_line(const next_move &m, time_t now);

} // namespace ombrix::plan
