// A command ended by SIGTERM or SIGINT, on simulated pins and the real
// clock: the pin it was driving is back low in its trace before it ends,
// and it ends as the signal would have ended it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "rts_trace.h"

namespace {

using rts_trace::parse_vcd;
using rts_trace::runs_of;

constexpr int64_t PULSE_NS = 1000000000; // a wired shutter's pulse
constexpr int TRANSMITTER = 29;

struct child {
    pid_t pid = -1;
    int out = -1; // its standard output
};

// Starts the program on the real clock with a trace; ignored: signals the
// starter leaves ignored, as a shell does for a background job.
child start(const install &in, const std::vector<std::string> &args, const std::string &trace,
            const std::vector<int> &ignored = {})
{
    std::vector<std::string> argv{in.prog};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv =
        program_env({"OMBRIX_GPIO_CLOCK=real", "OMBRIX_GPIO_TRACE=" + trace}, in.root);
    std::vector<char *> cargv = c_strings(argv), cenv = c_strings(envv);
    int from[2];
    if (pipe(from) != 0)
        return {};
    child c;
    c.pid = fork();
    if (c.pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(from[1], 1);
        close(from[0]);
        close(from[1]);
        for (int sig : ignored)
            signal(sig, SIG_IGN);
        if (chdir(in.root.c_str()) != 0)
            _exit(126);
        execve(in.prog.c_str(), cargv.data(), cenv.data());
        _exit(127);
    }
    close(from[1]);
    c.out = from[0];
    return c;
}

// Reads the child's output until it holds needle; false if it ends first.
bool wait_output(const child &c, std::string &out, const std::string &needle)
{
    pollfd p{c.out, POLLIN, 0};
    while (out.find(needle) == std::string::npos) {
        if (poll(&p, 1, 30000) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0)
            return false;
        out.append(buf, size_t(n));
    }
    return true;
}

// Until the configuration directory is locked (locked) or free (!locked).
void wait_lock(const install &in, bool locked)
{
    int fd = open(in.dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 30000; ++i) {
        bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (got)
            flock(fd, LOCK_UN);
        if (got != locked)
            break;
        usleep(1000);
    }
    close(fd);
}

int finish(child &c)
{
    int status = 0;
    waitpid(c.pid, &status, 0);
    close(c.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void pause_ms(int ms) { usleep(useconds_t(ms) * 1000); }

// A signal in the middle of a wired pulse: the pin falls at once, in the
// trace, and the process dies of that signal. The raising pin is wPi 4,
// the lowering one wPi 5.
TEST(ExitGuard, SignalDuringAWiredPulse)
{
    const struct {
        const char *action;
        int sig, pin;
    } cases[] = {
        {"up", SIGTERM, 4},
        {"down", SIGINT, 5},
        {"up", SIGINT, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + strsignal(c.sig));
        install in;
        in.shutter(2, "garage 4 1 0 0 0 0 0 0 0", "5");
        std::string trace = in.root + "/t.vcd";
        // The pulse follows the lock by microseconds. A stalled machine may
        // still deliver the signal before the pulse (no trace then) or after
        // it (status 0): such a run is tried again.
        int status = -1;
        rts_trace::vcd v;
        for (int attempt = 0; attempt < 3 && !(status == 128 + c.sig && v.ok); ++attempt) {
            unlink(trace.c_str());
            child ch = start(in, {"2", c.action}, trace);
            wait_lock(in, true);
            pause_ms(200);
            kill(ch.pid, c.sig);
            status = finish(ch);
            v = parse_vcd(read_file_text(trace));
        }
        EXPECT_EQ(status, 128 + c.sig);
        ASSERT_TRUE(v.ok) << "no trace written";
        auto runs = runs_of(v, c.pin);
        ASSERT_EQ(runs.size(), 3u) << "low, cut pulse, low";
        EXPECT_EQ(runs[0].level, 0);
        EXPECT_EQ(runs[1].level, 1);
        EXPECT_LT(runs[1].ns, PULSE_NS) << "the pulse was not cut";
        EXPECT_EQ(runs[2].level, 0);
        for (const auto &w : runs_of(v, c.pin == 4 ? 5 : 4))
            EXPECT_EQ(w.level, 0) << "the other pin moved";
        EXPECT_EQ(in.read("2_RLC"), "5");
    }
}

// A signal left ignored by the caller stays ignored: the pulse runs its
// whole second and the command ends normally.
TEST(ExitGuard, IgnoredSignalStaysIgnored)
{
    install in;
    in.shutter(2, "garage 4 1 0 0 0 0 0 0 0", "5");
    std::string trace = in.root + "/t.vcd";
    child ch = start(in, {"2", "up"}, trace, {SIGINT});
    wait_lock(in, true);
    pause_ms(200);
    kill(ch.pid, SIGINT);
    EXPECT_EQ(finish(ch), 0);
    auto runs = runs_of(parse_vcd(read_file_text(trace)), 4);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_GE(runs[1].ns, PULSE_NS);
}

// SIGTERM during the 15 s wait of a Somfy + stop shutter: the command ends
// there, the transmitter low, having sent (and counted) its up frames only.
TEST(ExitGuard, SignalDuringTheWaitBeforeTheStops)
{
    install in;
    in.shutter(1, "salon 291 2 0 1 0 -30 15 480 1260", "42");
    std::string trace = in.root + "/t.vcd";
    child ch = start(in, {"1", "up"}, trace);
    std::string out;
    ASSERT_TRUE(wait_output(ch, out, "\n")) << out;
    for (int i = 0; i < 30000 && in.read("1_RLC") == "42"; ++i)
        usleep(1000);
    wait_lock(in, false); // the frames are out, the wait has begun
    pause_ms(100);
    kill(ch.pid, SIGTERM);
    EXPECT_EQ(finish(ch), 128 + SIGTERM);
    EXPECT_EQ(in.read("1_RLC"), "43");
    rts_trace::vcd v = parse_vcd(read_file_text(trace));
    ASSERT_TRUE(v.ok);
    auto runs = runs_of(v, TRANSMITTER);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().level, 0);
    EXPECT_LT(v.end_ns, int64_t(15) * PULSE_NS) << "the wait was not cut";
}

// Outside the layer's waits (here: queued behind another command's lock)
// a signal still ends the command at once, nothing sent.
TEST(ExitGuard, SignalWhileQueuedForTheLock)
{
    install in;
    in.shutter(1, "salon 291 0 0 1 0 -30 15 480 1260", "42");
    int lock = open(in.dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    child ch = start(in, {"1", "up"}, in.root + "/t.vcd");
    std::string out;
    ASSERT_TRUE(wait_output(ch, out, "\n")) << out;
    pause_ms(100);
    kill(ch.pid, SIGTERM);
    EXPECT_EQ(finish(ch), 128 + SIGTERM);
    close(lock);
    EXPECT_EQ(in.read("1_RLC"), "42");
}

} // namespace
