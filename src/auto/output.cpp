// The plan as a French table and as a crontab fragment.
#include <algorithm>
#include <ctime>

#include "auto/auto.h"
#include "auto/auto_texts.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::plan;

namespace ombrix::autoprog {

namespace {

// Characters, not bytes: the labels are UTF-8.
size_t text_width(const std::string &s)
{
    // A UTF-8 continuation byte has 10 as its top bits and is skipped: "é" is C3 A9, only C3
    // counts, so its width is 1.
    return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Text that fills or exceeds its column still gets one blank, so it never runs into the next cell.
std::string pad(const std::string &s, size_t width)
{
    size_t w = text_width(s);
    return w >= width ? s + " " : s + std::string(width - w, ' ');
}

std::string zone_name(time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    // When strftime returns 0 the buffer's content is undefined, so it must not be used.
    return std::strftime(buf, sizeof buf, "%Z", &tm) > 0 ? buf : "?";
}

std::string zone_names(const day_plan &plan)
{
    // The plan's end is the next midnight; one second earlier is still inside the day. Two names
    // appear only when the zone name differs between its two ends, as on a DST change.
    std::string first = zone_name(plan.start), last = zone_name(plan.end - 1);
    return first == last ? first : first + " puis " + last;
}

// Marks a time that falls on the day before or after its plan's day.
std::string time_label(const day_plan &plan, time_t t)
{
    std::string hm = format_hm(t);
    // The end is exclusive: a time exactly on the next midnight already carries the next-day mark.
    if (t >= plan.end)
        return hm + AUTO_TABLE_NEXT_DAY;
    if (t < plan.start)
        return hm + AUTO_TABLE_DAY_BEFORE;
    return hm;
}

std::string sun_lines(const day_plan &plan)
{
    if (plan.sun.status == SUN_POLAR_DAY)
        return AUTO_TABLE_POLAR_DAY;
    if (plan.sun.status == SUN_POLAR_NIGHT)
        return AUTO_TABLE_POLAR_NIGHT;
    // Rounded as in plan_sun_move, so this line agrees with a movement that has no offset. A day
    // may have one event without the other.
    std::string rise =
        plan.sun.has_rise ? time_label(plan, round_minute(plan.sun.rise)) : AUTO_TABLE_NO_EVENT;
    std::string set =
        plan.sun.has_set ? time_label(plan, round_minute(plan.sun.set)) : AUTO_TABLE_NO_EVENT;
    return strf(AUTO_TABLE_SUN, rise.c_str(), set.c_str());
}

// Cron runs its command through the shell: a path with other characters is
// quoted, and '%' (a line feed for cron) escaped.
std::string cron_word(const std::string &path)
{
    bool plain = std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    });
    if (plain)
        return path;
    std::string out = "'";
    for (char c : path) {
        // A quote cannot be escaped inside single quotes, so the string is closed, an escaped
        // quote added and the string reopened: a'b becomes 'a'\''b'.
        if (c == '\'')
            out += "'\\''";
        else if (c == '%')
            out += "\\%";
        else
            out += c;
    }
    return out + "'";
}

} // namespace

std::string format_table(const day_plan &plan, auto_place p)
{
    std::string out = strf(AUTO_TABLE_TITLE, format_date(plan.date).c_str(), p.lat, p.lon,
                           zone_names(plan).c_str());
    out += sun_lines(plan);
    out += "\n";
    if (plan.moves.empty()) {
        out += AUTO_TABLE_EMPTY;
    } else {
        // The name and time columns grow to their widest cell, header included, plus two blanks.
        // The rule comes last and needs no padding.
        size_t name_w = text_width(AUTO_TABLE_HEADER[1]), time_w = text_width(AUTO_TABLE_HEADER[3]);
        for (const movement &m : plan.moves) {
            name_w = std::max(name_w, text_width(m.nom));
            time_w = std::max(time_w, text_width(time_label(plan, m.when)));
        }
        const size_t widths[] = {6, name_w + 2, 11, time_w + 2};
        for (size_t i = 0; i < 4; ++i)
            out += pad(AUTO_TABLE_HEADER[i], widths[i]);
        out += std::string(AUTO_TABLE_HEADER[4]) + "\n";
        for (const movement &m : plan.moves)
            out += pad(std::to_string(m.n), widths[0]) + pad(m.nom, widths[1]) +
                   pad(move_name(m.action), widths[2]) + pad(time_label(plan, m.when), widths[3]) +
                   m.rule + "\n";
    }
    for (const std::string &n : plan.notes)
        out += n + "\n";
    return out;
}

std::string format_crontab(const std::vector<day_plan> &plans, const std::string &ombrix,
                           auto_place p)
{
    // The title below reads front() and back(), which need at least one plan.
    if (plans.empty())
        return "";
    std::string out = strf(AUTO_CRON_TITLE, format_date(plans.front().date).c_str(),
                           format_date(plans.back().date).c_str(), p.lat, p.lon);
    std::string command = cron_word(ombrix);
    for (const day_plan &plan : plans) {
        std::string date = format_date(plan.date);
        for (const std::string &n : plan.notes)
            out += strf(AUTO_CRON_NOTE, date.c_str(), n.c_str());
        for (const movement &m : plan.moves) {
            std::tm tm{};
            localtime_r(&m.when, &tm);
            out += strf(AUTO_CRON_MOVE, date.c_str(), m.n, m.nom.c_str(), move_name(m.action),
                        m.rule.c_str());
            // Day and month come from the movement's own time, not from the plan's date: a
            // movement of the 30 June plan at 00:10 the next night gives "10 0 1 7 *". tm_mon
            // counts from 0, hence the + 1.
            out += strf("%d %d %d %d * %s %d %s\n", tm.tm_min, tm.tm_hour, tm.tm_mday,
                        tm.tm_mon + 1, command.c_str(), m.n, move_word(m.action));
        }
    }
    return out;
}

} // namespace ombrix::autoprog
