// Figures, verdict and advice of ombrix-verif.
#include "verif/verif.h"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/base.h"
#include "rts/rts.h"
#include "verif/texts.h"

using namespace ombrix::base;
using namespace ombrix::rts;

namespace {

double at_share(const std::vector<int64_t> &sorted, double share)
{
    if (sorted.empty())
        return 0;
    size_t i = size_t(share * double(sorted.size() - 1) + 0.5);
    return double(sorted[std::min(i, sorted.size() - 1)]) / 1000.0;
}

// A board "keeps" the timing when repeats are the exception: one frame in
// twenty may still be off, as long as every train got its three.
constexpr int KEEPS_MISSED_PER_100_FRAMES = 5;

// The gpio group's id from /etc/group itself: the static builds for the
// boards have no name service to ask.
bool gpio_gid(gid_t &gid)
{
    std::ifstream in("/etc/group");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("gpio:", 0) != 0)
            continue;
        // Starts after "gpio:" to find the end of the password field. In "gpio:x:997:pi" that is
        // index 6, and the id is read from index 7.
        size_t at = line.find(':', 5);
        if (at == std::string::npos)
            return false;
        char *end = nullptr;
        long v = std::strtol(line.c_str() + at + 1, &end, 10);
        // Refuses an id field without digits or one not closed by a colon.
        if (end == line.c_str() + at + 1 || *end != ':' || v < 0)
            return false;
        gid = gid_t(v);
        return true;
    }
    return false;
}

// Whole milliseconds of a train with extra repeats.
std::string train_ms(int extra)
{
    return strf("%lld", (long long)(rts_train_us(extra) + 500) / 1000);
}

// What each value of ombrix-hub's repeat costs on the air, and the longest
// train the catch-up repeats may make.
std::string budget()
{
    std::string repeats, lengths;
    for (int r = 1; r <= RTS.max_asked_frames; ++r) {
        repeats += (r > 1 ? ", " : "") + strf("%d", r);
        lengths += (r > 1 ? ", " : "") + train_ms(r);
    }
    return strf(VERIF_BUDGET, train_ms(0).c_str(), repeats.c_str(), lengths.c_str(),
                train_ms(RTS.max_extra_frames).c_str(), RTS_GOOD_FRAMES + RTS.max_extra_frames);
}

} // namespace

// Takes its own copy because it makes the errors absolute and sorts them; the caller's list keeps
// its signs and order.
void segment_figures(std::vector<int64_t> errors, verif_figures &f)
{
    for (int64_t &e : errors)
        e = e < 0 ? -e : e;
    std::sort(errors.begin(), errors.end());
    f.p50_us = at_share(errors, 0.50);
    f.p99_us = at_share(errors, 0.99);
    f.max_us = errors.empty() ? 0 : double(errors.back()) / 1000.0;
}

verif_verdict verdict_of(const verif_figures &f)
{
    // Without a single command nothing has been shown, so that counts as a failure too.
    if (f.commands == 0 || f.lost_commands > 0)
        return VERIF_FAILS;
    // Cross-multiplied to stay in integers, widened to 64 bits. For 20 commands with 60 good
    // frames, 63 sent gives 300 <= 315 and keeps; 64 sent gives 400 > 320 and is fragile.
    if (f.short_trains == 0 &&
        int64_t(f.frames - f.good_frames) * 100 <= int64_t(f.frames) * KEEPS_MISSED_PER_100_FRAMES)
        return VERIF_KEEPS;
    return VERIF_FRAGILE;
}

verif_privileges privileges_here(const std::string &ombrix_path)
{
    verif_privileges p;
    p.root = geteuid() == 0;
    rlimit lim{};
    if (getrlimit(RLIMIT_RTPRIO, &lim) == 0)
        p.rtprio_limit = lim.rlim_cur == RLIM_INFINITY ? -1 : long(lim.rlim_cur);
    // Pid 0 means the calling thread. Version 3 of the call fills two 32-bit words per set, hence
    // the array of two; CAP_SYS_NICE lies in the first.
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    p.own_caps = syscall(SYS_capget, &h, d) == 0 && (d[0].permitted >> CAP_SYS_NICE & 1u) != 0;
    p.ombrix_found = access(ombrix_path.c_str(), X_OK) == 0;
    // A size of 0 asks for the attribute's length alone. A missing attribute returns -1 and reads
    // as no capabilities.
    p.ombrix_caps =
        p.ombrix_found && getxattr(ombrix_path.c_str(), "security.capability", nullptr, 0) > 0;
    if (gid_t gid; gpio_gid(gid)) {
        p.gpio_group_exists = true;
        gid_t groups[256];
        // getgroups returns -1 when there are more than 256 groups, and the max below then makes
        // the searched range empty. The effective group is compared separately because the list
        // need not contain it.
        int n = getgroups(256, groups);
        p.in_gpio_group = getegid() == gid || std::find(groups, groups + std::max(n, 0), gid) !=
                                                  groups + std::max(n, 0);
    }
    return p;
}

std::string verif_report(const verif_figures &f, const verif_privileges &p,
                         const std::string &ombrix_path)
{
    std::string out =
        strf(VERIF_FIGURES, f.p50_us, f.p99_us, f.max_us, RTS.tolerance_pct, f.good_frames,
             f.frames, f.frames > 0 ? 100.0 * f.good_frames / f.frames : 0.0, f.extra,
             f.short_trains, f.lost_commands, f.commands, f.realtime ? VERIF_YES : VERIF_NO,
             f.locked ? VERIF_LOCK_YES : VERIF_LOCK_NO);
    out += budget();
    verif_verdict v = verdict_of(f);
    out += v == VERIF_KEEPS     ? VERIF_KEEPS_TEXT
           : v == VERIF_FRAGILE ? VERIF_FRAGILE_TEXT
                                : VERIF_FAILS_TEXT;

    std::string todo;
    if (!f.realtime) {
        todo += strf(VERIF_ADVICE_CAPS, ombrix_path.c_str());
        todo += VERIF_ADVICE_UNIT;
    } else if (v != VERIF_KEEPS) {
        todo += VERIF_ADVICE_LOAD;
    }
    if (f.realtime && p.own_caps && !p.root && p.rtprio_limit == 0 && p.ombrix_found &&
        !p.ombrix_caps)
        todo += strf(VERIF_ADVICE_OMBRIX_CAPS, ombrix_path.c_str(), ombrix_path.c_str());
    if (!p.ombrix_found)
        todo += strf(VERIF_ADVICE_NO_OMBRIX, ombrix_path.c_str());
    if (!p.root && p.gpio_group_exists && !p.in_gpio_group)
        todo += VERIF_ADVICE_GROUP;
    out += todo.empty() ? std::string(VERIF_NOTHING_TO_DO) : VERIF_TODO + todo;
    return out;
}
