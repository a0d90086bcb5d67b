// The sun's rising and setting in a local day.
//
// The sun rises or sets when its centre is 50' below the horizon
// (refraction and semi-diameter).
#include <libnova/earth.h>
#include <libnova/nutation.h>
#include <libnova/precession.h>
#include <libnova/rise_set.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

#include "plan/plan.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::plan {

namespace {

constexpr double UNIX_EPOCH_JD = 2440587.5;
constexpr int64_t DAY_S = 86400;
// libnova answers for a day around the instant asked; samples every 6 hours
// from a day before to a day after catch every event of the local day.
constexpr int64_t SAMPLE_STEP_S = 6 * 3600;
constexpr int64_t REFINE_STEP_S = 600, REFINE_REACH_S = 4 * 3600;
// Two events of a kind are hours apart.
constexpr int64_t SAME_EVENT_S = 1800;
// libnova misses some crossings on the first days of light after a polar
// night; when an event is missing, a scan of the altitude at this step
// seeds them too.
constexpr int64_t SCAN_STEP_S = 600;
// The daemon asks for three days every minute, the hub for a week.
constexpr size_t CACHE_DAYS = 16;
constexpr double SUN_PARALLAX_DEG = 8.794 / 3600.0; // at 1 au
constexpr double ABERRATION_DEG = 20.4898 / 3600.0; // at 1 au
constexpr double J2000_JD = 2451545.0;
constexpr double J2000_OBLIQUITY_DEG = 23.4392911;

double jd_of(time_t t) { return double(t) / double(DAY_S) + UNIX_EPOCH_JD; }

time_t time_of(double jd) { return time_t(std::llround((jd - UNIX_EPOCH_JD) * double(DAY_S))); }

double rad(double deg) { return deg * std::numbers::pi / 180.0; }
double deg(double rad) { return rad * 180.0 / std::numbers::pi; }

void ecliptic_to_equatorial(double lam, double bet, double eps, double &ra, double &dec)
{
    ra = std::atan2(std::sin(lam) * std::cos(eps) - std::tan(bet) * std::sin(eps), std::cos(lam));
    dec = std::asin(std::sin(bet) * std::cos(eps) + std::cos(bet) * std::sin(eps) * std::sin(lam));
}

void equatorial_to_ecliptic(double ra, double dec, double eps, double &lam, double &bet)
{
    lam = std::atan2(std::sin(ra) * std::cos(eps) + std::tan(dec) * std::sin(eps), std::cos(ra));
    bet = std::asin(std::sin(dec) * std::cos(eps) - std::cos(dec) * std::sin(eps) * std::sin(ra));
}

// The sun's apparent place of date. libnova's own solar rise and set take
// its J2000 place as of date (about 90 s early in 2026, more every year),
// and its equatorial solar place mixes the J2000 ecliptic with the
// obliquity of date (10" in declination, a minute on a grazing polar day).
// So: J2000 ecliptic place, J2000 obliquity, precession to date, then
// nutation and aberration in longitude and the true obliquity.
void apparent_sun(double jd, ln_equ_posn *out)
{
    ln_lnlat_posn ecl;
    ln_get_solar_ecl_coords(jd, &ecl);
    double ra, dec, lam, bet;
    ecliptic_to_equatorial(rad(ecl.lng), rad(ecl.lat), rad(J2000_OBLIQUITY_DEG), ra, dec);
    ln_equ_posn j2000{deg(ra), deg(dec)}, mean;
    ln_get_equ_prec2(&j2000, J2000_JD, jd, &mean);
    ln_nutation nut;
    ln_get_nutation(jd, &nut);
    equatorial_to_ecliptic(rad(mean.ra), rad(mean.dec), rad(nut.ecliptic), lam, bet);
    lam += rad(nut.longitude - ABERRATION_DEG / ln_get_earth_solar_dist(jd));
    ecliptic_to_equatorial(lam, bet, rad(nut.ecliptic + nut.obliquity), ra, dec);
    out->ra = std::fmod(deg(ra) + 360.0, 360.0);
    out->dec = deg(dec);
}

double sun_altitude(time_t t, ln_lnlat_posn &obs)
{
    ln_equ_posn equ;
    ln_hrz_posn hrz;
    apparent_sun(jd_of(t), &equ);
    ln_get_hrz_from_equ(&equ, &obs, jd_of(t), &hrz);
    // Seen from the ground, not the Earth's centre: the sun's parallax
    // counts on a short polar-edge day, where the sun barely climbs.
    return hrz.alt - SUN_PARALLAX_DEG * std::cos(rad(hrz.alt));
}

// libnova's interpolation drifts by minutes when the sun only grazes the
// horizon (a short polar-edge day), and may even report a crossing that
// does not happen: the crossing nearest its estimate is bracketed and
// bisected on the altitude to the second, and an estimate with no crossing
// near it is dropped.
bool refine(time_t &event, bool rising, ln_lnlat_posn &obs)
{
    auto above = [&](time_t t) { return sun_altitude(t, obs) > LN_SOLAR_STANDART_HORIZON; };
    for (int64_t span = REFINE_STEP_S; span <= REFINE_REACH_S; span += REFINE_STEP_S)
        for (time_t lo : {event - span, event + span - REFINE_STEP_S}) {
            time_t hi = lo + REFINE_STEP_S;
            if (above(lo) == above(hi) || above(hi) != rising)
                continue;
            while (hi - lo > 1) {
                time_t mid = lo + (hi - lo) / 2;
                (above(mid) == rising ? hi : lo) = mid;
            }
            event = hi;
            return true;
        }
    return false;
}

// Seeds of one event come close together: one of them is refined to its
// crossing, and seeds that still meet there are merged.
std::vector<time_t> distinct_events(std::vector<time_t> seeds, bool rising, ln_lnlat_posn &obs)
{
    std::sort(seeds.begin(), seeds.end());
    std::vector<time_t> events, out;
    for (size_t i = 0; i < seeds.size(); ++i) {
        time_t e = seeds[i];
        if ((i == 0 || seeds[i] - seeds[i - 1] > SAME_EVENT_S) && refine(e, rising, obs))
            events.push_back(e);
    }
    std::sort(events.begin(), events.end());
    for (time_t e : events)
        if (out.empty() || e - out.back() > SAME_EVENT_S)
            out.push_back(e);
    return out;
}

void libnova_seeds(time_t start, time_t end, ln_lnlat_posn &obs, std::vector<time_t> &rises,
                   std::vector<time_t> &sets)
{
    for (time_t t = start - DAY_S; t <= end + DAY_S; t += SAMPLE_STEP_S) {
        ln_rst_time rst;
        if (ln_get_body_rst_horizon(jd_of(t), &obs, apparent_sun, LN_SOLAR_STANDART_HORIZON,
                                    &rst) != 0 ||
            !std::isfinite(rst.rise) || !std::isfinite(rst.set))
            continue;
        rises.push_back(time_of(rst.rise));
        sets.push_back(time_of(rst.set));
    }
}

void scan_seeds(time_t start, time_t end, ln_lnlat_posn &obs, std::vector<time_t> &rises,
                std::vector<time_t> &sets)
{
    bool was_above = sun_altitude(start, obs) > LN_SOLAR_STANDART_HORIZON;
    for (time_t t = start + SCAN_STEP_S; t <= end + DAY_S; t += SCAN_STEP_S) {
        bool above = sun_altitude(t, obs) > LN_SOLAR_STANDART_HORIZON;
        if (above != was_above)
            (above ? rises : sets).push_back(t - SCAN_STEP_S / 2);
        was_above = above;
    }
}

// The day's first rising; the evening's setting follows it, even past
// midnight (high latitudes in summer); without a rising, the last setting
// of the day.
sun_day pick_events(const std::vector<time_t> &rise_seeds, const std::vector<time_t> &set_seeds,
                    time_t start, time_t end, ln_lnlat_posn &obs)
{
    sun_day out;
    for (time_t r : distinct_events(rise_seeds, true, obs))
        if (r >= start && r < end) {
            out.rise = r;
            out.has_rise = true;
            break;
        }
    for (time_t s : distinct_events(set_seeds, false, obs)) {
        bool fits = out.has_rise ? s > out.rise && s <= out.rise + DAY_S : s >= start && s < end;
        if (fits && !(out.has_set && out.has_rise)) {
            out.set = s;
            out.has_set = true;
        }
    }
    return out;
}

} // namespace

sun_day sun_times(auto_date d, auto_place p)
{
    sun_day out;
    time_t start, end;
    if (!local_day_bounds(d, start, end))
        return out;
    struct cached {
        time_t start, end;
        double lat, lon;
        sun_day sun;
    };
    static std::mutex cache_mu;
    static std::vector<cached> cache;
    {
        std::lock_guard g(cache_mu);
        for (const cached &c : cache)
            if (c.start == start && c.end == end && c.lat == p.lat && c.lon == p.lon)
                return c.sun;
    }

    ln_lnlat_posn obs{p.lon, p.lat};
    std::vector<time_t> rises, sets;
    libnova_seeds(start, end, obs, rises, sets);
    out = pick_events(rises, sets, start, end, obs);
    if (!out.has_rise || !out.has_set) {
        scan_seeds(start, end, obs, rises, sets);
        out = pick_events(rises, sets, start, end, obs);
    }
    if (!out.has_rise && !out.has_set)
        out.status = sun_altitude(start + (end - start) / 2, obs) > LN_SOLAR_STANDART_HORIZON
                         ? SUN_POLAR_DAY
                         : SUN_POLAR_NIGHT;
    std::lock_guard g(cache_mu);
    if (cache.size() >= CACHE_DAYS)
        cache.erase(cache.begin());
    cache.push_back({start, end, p.lat, p.lon, out});
    return out;
}

} // namespace ombrix::plan
