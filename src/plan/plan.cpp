// From the shutters' settings to the movements of a day.
#include <algorithm>
#include <cstdio>

#include "base/base.h"
#include "plan/plan.h"
#include "plan/plan_texts.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::plan {

namespace {

// Codes of the settings' validation field: 1 plans both movements, 2 the lowering alone, 3 the
// raising alone; 0 and unknown codes give a note and no movement.
constexpr int LEVEL_NONE = 0, LEVEL_BOTH = 1, LEVEL_DOWN_ONLY = 2, LEVEL_UP_ONLY = 3;
constexpr uint32_t MINUTES_PER_DAY = 24 * 60;
// ombrix's own reader and messages: both files are tried, either failing
// leaves the shutter out.
bool load_one(int n, const std::string &dir, shutter &out, std::string &messages)
{
    int32_t code = 0;
    int settings = read_settings_file(n, dir, out.s);
    // The counter's value is dropped: here it only matters that the file can be read.
    int counter = read_counter_file(n, dir, code);
    messages +=
        read_error(n, dir, KIND_CONFIG, settings) + read_error(n, dir, KIND_COUNTER, counter);
    out.n = n;
    return settings == FILE_READ && counter == FILE_READ;
}

// The text is appended after formatting, so a percent sign in it is not taken as a conversion.
std::string note(const shutter &sh, const std::string &text)
{
    return strf(PLAN_NOTE_SHUTTER, sh.n, sh.s.nom.c_str()) + text;
}

// Sun event rounded to the minute, then the offset. A movement may fall on
// the day before or after (an evening past midnight in a northern summer);
// offsets of a day or more are refused, which also keeps any value of the
// file from overflowing.
void plan_sun_move(const shutter &sh, int action, day_plan &plan)
{
    bool up = action == MOVE_UP;
    // A day with status SUN_OK can still lack one of the two events; that movement alone is
    // dropped, with its note.
    if (!(up ? plan.sun.has_rise : plan.sun.has_set)) {
        plan.notes.push_back(note(sh, up ? PLAN_NOTE_NO_SUNRISE : PLAN_NOTE_NO_SUNSET));
        return;
    }
    int32_t offset_mn = up ? sh.s.soleil_matin : sh.s.soleil_soir;
    // The casts keep the comparison signed: as uint32_t, -1440 would be 4294965856 and an offset
    // of 30 would be refused.
    if (offset_mn <= -int32_t(MINUTES_PER_DAY) || offset_mn >= int32_t(MINUTES_PER_DAY)) {
        plan.notes.push_back(note(sh, strf(PLAN_NOTE_BAD_OFFSET, move_name(action), offset_mn)));
        return;
    }
    std::string rule = up ? PLAN_RULE_SUNRISE : PLAN_RULE_SUNSET;
    if (offset_mn != 0)
        rule += strf(PLAN_RULE_OFFSET, offset_mn);
    time_t event = up ? plan.sun.rise : plan.sun.set;
    // Rounding comes before the offset: a sunrise at 06:17:40 with +30 becomes 06:18, then 06:48.
    time_t when = round_minute(event) + time_t(offset_mn) * 60;
    plan.moves.push_back({sh.n, sh.s.nom, action, when, rule});
}

void plan_absolute_move(const shutter &sh, int action, day_plan &out)
{
    uint32_t m = action == MOVE_UP ? sh.s.absolu_matin : sh.s.absolu_soir;
    // The last minute accepted is 1439, shown as 23:59.
    if (m >= MINUTES_PER_DAY) {
        out.notes.push_back(note(sh, strf(PLAN_NOTE_BAD_ABSOLUTE, move_name(action), m)));
        return;
    }
    // Adding m minutes to midnight would be wrong on a DST change: 420 must give 07:00 even on a
    // 23-hour day, where the sum would show 08:00.
    time_t when = local_wall_time(out.date, m);
    out.moves.push_back({sh.n, sh.s.nom, action, when, strf(PLAN_RULE_ABSOLUTE, m / 60, m % 60)});
}

void plan_shutter(const shutter &sh, day_plan &plan)
{
    int level = sh.s.validation;
    if (level == LEVEL_NONE) {
        plan.notes.push_back(note(sh, PLAN_NOTE_NONE));
        return;
    }
    // The loop below skips a movement only for codes 2 and 3, so an unknown code let through would
    // plan both.
    if (level != LEVEL_BOTH && level != LEVEL_DOWN_ONLY && level != LEVEL_UP_ONLY) {
        plan.notes.push_back(note(sh, strf(PLAN_NOTE_BAD_LEVEL, level)));
        return;
    }
    bool sun = sh.s.type_prog == 0;
    // Tested once here so that a polar day gives one note, not one per movement; shutters on fixed
    // times still move.
    if (sun && plan.sun.status != SUN_OK) {
        plan.notes.push_back(note(sh, plan.sun.status == SUN_POLAR_DAY ? PLAN_NOTE_POLAR_DAY
                                                                       : PLAN_NOTE_POLAR_NIGHT));
        return;
    }
    for (int action : {MOVE_UP, MOVE_DOWN}) {
        if ((action == MOVE_UP && level == LEVEL_DOWN_ONLY) ||
            (action == MOVE_DOWN && level == LEVEL_UP_ONLY))
            continue;
        if (sun)
            plan_sun_move(sh, action, plan);
        else
            plan_absolute_move(sh, action, plan);
    }
}

} // namespace

const char *move_name(int action) { return action == MOVE_UP ? PLAN_MOVE_UP : PLAN_MOVE_DOWN; }

const char *move_word(int action) { return action == MOVE_UP ? "up" : "down"; }

std::vector<shutter> load_shutters(const std::string &dir, std::string &messages)
{
    std::vector<shutter> out;
    for (int n : shutter_numbers(dir)) {
        // A fresh record each turn, so nothing of a failed load passes to the next shutter.
        shutter sh;
        if (load_one(n, dir, sh, messages))
            out.push_back(sh);
    }
    return out;
}

day_plan plan_day(const std::vector<shutter> &shutters, auto_date d, auto_place p)
{
    day_plan plan;
    plan.date = d;
    // The plan then holds its date but no movements or notes.
    if (!local_day_bounds(d, plan.start, plan.end))
        return plan;
    plan.sun = sun_times(d, p);
    for (const shutter &sh : shutters)
        plan_shutter(sh, plan);
    std::stable_sort(plan.moves.begin(), plan.moves.end(),
                     [](const movement &a, const movement &b) {
                         if (a.when != b.when)
                             return a.when < b.when;
                         if (a.n != b.n)
                             return a.n < b.n;
                         // Relies on MOVE_UP being less than MOVE_DOWN; next_movement breaks ties
                         // the same way.
                         return a.action < b.action;
                     });
    return plan;
}

} // namespace ombrix::plan
