// Local days and the sun's rising and setting in them.
//
// A "day" is local: from one local midnight to the next, as mktime sees them,
// so it lasts 23 or 25 hours on a DST change. The sun rises or sets when its
// centre is 50' below the horizon (refraction and semi-diameter).
#include <libnova/apparent_position.h>
#include <libnova/rise_set.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <vector>

#include "auto/auto.h"

namespace {

constexpr double UNIX_EPOCH_JD = 2440587.5;
constexpr int64_t DAY_S = 86400;
// libnova answers for a day around the instant asked; samples every 6 hours
// from a day before to a day after catch every event of the local day.
constexpr int64_t SAMPLE_STEP_S = 6 * 3600;
constexpr int64_t REFINE_STEP_S = 600, REFINE_REACH_S = 3600;
// Estimates of one event from different samples lie within seconds; two
// events of a kind are hours apart.
constexpr int64_t SAME_EVENT_S = 1800;
constexpr size_t CACHE_DAYS = 8;
constexpr double SUN_PARALLAX_DEG = 8.794 / 3600.0; // at 1 au

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

double jd_of(time_t t) { return double(t) / double(DAY_S) + UNIX_EPOCH_JD; }

time_t time_of(double jd) { return time_t(std::llround((jd - UNIX_EPOCH_JD) * double(DAY_S))); }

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

// libnova gives the sun's mean place for the J2000 equinox, and its own
// solar rise and set use that as is: about 90 s early in 2026, more every
// year. Rise and set are therefore asked with the apparent place of date
// (precession, nutation, aberration).
void apparent_sun(double jd, ln_equ_posn *out)
{
    ln_equ_posn mean, no_motion{0, 0};
    ln_get_solar_equ_coords(jd, &mean);
    ln_get_apparent_posn(&mean, &no_motion, jd, out);
}

double sun_altitude(time_t t, ln_lnlat_posn &obs)
{
    ln_equ_posn equ;
    ln_hrz_posn hrz;
    apparent_sun(jd_of(t), &equ);
    ln_get_hrz_from_equ(&equ, &obs, jd_of(t), &hrz);
    // Seen from the ground, not the Earth's centre: the sun's parallax
    // counts on a short polar-edge day, where the sun barely climbs.
    return hrz.alt - SUN_PARALLAX_DEG * std::cos(hrz.alt * M_PI / 180.0);
}

// libnova's interpolation drifts by minutes when the sun only grazes the
// horizon (a short polar-edge day): the crossing nearest its estimate is
// bracketed and bisected on the altitude to the second.
time_t refine(time_t estimate, bool rising, ln_lnlat_posn &obs)
{
    auto above = [&](time_t t) { return sun_altitude(t, obs) > LN_SOLAR_STANDART_HORIZON; };
    for (int64_t span = REFINE_STEP_S; span <= REFINE_REACH_S; span += REFINE_STEP_S)
        for (time_t lo : {estimate - span, estimate + span - REFINE_STEP_S}) {
            time_t hi = lo + REFINE_STEP_S;
            if (above(lo) == above(hi) || above(hi) != rising)
                continue;
            while (hi - lo > 1) {
                time_t mid = lo + (hi - lo) / 2;
                (above(mid) == rising ? hi : lo) = mid;
            }
            return hi;
        }
    return estimate;
}

// Several samples find the same event: one refined time per event, sorted.
void distinct_events(std::vector<time_t> &events, bool rising, ln_lnlat_posn &obs)
{
    std::sort(events.begin(), events.end());
    std::vector<time_t> out;
    for (time_t e : events)
        if (out.empty() || e - out.back() > SAME_EVENT_S)
            out.push_back(e);
    for (time_t &e : out)
        e = refine(e, rising, obs);
    std::sort(out.begin(), out.end());
    events = out;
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

sun_day sun_times(auto_date d, auto_place p)
{
    sun_day out;
    time_t start, end;
    if (!local_day_bounds(d, start, end))
        return out;
    // The daemon asks for the same few days every minute.
    struct cached {
        time_t start, end;
        double lat, lon;
        sun_day sun;
    };
    static std::vector<cached> cache;
    for (const cached &c : cache)
        if (c.start == start && c.end == end && c.lat == p.lat && c.lon == p.lon)
            return c.sun;

    ln_lnlat_posn obs{p.lon, p.lat};
    std::vector<time_t> rises, sets;
    for (time_t t = start - DAY_S; t <= end + DAY_S; t += SAMPLE_STEP_S) {
        ln_rst_time rst;
        if (ln_get_body_rst_horizon(jd_of(t), &obs, apparent_sun, LN_SOLAR_STANDART_HORIZON, &rst) != 0)
            continue;
        rises.push_back(time_of(rst.rise));
        sets.push_back(time_of(rst.set));
    }
    distinct_events(rises, true, obs);
    distinct_events(sets, false, obs);
    for (time_t r : rises)
        if (r >= start && r < end) {
            out.rise = r;
            out.has_rise = true;
            break;
        }
    // The evening's setting follows the morning's rising, even past
    // midnight (high latitudes in summer); without a rising, the last
    // setting of the day.
    for (time_t s : sets) {
        bool fits = out.has_rise ? s > out.rise && s <= out.rise + DAY_S : s >= start && s < end;
        if (fits && !(out.has_set && out.has_rise)) {
            out.set = s;
            out.has_set = true;
        }
    }
    if (!out.has_rise && !out.has_set)
        out.status = sun_altitude(start + (end - start) / 2, obs) > LN_SOLAR_STANDART_HORIZON
                         ? SUN_POLAR_DAY
                         : SUN_POLAR_NIGHT;
    if (cache.size() >= CACHE_DAYS)
        cache.erase(cache.begin());
    cache.push_back({start, end, p.lat, p.lon, out});
    return out;
}
