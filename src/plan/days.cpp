// Dates and local days.
//
// A "day" is local: from one local midnight to the next, as mktime sees them,
// so it lasts 23 or 25 hours on a DST change.
#include <cstdio>

#include "plan/plan.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::plan {

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

std::tm local_tm(time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

bool shows(time_t t, auto_date d, uint32_t m)
{
    std::tm tm = local_tm(t);
    return tm.tm_year + 1900 == d.year && tm.tm_mon + 1 == d.month && tm.tm_mday == d.day &&
           uint32_t(tm.tm_hour * 60 + tm.tm_min) == m && tm.tm_sec == 0;
}

time_t make_local(auto_date d, uint32_t m, int isdst)
{
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = int(m / 60);
    tm.tm_min = int(m % 60);
    tm.tm_isdst = isdst;
    return mktime(&tm);
}

} // namespace

bool parse_date(const std::string &text, auto_date &out)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    int v[3] = {0, 0, 0};
    const size_t start[3] = {0, 5, 8}, len[3] = {4, 2, 2};
    for (int f = 0; f < 3; ++f)
        for (size_t i = start[f]; i < start[f] + len[f]; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            v[f] = v[f] * 10 + (text[i] - '0');
        }
    // mktime and the sun tables are sound over this span.
    if (v[0] < 1901 || v[0] > 2999 || v[1] < 1 || v[1] > 12 || v[2] < 1 ||
        v[2] > days_in_month(v[0], v[1]))
        return false;
    out = {v[0], v[1], v[2]};
    return true;
}

std::string format_date(auto_date d)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

auto_date add_days(auto_date d, int days)
{
    d.day += days;
    while (d.day > days_in_month(d.year, d.month)) {
        d.day -= days_in_month(d.year, d.month);
        if (++d.month > 12) {
            d.month = 1;
            ++d.year;
        }
    }
    while (d.day < 1) {
        if (--d.month < 1) {
            d.month = 12;
            --d.year;
        }
        d.day += days_in_month(d.year, d.month);
    }
    return d;
}

auto_date local_date(time_t t)
{
    std::tm tm = local_tm(t);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

bool local_day_bounds(auto_date d, time_t &start, time_t &end)
{
    start = local_wall_time(d, 0);
    end = local_wall_time(add_days(d, 1), 0);
    return start != time_t(-1) && end != time_t(-1) && end > start;
}

std::string format_hm(time_t t)
{
    std::tm tm = local_tm(t);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return buf;
}

time_t local_wall_time(auto_date d, uint32_t m)
{
    // Summer time first: on the night the clocks go back, the earlier of the
    // two instants that show this time.
    for (int isdst : {1, 0}) {
        time_t t = make_local(d, m, isdst);
        if (t != time_t(-1) && shows(t, d, m))
            return t;
    }
    return make_local(d, m, -1);
}

} // namespace ombrix::plan
