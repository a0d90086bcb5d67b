// The next movement of one shutter, for a program that shows the plan
// without carrying it out.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "plan/plan.h"
#include "plan/plan_texts.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::plan {

namespace {

bool same_date(auto_date a, auto_date b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// ombrix-auto --run carries out a movement of day d while the clock shows
// d or the day before or after it; one that an offset pushes further (an
// evening past midnight, then nearly a day more) never runs.
bool carried_out(const day_plan &plan, const movement &m)
{
    time_t first, unused, last_start, last;
    return local_day_bounds(add_days(plan.date, -1), first, unused) &&
           local_day_bounds(add_days(plan.date, 1), last_start, last) && m.when >= first &&
           m.when < last;
}

std::string json_text(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += strf("\\u%04x", unsigned(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

bool parse_degrees(const std::string &text, double limit, double &out)
{
    std::string t = text;
    for (char &c : t)
        if (c == ',')
            c = '.';
    if (t.empty() || std::strspn(t.c_str(), "+-.0123456789") != t.size())
        return false;
    char *end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(v) || v < -limit || v > limit)
        return false;
    out = v;
    return true;
}

std::optional<next_move> next_movement(const volet_settings &s, time_t t, auto_place p)
{
    const std::vector<shutter> one{{0, s}};
    auto_date today = local_date(t), last = add_days(today, NEXT_HORIZON_DAYS);
    std::optional<next_move> best;
    // A movement that lands on the last day may come from the day after.
    for (int i = -1; i <= NEXT_HORIZON_DAYS + 1; ++i) {
        day_plan plan = plan_day(one, add_days(today, i), p);
        for (const movement &m : plan.moves) {
            if (m.when <= t || !carried_out(plan, m))
                continue;
            // Raising first at the same minute, as in the plan's order.
            if (!best || m.when < best->at || (m.when == best->at && m.action < best->action))
                best = next_move{m.when, m.action, m.rule};
        }
    }
    time_t last_start, last_end;
    if (best && (!local_day_bounds(last, last_start, last_end) || best->at >= last_end))
        return std::nullopt;
    return best;
}

std::string format_iso_local(time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    return strf("%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, off % 3600 / 60);
}

std::string format_next_json(const next_move &m)
{
    return "{\"at\": " + json_text(format_iso_local(m.at)) +
           ", \"move\": " + json_text(move_word(m.action)) + ", \"rule\": " + json_text(m.rule) +
           "}";
}

std::string format_next_line(const next_move &m, time_t now)
{
    auto_date day = local_date(m.at), today = local_date(now);
    std::string hm = format_hm(m.at);
    if (same_date(day, today))
        return strf(PLAN_NEXT_LINE, move_name(m.action), hm.c_str(), m.rule.c_str());
    if (same_date(day, add_days(today, 1)))
        return strf(PLAN_NEXT_LINE_TOMORROW, move_name(m.action), hm.c_str(), m.rule.c_str());
    std::string date = strf("%02d/%02d", day.day, day.month);
    return strf(PLAN_NEXT_LINE_DATE, move_name(m.action), date.c_str(), hm.c_str(), m.rule.c_str());
}

} // namespace ombrix::plan
