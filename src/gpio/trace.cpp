// Pin trace: a Value Change Dump of every pin written, or the rtl_433 pulse
// data of the radio pin. Edges stay in memory until the end so that
// recording never slows a write down.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "gpio/backend.h"
#include "gpio/gpio.h"

namespace ombrix::gpio {
using namespace ombrix::base;

namespace {

using edge = gpio_trace::edge;

bool ends_with(const std::string &s, const char *suffix)
{
    std::string x(suffix);
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

// Replaces each %p with the process id, so that processes sharing one pattern write separate
// files: in process 42, "t-%p.vcd" becomes "t-42.vcd". Any other percent sign is copied as it
// stands.
std::string expand_pid(const char *pattern)
{
    std::string out;
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 'p') {
            out += std::to_string(getpid());
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// Writes i in base 94 with the printable characters from '!' to '~', lowest digit first: 0 gives
// "!", 93 gives "~", and 94 gives "!" followed by a double quote. The do loop makes 0 yield one
// character rather than an empty id.
std::string vcd_id(size_t i)
{
    std::string id;
    do {
        id += char('!' + i % 94);
        i /= 94;
    } while (i != 0);
    return id;
}

} // namespace

void gpio_trace::write_vcd(FILE *f, int64_t end_ns) const
{
    std::vector<int> pins;
    for (const edge &e : edges_)
        if (std::find(pins.begin(), pins.end(), e.pin) == pins.end())
            pins.push_back(e.pin);
    std::sort(pins.begin(), pins.end());
    auto id_of = [&](int pin) {
        return vcd_id(size_t(std::find(pins.begin(), pins.end(), pin) - pins.begin()));
    };

    std::fputs("$version ombrix $end\n", f);
    if (real_clock_)
        std::fprintf(f, "$comment t0_monotonic_ns=%lld $end\n", (long long)t0_monotonic_);
    std::fputs("$timescale 1 ns $end\n$scope module ombrix $end\n", f);
    for (int pin : pins)
        std::fprintf(f, "$var wire 1 %s wpi%d $end\n", id_of(pin).c_str(), pin);
    std::fputs("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n", f);
    for (int pin : pins)
        std::fprintf(f, "x%s\n", id_of(pin).c_str());
    std::fputs("$end\n", f);

    int64_t last_t = 0; // "#0" opens the dump
    std::vector<int> level(pins.size(), -1);
    for (const edge &e : edges_) {
        size_t i = size_t(std::find(pins.begin(), pins.end(), e.pin) - pins.begin());
        if (level[i] == e.level)
            continue;
        level[i] = e.level;
        if (e.t_ns != last_t)
            std::fprintf(f, "#%lld\n", (long long)e.t_ns);
        last_t = e.t_ns;
        std::fprintf(f, "%d%s\n", e.level, vcd_id(i).c_str());
    }
    if (end_ns > last_t)
        std::fprintf(f, "#%lld\n", (long long)end_ns);
}

// One "pulse gap" line per high pulse of the radio pin, in µs; writes
// that repeat the current level are not edges_.
void gpio_trace::write_ook(FILE *f, int64_t end_ns) const
{
    std::vector<std::pair<int64_t, int64_t>> pulses;
    int level = 0;
    int64_t rise = 0, fall = -1;
    for (const edge &e : edges_) {
        if (e.pin != ook_pin_ || e.level == level)
            continue;
        level = e.level;
        if (level != 0) {
            if (fall >= 0)
                pulses.back().second = e.t_ns - fall;
            rise = e.t_ns;
        } else {
            pulses.emplace_back(e.t_ns - rise, 0);
            fall = e.t_ns;
        }
    }
    if (level != 0) { // still high at the end
        pulses.emplace_back(end_ns - rise, 0);
        fall = end_ns;
    }
    if (!pulses.empty())
        pulses.back().second = end_ns - fall;

    std::fprintf(f, ";pulse data\n;version 1\n;timescale 1us\n;ook %zu pulses\n", pulses.size());
    for (const auto &[pulse, gap] : pulses)
        std::fprintf(f, "%lld %lld\n", (long long)((pulse + 500) / 1000),
                     (long long)((gap + 500) / 1000));
    std::fputs(";end\n", f);
}

void gpio_trace::open(const char *pattern, bool real, int64_t t0_monotonic_ns)
{
    path_ = expand_pid(pattern);
    real_clock_ = real;
    t0_monotonic_ = t0_monotonic_ns;
    edges_.clear();
    edges_.reserve(4096);
}

void gpio_trace::write(int64_t end_ns)
{
    if (path_.empty())
        return;
    FILE *f = std::fopen(path_.c_str(), "w");
    if (f == nullptr)
        return;
    if (ends_with(path_, ".ook"))
        write_ook(f, end_ns);
    else
        write_vcd(f, end_ns);
    std::fclose(f);
    path_.clear();
    edges_.clear();
}

} // namespace ombrix::gpio
