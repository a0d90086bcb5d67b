// ombrix-verif: dry pulse trains on the real clock and simulated pins, then
// the figures and a verdict on whether this board, as configured, keeps the
// RTS timing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How the trains went, and what the process was granted for them.
struct verif_figures {
    int commands = 0;
    int frames = 0;
    int good_frames = 0;
    int short_trains = 0;  // fewer than three frames kept their timing
    int lost_commands = 0; // not one frame kept it
    int extra = 0;
    double p50_us = 0, p99_us = 0, max_us = 0; // absolute segment error
    bool realtime = false;
    bool locked = false;
};

// What the board gets.
enum verif_verdict {
    VERIF_KEEPS,   // every command sent its three frames in time
    VERIF_FRAGILE, // each command had a readable frame, but only thanks to repeats
    VERIF_FAILS,   // some command had no frame in time at all
};

// Absolute errors (ns, any sign) of every segment into p50, p99 and max in µs.
void segment_figures(std::vector<int64_t> errors_ns, verif_figures &f);
verif_verdict verdict_of(const verif_figures &f);

// What was found about the privileges of this process and of the ombrix
// program beside it, for the advice.
struct verif_privileges {
    bool root = false;
    long rtprio_limit = 0;     // RLIMIT_RTPRIO, -1 unlimited
    bool own_caps = false;     // cap_sys_nice among this process's permitted
    bool ombrix_found = false; // an ombrix beside this program
    bool ombrix_caps = false;  // it carries file capabilities
    bool gpio_group_exists = false;
    bool in_gpio_group = false;
};
verif_privileges privileges_here(const std::string &ombrix_path);

// The French report: figures, verdict, what to change.
std::string verif_report(const verif_figures &f, const verif_privileges &p,
                         const std::string &ombrix_path);
