// What the GPIO layer was granted and how it waits because of it; frames
// judged from the time of their writes; the extra repeats of a train whose
// timing was disturbed on purpose, and their bound.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "commands/commands.h"
#include "dialogs/dialogs.h"
#include "gpio/gpio.h"
#include "harness.h"
#include "records/records.h"
#include "rts/rts.h"
#include "rts_trace.h"

using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;
using namespace ombrix::dialogs;
using namespace ombrix::app;

namespace {

using rts_trace::US;

// Waits of one frame: wake-up (first frame only), syncs, software sync, bits, gap.
constexpr long delays_of_frame(bool first)
{
    return (first ? 2 : 0) + 2 * (first ? RTS.first_hw_syncs : RTS.repeat_hw_syncs) + 2 +
           FRAME_SIZE * 16 + 1;
}
constexpr long FIRST = delays_of_frame(true), REPEAT = delays_of_frame(false);

// Frames on the simulated pins and the virtual clock, with a pin trace.
struct virtual_pins : ::testing::Test {
    std::string trace;
    void SetUp() override
    {
        char dir[] = "/tmp/ombrix-timing-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        trace = std::string(dir) + "/t.vcd";
        setenv("OMBRIX_GPIO", "sim", 1);
        setenv("OMBRIX_GPIO_CLOCK", "virtual", 1);
        setenv("OMBRIX_GPIO_TRACE", trace.c_str(), 1);
        ASSERT_EQ(gpio_setup(), 0) << gpio_error();
        ASSERT_EQ(gpio_mode_output(TRANSMITTER_PIN), 0);
    }
    void TearDown() override
    {
        gpio_test_lateness(nullptr);
        gpio_finish();
        std::remove(trace.c_str());
        std::remove(trace.substr(0, trace.size() - 6).c_str());
    }
    rts_trace::vcd written()
    {
        gpio_finish();
        return rts_trace::parse_vcd(read_file_text(trace));
    }
};

std::vector<rts_write> writes_at(std::initializer_list<std::pair<int, unsigned>> levels,
                                 std::initializer_list<int64_t> late_us)
{
    std::vector<rts_write> w;
    int64_t t = 0;
    auto late = late_us.begin();
    for (auto [level, us] : levels) {
        w.push_back({level, us, t + (late != late_us.end() ? *late++ : 0) * US});
        t += int64_t(us) * US;
    }
    return w;
}

struct HeldCase {
    const char *name;
    std::vector<rts_write> writes;
    int64_t end_late_us;
    bool held;
    std::vector<int64_t> errors_us;
};

// Runs of one level are one segment, edge to edge, judged against the sum
// of their waits; 10 % of it is still in, a microsecond more is out.
TEST(FrameHeld, SegmentsAgainstTheirTolerance)
{
    const HeldCase cases[] = {
        {"exact", writes_at({{1, 640}, {0, 640}, {1, 2560}}, {}), 0, true, {0, 0, 0}},
        {"same level merges", writes_at({{1, 640}, {1, 640}, {0, 640}}, {}), 0, true, {0, 0}},
        {"late edge inside", writes_at({{1, 640}, {0, 640}}, {0, 64}), 0, true, {64, -64}},
        {"late edge out", writes_at({{1, 640}, {0, 640}}, {0, 65}), 0, false, {65, -65}},
        {"merged run allows double",
         writes_at({{1, 640}, {1, 640}, {0, 640}}, {0, 0, 100}),
         0,
         false,
         {100, -100}},
        {"merged run inside",
         writes_at({{0, 640}, {0, 640}, {1, 1280}}, {0, 0, 128}),
         0,
         true,
         {128, -128}},
        {"last segment ends at end", writes_at({{1, 640}, {0, 30415}}, {}), 3042, false, {0, 3042}},
        {"early end", writes_at({{1, 640}, {0, 30415}}, {}), -3041, true, {0, -3041}},
    };
    for (const HeldCase &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t end = 0;
        for (const rts_write &w : c.writes)
            end += int64_t(w.us) * US;
        std::vector<int64_t> errors;
        EXPECT_EQ(
            frame_held(c.writes.data(), int(c.writes.size()), end + c.end_late_us * US, &errors),
            c.held);
        std::vector<int64_t> want;
        for (int64_t e : c.errors_us)
            want.push_back(e * US);
        EXPECT_EQ(errors, want);
    }
}

struct LateCase {
    const char *name;
    int64_t (*late_ns)(long i);
    int asked; // repeats asked beyond the train's own
    int frames, good, extra;
    bool short_train;
};

// Delay i ends late; the segment before the late edge grows by as much as
// the one after it shrinks, since the deadlines stay on their grid.
int64_t on_time(long) { return 0; }
int64_t every_delay_late(long) { return 300 * US; } // the chain absorbs a steady lateness
int64_t sync_late_inside(long i) { return i == 2 ? 256 * US : 0; }
int64_t sync_late_out(long i) { return i == 2 ? 257 * US : 0; }
// Up to the last bit of the second frame, so that the third starts on time.
int64_t first_two_frames_jitter(long i) { return i < FIRST + REPEAT - 1 && i % 2 ? 300 * US : 0; }
int64_t always_jitter(long i) { return i % 2 ? 300 * US : 0; }
int64_t one_late_per_frame(long i)
{
    return (i < FIRST ? i : (i - FIRST) % REPEAT) == 20 ? 200 * US : 0;
}

// Asked repeats raise the frames that must hold, not the bound.
TEST_F(virtual_pins, ExtraRepeatsUntilThreeFramesHeldOrTheBound)
{
    const int bound = RTS.max_extra_frames;
    const LateCase cases[] = {
        {"on time", on_time, 0, 3, 3, 0, false},
        {"steady lateness", every_delay_late, 0, 3, 3, 0, false},
        {"one sync edge 10 % late", sync_late_inside, 0, 3, 3, 0, false},
        {"one sync edge past 10 %", sync_late_out, 0, 4, 3, 1, false},
        {"first two frames jittered", first_two_frames_jitter, 0, 5, 3, 2, false},
        {"every frame jittered", always_jitter, 0, 3 + bound, 0, bound, true},
        {"every frame with one late bit", one_late_per_frame, 0, 3 + bound, 0, bound, true},
        {"two asked, on time", on_time, 2, 5, 5, 0, false},
        {"three asked, on time", on_time, 3, 6, 6, 0, false},
        {"two asked, first two frames jittered", first_two_frames_jitter, 2, 7, 5, 2, false},
        {"three asked, every frame jittered", always_jitter, 3, 3 + bound, 0, bound - 3, true},
        {"four asked: three", on_time, 4, 6, 6, 0, false},
        {"INT32_MAX asked: three", on_time, INT32_MAX, 6, 6, 0, false},
        {"negative asked: none", on_time, -1, 3, 3, 0, false},
    };
    uint8_t frame[FRAME_SIZE];
    BuildFrame(frame, RTS_UP, 4242, 0x123456);
    for (const LateCase &c : cases) {
        SCOPED_TRACE(c.name);
        gpio_test_lateness(c.late_ns);
        std::vector<int64_t> errors;
        errors.reserve(size_t(3 + bound) * size_t(REPEAT));
        rts_train t = SendTrain(frame, &errors, c.asked);
        EXPECT_EQ(t.frames, c.frames);
        EXPECT_EQ(t.good, c.good);
        EXPECT_EQ(t.extra, c.extra);
        EXPECT_EQ(rts_train_short(t), c.short_train);
        EXPECT_FALSE(errors.empty());
    }
    gpio_test_lateness(nullptr);

    // Each extra frame is a whole repeat of the same frame: one trace with
    // "first two frames jittered" alone shows it.
    gpio_finish();
    ASSERT_EQ(gpio_setup(), 0);
    gpio_test_lateness(first_two_frames_jitter);
    rts_train t = SendTrain(frame);
    rts_trace::vcd v = written();
    ASSERT_TRUE(v.ok);
    int soft_syncs = 0; // one per frame, whatever its jitter
    for (const rts_trace::run &r : rts_trace::runs_of(v, TRANSMITTER_PIN))
        soft_syncs += r.level == 1 && r.ns > 4000 * US && r.ns < 5100 * US;
    EXPECT_EQ(soft_syncs, t.frames);
    EXPECT_EQ(t.frames, 5);
    std::vector<rts_trace::frame_seen> held =
        rts_trace::decode(rts_trace::runs_of(v, TRANSMITTER_PIN));
    ASSERT_EQ(held.size(), 3u); // the jittered two read as nothing
    for (const rts_trace::frame_seen &f : held) {
        EXPECT_EQ(f.hw_syncs, RTS.repeat_hw_syncs);
        EXPECT_FALSE(f.wakeup);
        EXPECT_EQ(f.rolling_code(), 4242);
        EXPECT_EQ(f.address(), 0x123456);
        EXPECT_TRUE(f.manchester_ok && f.checksum_ok());
    }
}

// A command whose train ran out of extra repeats says so on standard error,
// once, and its counter moves by one as for any command.
TEST(ShortTrain, OneLineOnStandardErrorCounterOnce)
{
    struct {
        int64_t (*late_ns)(long);
        const char *err;
    } cases[] = {
        {on_time, ""},
        {always_jitter, "Volet 1 : impulsions radio trop irrégulières, 0 trame(s) sur 11 dans la "
                        "tolérance de ±10 % (carte trop chargée ou sans priorité temps réel : "
                        "lancez ombrix-verif)\n"},
    };
    static_assert(RTS.max_extra_frames == 8, "the message above counts 3 + 8 frames");
    for (const auto &c : cases) {
        install inst;
        inst.shutter(1, settings(291, 0), "77");
        std::string out = inst.root + "/out.txt", err = inst.root + "/err.txt";
        pid_t pid = fork_unthreaded();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (std::freopen(out.c_str(), "w", stdout) == nullptr ||
                std::freopen(err.c_str(), "w", stderr) == nullptr)
                _exit(2);
            setenv("OMBRIX_GPIO", "sim", 1);
            setenv("OMBRIX_GPIO_CLOCK", "virtual", 1);
            unsetenv("OMBRIX_GPIO_TRACE");
            volet v;
            if (gpio_setup() != 0 || lire_volet(1, true, inst.dir, v) != 0)
                _exit(3);
            gpio_test_lateness(c.late_ns);
            monter_volet(v, {inst.dir, print_command_line});
            std::fflush(nullptr);
            _exit(0);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(read_file_text(err), c.err);
        EXPECT_EQ(inst.read("1_RLC"), "78");
    }
}

bool granted() { return true; }
bool refused() { return false; }

struct GrantCase {
    gpio_grant grant;
    gpio_wait wait;
};

TEST(WaitStrategy, ChosenByWhatWasGranted)
{
    const GrantCase cases[] = {
        {{false, false}, GPIO_WAIT_SLEEP},
        {{false, true}, GPIO_WAIT_SLEEP},
        {{true, false}, GPIO_WAIT_SPIN},
        {{true, true}, GPIO_WAIT_SPIN},
    };
    for (const GrantCase &c : cases)
        EXPECT_EQ(gpio_wait_for(c.grant), c.wait) << c.grant.realtime << c.grant.locked;
}

// The bracket on the real clock: the strategy follows the request's actual
// result, whatever the process is; outside a bracket it only sleeps.
TEST(WaitStrategy, BracketFollowsTheGrant)
{
    setenv("OMBRIX_GPIO", "sim", 1);
    setenv("OMBRIX_GPIO_CLOCK", "real", 1);
    unsetenv("OMBRIX_GPIO_TRACE");
    ASSERT_EQ(gpio_setup(), 0);
    struct {
        bool (*request)();
        bool realtime;
    } cases[] = {{refused, false}, {granted, true}};
    for (const auto &c : cases) {
        gpio_test_realtime_request(c.request);
        EXPECT_EQ(gpio_current_wait(), GPIO_WAIT_SLEEP);
        gpio_realtime_begin();
        EXPECT_EQ(gpio_realtime_granted().realtime, c.realtime);
        EXPECT_EQ(gpio_current_wait(), c.realtime ? GPIO_WAIT_SPIN : GPIO_WAIT_SLEEP);
        gpio_realtime_end();
        EXPECT_EQ(gpio_current_wait(), GPIO_WAIT_SLEEP);
        EXPECT_EQ(gpio_realtime_granted().realtime, c.realtime); // still readable after
    }
    gpio_test_realtime_request(nullptr);
    gpio_realtime_begin();
    bool fifo = sched_getscheduler(0) == SCHED_FIFO;
    EXPECT_EQ(gpio_realtime_granted().realtime, fifo);
    EXPECT_EQ(gpio_current_wait(), fifo ? GPIO_WAIT_SPIN : GPIO_WAIT_SLEEP);
    gpio_realtime_end();
    gpio_finish();
}

uint32_t effective_caps()
{
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    EXPECT_EQ(syscall(SYS_capget, &h, d), 0);
    return d[0].effective;
}

uint32_t permitted_caps()
{
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    EXPECT_EQ(syscall(SYS_capget, &h, d), 0);
    return d[0].permitted;
}

// The two capabilities of a train are effective during the train only; the
// process keeps them in reserve (as root here, or from the file's
// capabilities when installed) and nothing else runs with them.
TEST(WaitStrategy, TrainCapabilitiesOnlyDuringTheTrain)
{
    const uint32_t train = 1u << CAP_SYS_NICE | 1u << CAP_IPC_LOCK;
    if ((permitted_caps() & train) == 0)
        GTEST_SKIP() << "root requis (ou les capacités cap_sys_nice et cap_ipc_lock)";
    uint32_t others = effective_caps() & ~train, permitted = permitted_caps();
    setenv("OMBRIX_GPIO", "sim", 1);
    setenv("OMBRIX_GPIO_CLOCK", "real", 1);
    ASSERT_EQ(gpio_setup(), 0);
    EXPECT_EQ(effective_caps(), others);
    gpio_realtime_begin();
    EXPECT_EQ(effective_caps(), others | (permitted_caps() & train));
    EXPECT_EQ(gpio_realtime_granted().realtime, sched_getscheduler(0) == SCHED_FIFO);
    gpio_realtime_end();
    EXPECT_EQ(effective_caps(), others);
    EXPECT_EQ(permitted_caps(), permitted); // kept for the next train
    gpio_finish();
}

} // namespace
