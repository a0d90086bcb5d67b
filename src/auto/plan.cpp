// From the shutters' settings to the movements of a day.
#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "app/texts.h"
#include "auto/auto.h"
#include "auto/auto_texts.h"

namespace {

constexpr int LEVEL_NONE = 0, LEVEL_BOTH = 1, LEVEL_DOWN_ONLY = 2, LEVEL_UP_ONLY = 3;
// Unsigned, like the fixed times it is compared with; plan_sun_move casts it before negating,
// since an unsigned negation would wrap to a huge value.
constexpr uint32_t MINUTES_PER_DAY = 24 * 60;
// A real shutter file is a line; ombrix reads no further either.
constexpr std::streamsize MAX_FILE_BYTES = 65536;

// The shutter number of "N_config.txt" or "N_RLC", as ombrix names them
// (plain decimal, no leading zero); -1 for any other name.
int shutter_number(const std::string &name) {
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
        ++digits;
    std::string rest = name.substr(digits);
    // Ten digits are enough for INT_MAX and can't overflow stoll: 9999999999 converts, then is
    // refused below as too large. "0_RLC" gives 0, "07_RLC" gives -1.
    if (digits == 0 || digits > 10 || (digits > 1 && name[0] == '0') ||
        (rest != "_config.txt" && rest != "_RLC"))
        return -1;
    long long v = std::stoll(name.substr(0, digits));
    return v > INT_MAX ? -1 : int(v);
}

// One file of the pair is enough to list a shutter; load_one then reports the other as missing. A
// directory that does not open gives an empty list.
std::vector<int> shutter_numbers(const std::string &dir) {
    std::vector<int> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        int n = shutter_number(e->d_name);
        if (n >= 0)
            out.push_back(n);
    }
    closedir(d);
    // readdir promises no order, and a shutter with both files appears twice; unique only drops
    // neighbours, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// 0 with the text, 1 when the file does not open, 2 when it cannot be read.
int read_small_file(const std::string &path, std::string &text) {
    std::ifstream f(path, std::ios::binary);
    if (!f.is_open())
        return 1;
    text.assign(size_t(MAX_FILE_BYTES), '\0');
    f.read(text.data(), MAX_FILE_BYTES);
    // A file shorter than the buffer sets the end and fail flags, which is normal here; only bad()
    // means a read error.
    if (f.bad())
        return 2;
    text.resize(size_t(f.gcount()));
    return 0;
}

// ombrix's own checks and messages: both files are tried, either failing
// leaves the shutter out.
bool load_one(int n, const std::string &dir, shutter &out, std::string &messages) {
    bool ok = true;
    std::string text;
    std::string config = get_nom_fichier_volet(n, dir, KIND_CONFIG);
    int rc = read_small_file(config, text);
    if (rc == 1) {
        messages += strf(MSG_CONFIG_NOT_FOUND, config.c_str());
        ok = false;
    } else if (rc != 0 || !parse_settings(text, out.s)) {
        messages += strf(MSG_CONFIG_FORMAT, config.c_str(), n);
        ok = false;
    }
    std::string counter = get_nom_fichier_volet(n, dir, KIND_COUNTER);
    // Parsed only to check the counter file; the code itself is dropped, as a plan does not use
    // it.
    int32_t code = 0;
    rc = read_small_file(counter, text);
    if (rc == 1) {
        messages += strf(MSG_COUNTER_NOT_FOUND, counter.c_str());
        ok = false;
    } else if (rc != 0 || !parse_counter(text, code)) {
        messages += strf(MSG_COUNTER_FORMAT, counter.c_str(), n);
        ok = false;
    }
    out.n = n;
    return ok;
}

// The text is appended, not passed through the format, so a '%' in it stays as it is.
std::string note(const shutter &sh, const std::string &text) {
    return strf(AUTO_NOTE_SHUTTER, sh.n, sh.s.nom.c_str()) + text;
}

// Sun event rounded to the minute, then the offset. A movement may fall on
// the day before or after (an evening past midnight in a northern summer);
// offsets of a day or more are refused, which also keeps any value of the
// file from overflowing.
void plan_sun_move(const shutter &sh, int action, day_plan &plan) {
    bool up = action == MOVE_UP;
    if (!(up ? plan.sun.has_rise : plan.sun.has_set)) {
        plan.notes.push_back(note(sh, up ? AUTO_NOTE_NO_SUNRISE : AUTO_NOTE_NO_SUNSET));
        return;
    }
    int32_t offset_mn = up ? sh.s.soleil_matin : sh.s.soleil_soir;
    // Accepts -1439 to 1439 minutes.
    if (offset_mn <= -int32_t(MINUTES_PER_DAY) || offset_mn >= int32_t(MINUTES_PER_DAY)) {
        plan.notes.push_back(note(sh, strf(AUTO_NOTE_BAD_OFFSET, move_name(action), offset_mn)));
        return;
    }
    std::string rule = up ? AUTO_RULE_SUNRISE : AUTO_RULE_SUNSET;
    if (offset_mn != 0)
        rule += strf(AUTO_RULE_OFFSET, offset_mn);
    time_t event = up ? plan.sun.rise : plan.sun.set;
    // Rounding comes before the offset, so the movement falls on a whole minute: a sunrise rounded
    // to 06:41 with an offset of -30 gives 06:11.
    time_t when = round_minute(event) + time_t(offset_mn) * 60;
    plan.moves.push_back({sh.n, sh.s.nom, action, when, rule});
}

void plan_absolute_move(const shutter &sh, int action, day_plan &out) {
    // Minutes since local midnight: 450 is 07:30, and 1440 is already refused.
    uint32_t m = action == MOVE_UP ? sh.s.absolu_matin : sh.s.absolu_soir;
    if (m >= MINUTES_PER_DAY) {
        out.notes.push_back(note(sh, strf(AUTO_NOTE_BAD_ABSOLUTE, move_name(action), m)));
        return;
    }
    // For a time that the spring clock change skips, the movement's time can differ from the
    // setting, while the rule still shows the setting. When the clocks go back, local_wall_time
    // takes the earlier of the two instants.
    time_t when = local_wall_time(out.date, m);
    out.moves.push_back({sh.n, sh.s.nom, action, when, strf(AUTO_RULE_ABSOLUTE, m / 60, m % 60)});
}

// Leaves either one note for the whole shutter, or a movement or a note for each direction its
// level allows.
void plan_shutter(const shutter &sh, day_plan &plan) {
    int level = sh.s.validation;
    if (level == LEVEL_NONE) {
        plan.notes.push_back(note(sh, AUTO_NOTE_NONE));
        return;
    }
    if (level != LEVEL_BOTH && level != LEVEL_DOWN_ONLY && level != LEVEL_UP_ONLY) {
        plan.notes.push_back(note(sh, strf(AUTO_NOTE_BAD_LEVEL, level)));
        return;
    }
    // Any other type_prog means fixed times, which are planned even on a polar day or night.
    bool sun = sh.s.type_prog == 0;
    if (sun && plan.sun.status != SUN_OK) {
        plan.notes.push_back(note(sh, plan.sun.status == SUN_POLAR_DAY ? AUTO_NOTE_POLAR_DAY
                                                                       : AUTO_NOTE_POLAR_NIGHT));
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

// Anything other than MOVE_UP counts as down, here and in move_word.
const char *move_name(int action) { return action == MOVE_UP ? AUTO_MOVE_UP : AUTO_MOVE_DOWN; }

const char *move_word(int action) { return action == MOVE_UP ? "up" : "down"; }

std::string strf(const char *fmt, ...) {
    va_list ap, copy;
    va_start(ap, fmt);
    // The measuring pass uses up the list it is given, so it works on a copy and the writing pass
    // keeps the original.
    va_copy(copy, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(len > 0 ? size_t(len) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own. A formatting error
    // gives a negative length and an empty string.
    if (len > 0)
        std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

// A shutter with a bad file is left out and the others still load; the messages of all failures
// are appended in shutter order.
std::vector<shutter> load_shutters(const std::string &dir, std::string &messages) {
    std::vector<shutter> out;
    for (int n : shutter_numbers(dir)) {
        shutter sh;
        if (load_one(n, dir, sh, messages))
            out.push_back(sh);
    }
    return out;
}

day_plan plan_day(const std::vector<shutter> &shutters, auto_date d, auto_place p) {
    day_plan plan;
    plan.date = d;
    // The movements need the day's bounds; without them the plan goes back with its date but no
    // movements or notes.
    if (!local_day_bounds(d, plan.start, plan.end))
        return plan;
    plan.sun = sun_times(d, p);
    for (const shutter &sh : shutters)
        plan_shutter(sh, plan);
    // Movements are gathered shutter by shutter, so they are put in time order here; shutter
    // number, then action, settle equal times.
    std::stable_sort(plan.moves.begin(), plan.moves.end(),
                     [](const movement &a, const movement &b) {
                         if (a.when != b.when)
                             return a.when < b.when;
                         if (a.n != b.n)
                             return a.n < b.n;
                         return a.action < b.action;
                     });
    return plan;
}
