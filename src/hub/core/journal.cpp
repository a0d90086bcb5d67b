// The hub's journal: one French line per event on standard output, which
// the service manager keeps; a line repeated within a minute is counted.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "hub/hub.h"
#include "hub/texts.h"

namespace {

using steady = std::chrono::steady_clock;
using tp = steady::time_point;

std::mutex log_mu;

void write_line(bool merge, const char *fmt, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    static std::map<std::string, std::pair<tp, unsigned>> recent;
    std::lock_guard g(log_mu);
    tp now = steady::now();
    auto it = recent.find(buf);
    if (merge && it != recent.end() && now - it->second.first < std::chrono::minutes(1)) {
        ++it->second.second;
        return;
    }
    unsigned skipped = it != recent.end() ? it->second.second : 0;
    if (recent.size() > 512)
        recent.clear();
    recent[buf] = {now, 0};
    std::fputs(buf, stdout);
    if (skipped > 0)
        std::printf(HUB_LOG_REPEATED, skipped);
    else
        std::fputs("\n", stdout);
    std::fflush(stdout);
}

} // namespace

void hub_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_line(true, fmt, ap);
    va_end(ap);
}

void hub_log_always(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_line(false, fmt, ap);
    va_end(ap);
}
