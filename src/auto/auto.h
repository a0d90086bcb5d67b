// ombrix-auto: prints the plan of a day and a place (src/plan) as a table or
// a crontab fragment, and carries it out through ombrix.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/base.h"
#include "plan/plan.h"
#include "records/records.h"

namespace ombrix::autoprog {

enum { MODE_TABLE, MODE_CRONTAB, MODE_RUN, MODE_HELP };

struct auto_options {
    int mode = MODE_TABLE;
    std::string dir; // ends with "/"
    bool has_date = false;
    ombrix::plan::auto_date date;
    ombrix::plan::auto_place place;
    int days = 1;
};

// The daemon's pace, in seconds.
struct daemon_timing {
    int64_t tick_s;  // wakes at every whole minute to follow the clock and the files
    int64_t jump_s;  // a wake this far from its target means the clock was set
    int64_t grace_s; // an older movement (suspend, clock set forward) is not made up for
};
inline constexpr daemon_timing DAEMON = {60, 120, 600};

// The clock of the daemon; tests give a virtual one.
struct auto_clock {
    std::function<time_t()> now;
    // Waits until t; false when the daemon must stop (SIGTERM, SIGINT, end of a virtual run).
    std::function<bool(time_t)> sleep_until;
};

// 0, or 2 with a French message in error.
int parse_options(int argc, char **argv, auto_options &o, std::string &error);
std::string format_table(const ombrix::plan::day_plan &plan, ombrix::plan::auto_place p);
std::string format_crontab(const std::vector<ombrix::plan::day_plan> &plans,
                           const std::string &ombrix, ombrix::plan::auto_place p);
// Canonical path of the ombrix to run: on PATH, else beside this program; empty if none.
std::string find_ombrix();

// Status of the run of one movement (ombrix's exit status, or 128 + signal).
int run_ombrix(const std::string &ombrix, int n, int action);
auto_clock real_clock();
// OMBRIX_AUTO_CLOCK="virtual START END" (local YYYY-MM-DDTHH:MM): time starts at
// START, every wait completes at once, and the run ends at END.
bool virtual_clock(const std::string &setting, auto_clock &out, std::string &error);
// Blocks SIGTERM and SIGINT so that the clock can wait for them.
void block_daemon_signals();
int run_daemon(const auto_options &o, const std::string &ombrix, const auto_clock &clock);

} // namespace ombrix::autoprog
