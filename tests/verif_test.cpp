// ombrix-verif: its verdict from the figures, the advice it gives, and the
// program itself on this machine (whatever its timing: no figure asserted).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "verif/verif.h"

namespace {

// Builds the figures by hand so that the verdict and advice tests need no timed run. Arguments are
// positional and mostly ints, so a swapped pair still compiles.
verif_figures figures(int commands, int frames, int good, int short_trains, int lost, bool rt)
{
    verif_figures f;
    f.commands = commands;
    f.frames = frames;
    f.good_frames = good;
    f.short_trains = short_trains;
    f.lost_commands = lost;
    // Three frames are expected per command, so 20 commands sending 63 frames give 63 - 60 = 3
    // extra; a run with missing frames would go negative.
    f.extra = frames - 3 * commands;
    f.realtime = rt;
    f.locked = rt;
    return f;
}

struct VerdictCase {
    const char *name;
    verif_figures f;
    verif_verdict v;
};

// The rows step across the verdict limits: 3 extra frames on 60 still keep the pace, 20 extra make
// it fragile, one short train is fragile and one lost command fails. With nothing sent there are
// no errors to count, yet the verdict must be a failure.
TEST(Verif, VerdictFromTheFigures)
{
    const VerdictCase cases[] = {
        {"every frame in time", figures(20, 60, 60, 0, 0, true), VERIF_KEEPS},
        {"one repeat in twenty frames", figures(20, 63, 60, 0, 0, true), VERIF_KEEPS},
        {"repeats common", figures(20, 80, 60, 0, 0, true), VERIF_FRAGILE},
        {"a short train", figures(20, 68, 59, 1, 0, false), VERIF_FRAGILE},
        {"a command lost", figures(20, 88, 50, 2, 1, false), VERIF_FAILS},
        {"nothing sent", figures(0, 0, 0, 0, 0, true), VERIF_FAILS},
    };
    for (const VerdictCase &c : cases)
        EXPECT_EQ(verdict_of(c.f), c.v) << c.name;
}

// The signs alternate, so the figures only match if absolute values are taken before sorting.
// Inputs are nanoseconds and results microseconds: the sorted sizes run from 0 to 99, and p99 must
// pick 98, not the maximum.
TEST(Verif, SegmentFiguresOfAbsoluteErrors)
{
    verif_figures f;
    std::vector<int64_t> errors;
    for (int i = 0; i < 100; ++i)
        errors.push_back(i % 2 ? -1000 * i : 1000 * i); // -99 µs is the largest
    segment_figures(errors, f);
    EXPECT_DOUBLE_EQ(f.p50_us, 50);
    EXPECT_DOUBLE_EQ(f.p99_us, 98);
    EXPECT_DOUBLE_EQ(f.max_us, 99);
}

struct AdviceCase {
    const char *name;
    verif_figures f;
    verif_privileges p;
    // Each string in `present` must occur in the report and none in `absent` may.
    std::vector<const char *> present, absent;
};

TEST(Verif, AdviceNamesWhatToChange)
{
    verif_privileges capped{false, 0, true, true, true, true, true};
    verif_privileges user{false, 0, false, true, false, true, false};
    verif_privileges ombrix_bare{false, 0, true, true, false, true, true};
    const AdviceCase cases[] = {
        {"good board",
         figures(20, 60, 60, 0, 0, true),
         capped,
         {"tient le rythme RTS.", "Rien à changer.",
          // each order's air time, by the hub's repeat: 216.505 ms, then 143.125 ms a repeat
          "Durée d'un ordre              : 503 ms ; avec repeat = 1, 2, 3",
          ": 646, 789, 932 ms ; au plus 1648 ms (11 trames)"},
         {"À faire", "setcap"}},
        {"no real time",
         figures(20, 90, 40, 5, 1, false),
         user,
         {"ne tient pas le rythme RTS", "setcap cap_sys_nice,cap_ipc_lock+p /o/ombrix", "rtprio 40",
          "LimitRTPRIO=40", "groupe gpio", "refusée"},
         {"Rien à changer."}},
        {"real time but loaded",
         figures(20, 80, 58, 1, 0, true),
         capped,
         {"de justesse", "ps -eo rtprio"},
         {"setcap", "groupe gpio"}},
        {"ombrix lacks the capabilities",
         figures(20, 60, 60, 0, 0, true),
         ombrix_bare,
         {"/o/ombrix n'a pas de capacités"},
         {"Rien à changer."}},
    };
    for (const AdviceCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string r = verif_report(c.f, c.p, "/o/ombrix");
        for (const char *s : c.present)
            EXPECT_NE(r.find(s), std::string::npos) << s << "\n" << r;
        for (const char *s : c.absent)
            EXPECT_EQ(r.find(s), std::string::npos) << s << "\n" << r;
    }
}

TEST(Verif, ProgramRunsDryTrainsAndJudges)
{
    run_result bad = run_program(OMBRIX_VERIF_BIN, {"0"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("usage : ombrix-verif"), std::string::npos);
    EXPECT_EQ(run_program(OMBRIX_VERIF_BIN, {"2", "3"}).status, 2);

    // Even when asked for a real backend and a trace: nothing but simulated pins.
    run_result r = run_program(OMBRIX_VERIF_BIN, {"2"}, "",
                               {"OMBRIX_GPIO=gpiod", "OMBRIX_GPIO_TRACE=/nonexistent/t.vcd"});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
    EXPECT_NE(r.out.find("2 émissions à blanc"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Trames dans la tolérance ±10 %"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Verdict : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Durée d'un ordre"), std::string::npos) << r.out;
    EXPECT_EQ(r.status == 1, r.out.find("ne tient pas") != std::string::npos) << r.out;
}

} // namespace
