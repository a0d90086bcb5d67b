// Shutter commands end to end: what each kind of shutter prints, sends and
// stores, the automatic stops, wired pulses, the counter, and commands
// started together.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "gpio/gpio.h"
#include "harness.h"
#include "records/records.h"
#include "rts_trace.h"

using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;

namespace {

using rts_trace::US;
// Trace times are in nanoseconds, so this is compared directly with the ns and t_ns fields.
constexpr int64_t SECOND = 1000000 * US;
// The arrow lines end with the shutter number, so a test that expects them has to set up shutter
// 1.
const std::string ARROW_UP = "------------------------> Monter volet : 1\n";
const std::string ARROW_DOWN = "------------------------> Descendre volet : 1\n";
const std::string STOP = "Stop\n";
// Expected in two places: on standard output when the program runs a command, and in
// command_cause() when the functions are called directly.
const std::string RLC_ERROR = "fichier RLC en erreur \n";

// One command on the air: its three frames.
struct command_seen {
    int command = -1;
    int rolling_code = -1;
    int address = -1;
};

// Groups the decoded frames into commands, checking each group's shape:
// a wake-up with two syncs, then two repeats with seven, all alike.
std::vector<command_seen> commands_in(const std::vector<rts_trace::frame_seen> &frames)
{
    // This function returns a value, so it can only use EXPECT checks: an ASSERT needs a void
    // function. A malformed trace is therefore reported here, and the caller still gets whatever
    // groups were complete.
    std::vector<command_seen> out;
    EXPECT_EQ(frames.size() % 3, 0u);
    // Written as i + 2 < size, because size() - 2 would wrap to a huge number on an empty list.
    // Frames left over after the last full group are skipped: with 7 frames the groups start at 0
    // and 3, and the check above reports the remainder.
    for (size_t i = 0; i + 2 < frames.size(); i += 3) {
        for (size_t k = i; k < i + 3; ++k) {
            EXPECT_EQ(frames[k].wakeup, k == i) << "frame " << k;
            EXPECT_EQ(frames[k].hw_syncs, k == i ? 2 : 7) << "frame " << k;
            EXPECT_TRUE(frames[k].manchester_ok && frames[k].checksum_ok()) << "frame " << k;
            // All seven bytes are compared with the group's first frame, which is why reading the
            // command, code and address from that frame alone is enough below.
            EXPECT_TRUE(std::equal(frames[k].bytes, frames[k].bytes + 7, frames[i].bytes));
        }
        out.push_back({frames[i].command(), frames[i].rolling_code(), frames[i].address()});
    }
    return out;
}

std::vector<command_seen> commands_in(const rts_trace::vcd &v)
{
    return commands_in(rts_trace::decode(rts_trace::runs_of(v, 29)));
}

struct CommandCase {
    int type, sense;
    const char *action;
    std::string printed;       // after the summary
    // An empty list means that nothing may be transmitted and that the counter must stay as it
    // was.
    std::vector<int> commands; // on the air, in order
    int32_t code = 1234;
};

// The summary is captured from a "disp" run on the same files, so only the text added by the
// action is spelled out in the table. The frames are then read back from the trace and the counter
// from its file.
TEST(Commands, WhatEachKindPrintsSendsAndStores)
{
    // Sense 1 swaps the codes for up and down, 2 and 4, while stop stays 1. The unusual codes
    // probe the edges of 16 and 32 bits. Types 7 and -1 match no known kind: the arrow is still
    // printed for a movement, but nothing is sent and the counter does not move.
    const CommandCase cases[] = {
        {TYPE_SOMFY, 0, "up", ARROW_UP, {2}, 42},
        {TYPE_SOMFY, 1, "up", ARROW_UP, {4}},
        {TYPE_SOMFY, 0, "down", ARROW_DOWN, {4}},
        {TYPE_SOMFY, 1, "down", ARROW_DOWN, {2}},
        {TYPE_SOMFY, 0, "stop", STOP, {1}},
        {TYPE_SOMFY, 1, "stop", STOP, {1}, 65535},
        {TYPE_SOMFY, 0, "up", ARROW_UP, {2}, -1},
        {TYPE_SOMFY, 0, "up", ARROW_UP, {2}, INT32_MAX},
        {TYPE_SOMFY_STOP, 0, "up", ARROW_UP + STOP + STOP, {2, 1, 1}, 65534},
        {TYPE_SOMFY_STOP, 1, "up", ARROW_UP + STOP + STOP, {4, 1, 1}},
        {TYPE_SOMFY_STOP, 0, "down", ARROW_DOWN + STOP + STOP, {4, 1, 1}},
        {TYPE_SOMFY_STOP, 1, "down", ARROW_DOWN + STOP + STOP, {2, 1, 1}},
        {TYPE_SOMFY_STOP, 0, "stop", STOP, {1}},
        {7, 0, "up", ARROW_UP, {}},
        {7, 0, "down", ARROW_DOWN, {}},
        {-1, 1, "stop", "", {}},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " sense " + std::to_string(c.sense) + " " +
                     c.action + " code " + std::to_string(c.code));
        // A new installation for each case, so that no counter or trace carries over from the one
        // before.
        install inst;
        const int32_t address = 0x5A3C91;
        inst.shutter(1, settings(address, c.type, c.sense), std::to_string(c.code));
        std::string summary = inst.run({"1", "disp"}).out;
        std::string trace = inst.root + "/t.vcd";
        run_result r = inst.run({"1", c.action}, "", {"OMBRIX_GPIO_TRACE=" + trace});
        // A failed ASSERT leaves the whole test, not just this case, so the remaining rows are not
        // run; the trace message above tells which row it was.
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.out, summary + c.printed);

        rts_trace::vcd v = rts_trace::parse_vcd(read_file_text(trace));
        ASSERT_TRUE(v.ok);
        std::vector<command_seen> sent = commands_in(v);
        // Must stop here on a mismatch, since the loop indexes c.commands by the position in sent.
        ASSERT_EQ(sent.size(), c.commands.size());
        // With code 65534 and three commands, the air carries 65534, 65535 and then 0. With code
        // -1 it carries 65535, the low 16 bits of 0xFFFFFFFF.
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].command, c.commands[i]) << "command " << i;
            // Each command carries the next value; 16 bits go on the air.
            EXPECT_EQ(sent[i].rolling_code, int((uint32_t(c.code) + i) & 0xFFFF))
                << "command " << i;
            EXPECT_EQ(sent[i].address, address);
        }
        if (c.commands.empty()) {
            EXPECT_TRUE(v.writes.empty());
        }
        // Advanced once per command, as plain decimal without a line feed.
        EXPECT_EQ(inst.read("1_RLC"),
                  std::to_string(int32_t(uint32_t(c.code) + uint32_t(c.commands.size()))));
    }
}

// Measures the silence between commands in the trace: 15 seconds after the movement, then one
// second between the two stops.
TEST(Commands, SomfyStopWaitsAfterEachTransmission)
{
    install inst;
    inst.shutter(1, settings(291, TYPE_SOMFY_STOP, 0), "42");
    std::string trace = inst.root + "/t.vcd";
    ASSERT_EQ(inst.run({"1", "up"}, "", {"OMBRIX_GPIO_TRACE=" + trace}).status, 0);
    rts_trace::vcd v = rts_trace::parse_vcd(read_file_text(trace));
    std::vector<rts_trace::run> runs = rts_trace::runs_of(v, 29);
    std::vector<rts_trace::frame_seen> frames = rts_trace::decode(runs);
    // Three commands of three frames. The loop below reads up to frames[6], so a shorter list must
    // end the test here.
    ASSERT_EQ(frames.size(), 9u);

    // The low run before each later wake-up is the last frame's gap (with
    // its final low half when the last bit is 0), then the wait.
    const int64_t waits[] = {15 * SECOND, 1 * SECOND};
    // For k = 1 the last frame of the previous command is frames[2] and the next wake-up is
    // frames[3]; for k = 2 they are frames[5] and frames[6].
    for (int k = 1; k < 3; ++k) {
        const rts_trace::frame_seen &last = frames[size_t(3 * k - 1)];
        // A final 0 bit ends low and merges with the gap, giving 30415 + 640 = 31055 µs; a final 1
        // leaves 30415 µs. Before the first stop, the whole low run is thus 15031055 or 15030415
        // µs.
        int64_t gap = 30415 * US + ((last.bytes[6] & 1) ? 0 : 640 * US);
        auto wake = std::find_if(runs.begin(), runs.end(), [&](const rts_trace::run &r) {
            return r.start_ns == frames[size_t(3 * k)].start_ns;
        });
        // std::prev below needs a run before this one.
        ASSERT_NE(wake, runs.begin());
        EXPECT_EQ(std::prev(wake)->level, 0);
        EXPECT_EQ(std::prev(wake)->ns, gap + waits[k - 1]) << "before command " << k;
    }
    std::vector<command_seen> sent = commands_in(frames);
    ASSERT_EQ(sent.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(sent[size_t(k)].command, k == 0 ? 2 : 1);
        EXPECT_EQ(sent[size_t(k)].rolling_code, 42 + k);
    }
    // Codes 42, 43 and 44 went out, so the next one to use is 45.
    EXPECT_EQ(inst.read("1_RLC"), "45");
}

struct BubendorffCase {
    int sense;
    const char *action;
    std::vector<std::pair<int, int>> writes; // (pin, level) in order
};

// Both wires are first driven low, then one is raised and lowered again, so the two are never high
// together. Sense 1 exchanges the pins' roles. A stop has nothing to drive: no writes and no text
// after the summary.
TEST(Commands, BubendorffPulsesOneWireForOneSecond)
{
    // Entered with raising pin 4 and lowering pin 5; the lowering pin is
    // then set low first, and the counter file holds 5.
    const BubendorffCase cases[] = {
        {0, "up", {{5, 0}, {4, 0}, {4, 1}, {4, 0}}},
        {0, "down", {{5, 0}, {4, 0}, {5, 1}, {5, 0}}},
        {1, "up", {{4, 0}, {5, 0}, {5, 1}, {5, 0}}},
        {1, "down", {{4, 0}, {5, 0}, {4, 1}, {4, 0}}},
        {0, "stop", {}},
        {1, "stop", {}},
    };
    for (const BubendorffCase &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " sense " + std::to_string(c.sense));
        install inst;
        inst.shutter(1, settings(4, TYPE_BUBENDORFF, c.sense), "5\n");
        std::string summary = inst.run({"1", "disp"}).out;
        std::string trace = inst.root + "/t.vcd";
        run_result r = inst.run({"1", c.action}, "", {"OMBRIX_GPIO_TRACE=" + trace});
        std::string arrow = std::string(c.action) == "up"     ? ARROW_UP
                            : std::string(c.action) == "down" ? ARROW_DOWN
                                                              : "";
        EXPECT_EQ(r.out, summary + arrow);
        // Here the file holds a pin number, not a counter. The line feed still being there shows
        // that the command did not rewrite it.
        EXPECT_EQ(inst.read("1_RLC"), "5\n");

        rts_trace::vcd v = rts_trace::parse_vcd(read_file_text(trace));
        ASSERT_TRUE(v.ok);
        ASSERT_EQ(v.writes.size(), c.writes.size());
        for (size_t i = 0; i < c.writes.size(); ++i) {
            EXPECT_EQ(v.writes[i].pin, c.writes[i].first) << "write " << i;
            EXPECT_EQ(v.writes[i].level, c.writes[i].second) << "write " << i;
        }
        // The stop rows have no writes to time. For the others, the pulse starts at the same
        // instant as the second low write and lasts exactly one second of trace time.
        if (c.writes.size() == 4) {
            EXPECT_EQ(v.writes[2].t_ns - v.writes[1].t_ns, 0);
            EXPECT_EQ(v.writes[3].t_ns - v.writes[2].t_ns, SECOND);
        }
    }
}

// A code that could not be recorded is never sent: it would stay on disk for
// the next command, which the receiver would then ignore as already seen.
TEST(Commands, FailedAdvanceSendsNothingAndTheCodeGoesOutOnce)
{
    install inst;
    inst.shutter(1, settings(291, TYPE_SOMFY, 0), "42");
    std::string summary = inst.run({"1", "disp"}).out;

    // Gathers the codes seen over all the failed runs, so that the check after the loop covers
    // them together.
    std::multiset<int> codes;
    for (int i = 0; i < 3; ++i) {
        // The trace comes back through standard error, so reading it does not depend on a file in
        // a run where file writes are meant to fail. The exit status stays 0 even though the
        // command was not sent.
        run_result r = inst.run_with_failing_writes({"1", "up"}, {"OMBRIX_GPIO_TRACE=/dev/stderr"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, summary + ARROW_UP + RLC_ERROR);
        EXPECT_EQ(inst.read("1_RLC"), "42");
        for (const command_seen &c : commands_in(rts_trace::parse_vcd(r.err)))
            codes.insert(c.rolling_code);
    }
    EXPECT_TRUE(codes.empty());

    run_result r = inst.run({"1", "up"}, "", {"OMBRIX_GPIO_TRACE=/dev/stderr"});
    std::vector<command_seen> sent = commands_in(rts_trace::parse_vcd(r.err));
    // The first run that can store its counter sends 42, the value the three failures left in
    // place, and moves the file on to 43.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rolling_code, 42);
    EXPECT_EQ(inst.read("1_RLC"), "43");
}

// The stops are still tried, each said as before, and none goes out either.
TEST(Commands, SomfyStopWithAFailingCounterSendsNothing)
{
    install inst;
    inst.shutter(1, settings(291, TYPE_SOMFY_STOP, 0), "42");
    std::string summary = inst.run({"1", "disp"}).out;
    run_result r = inst.run_with_failing_writes({"1", "down"}, {"OMBRIX_GPIO_TRACE=/dev/stderr"});
    // The movement and both stops each try to advance the counter, hence three errors, each after
    // the line announcing its command.
    EXPECT_EQ(r.out, summary + ARROW_DOWN + RLC_ERROR + STOP + RLC_ERROR + STOP + RLC_ERROR);
    rts_trace::vcd v = rts_trace::parse_vcd(r.err);
    ASSERT_TRUE(v.ok);
    EXPECT_TRUE(v.writes.empty());
    EXPECT_EQ(inst.read("1_RLC"), "42");
}

// init_volet is reached through the dialogues: called here in a child
// process of its own, on a shutter loaded silently.
struct InitCase {
    int type;
    bool sends;
};

TEST(Commands, InitSendsTheProgrammingFrameForRadioKindsOnly)
{
    const InitCase cases[] = {
        {TYPE_SOMFY, true}, {TYPE_SOMFY_STOP, true}, {TYPE_BUBENDORFF, false}, {5, false}};
    for (const InitCase &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        install inst;
        inst.shutter(1, settings(291, c.type, 1), "77");
        std::string trace = inst.root + "/t.vcd", out = inst.root + "/out.txt";
        pid_t pid = fork_unthreaded();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (std::freopen(out.c_str(), "w", stdout) == nullptr)
                _exit(2);
            setenv("OMBRIX_GPIO", "sim", 1);
            setenv("OMBRIX_GPIO_CLOCK", "virtual", 1);
            setenv("OMBRIX_GPIO_TRACE", trace.c_str(), 1);
            volet v;
            if (gpio_setup() != 0 || lire_volet(1, true, inst.dir, v) != 0)
                _exit(3);
            init_volet(v, {inst.dir});
            gpio_finish();
            std::fflush(stdout);
            _exit(0);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(read_file_text(out), "");
        rts_trace::vcd v = rts_trace::parse_vcd(read_file_text(trace));
        std::vector<command_seen> sent = commands_in(v);
        if (c.sends) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].command, 8);
            EXPECT_EQ(sent[0].rolling_code, 77);
            EXPECT_EQ(inst.read("1_RLC"), "78");
        } else {
            EXPECT_TRUE(v.writes.empty());
            EXPECT_EQ(inst.read("1_RLC"), "77");
        }
    }
}

// The commands as a long-running caller sees them: nothing printed, a
// result and its cause. Each call runs in a child process of its own, on a
// shutter loaded silently, with no console installed.
struct QuietCase {
    const char *what;
    std::string settings, counter;
    command_outcome (*call)(volet &v, const std::string &dir);
    int rc;
    std::string cause;           // "%s": the configuration directory
    int trains = 0;              // on the air
    bool failing_writes = false; // the counter cannot be written
    bool counter_gone = false;   // removed after the load
};

TEST(Commands, QuietCallersGetAResultAndACause)
{
    auto up = [](volet &v, const std::string &dir) { return move_volet(true, v, {dir}); };
    auto stop = [](volet &v, const std::string &dir) { return stop_volet(v, {dir}); };
    auto init = [](volet &v, const std::string &dir) { return init_volet(v, {dir}); };
    auto monter = [](volet &v, const std::string &dir) { return monter_volet(v, {dir}); };
    const std::string not_for = "Volet 1 : commande sans objet pour ce type de volet (";
    const std::string no_send = "), rien n'est envoyé\n";
    const QuietCase cases[] = {
        {"radio up", settings(291, TYPE_SOMFY), "42", up, COMMAND_SENT, "", 1},
        {"radio stop", settings(291, TYPE_SOMFY), "42", stop, COMMAND_SENT, "", 1},
        {"radio pairing", settings(291, TYPE_SOMFY_STOP), "42", init, COMMAND_SENT, "", 1},
        {"up with its stops", settings(291, TYPE_SOMFY_STOP), "42", monter, COMMAND_SENT, "", 3},
        {"counter not written", settings(291, TYPE_SOMFY), "42", up, COMMAND_NOT_SENT, RLC_ERROR, 0,
         true},
        {"stops, counter not written", settings(291, TYPE_SOMFY_STOP), "42", monter,
         COMMAND_NOT_SENT, RLC_ERROR + RLC_ERROR + RLC_ERROR, 0, true},
        {"counter gone", settings(291, TYPE_SOMFY), "42", stop, COMMAND_NOT_SENT,
         "fichier %s1_RLC non trouvé\n" + RLC_ERROR, 0, false, true},
        {"wired up", settings(4, TYPE_BUBENDORFF), "5", up, COMMAND_SENT, "", 0},
        {"wired pin off the board", settings(40, TYPE_BUBENDORFF), "5", up, COMMAND_NOT_SENT,
         "Commande non envoyée au volet 1 : la broche 40 ne peut pas être mise en sortie", 0},
        {"wired stop", settings(4, TYPE_BUBENDORFF), "5", stop, COMMAND_NONE,
         not_for + "1" + no_send, 0},
        {"wired pairing", settings(4, TYPE_BUBENDORFF), "5", init, COMMAND_NONE,
         not_for + "1" + no_send, 0},
        {"unknown kind", settings(291, 7), "42", up, COMMAND_NONE, not_for + "7" + no_send, 0},
    };
    for (const QuietCase &c : cases) {
        SCOPED_TRACE(c.what);
        install inst;
        inst.shutter(1, c.settings, c.counter);
        // Pipes, which a file size limit does not touch: small enough to be
        // read once the child is gone.
        std::string trace = inst.root + "/t.vcd";
        int out[2], result[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(result), 0);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            setenv("OMBRIX_GPIO", "sim", 1);
            setenv("OMBRIX_GPIO_CLOCK", "virtual", 1);
            setenv("OMBRIX_GPIO_TRACE", trace.c_str(), 1);
            std::string cause;
            volet v;
            if (gpio_setup() != 0 || load_volet(1, inst.dir, v, cause) != 0)
                _exit(3);
            if (c.counter_gone)
                std::remove((inst.dir + "1_RLC").c_str());
            rlimit old;
            getrlimit(RLIMIT_FSIZE, &old);
            if (c.failing_writes) {
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit none{0, old.rlim_max};
                setrlimit(RLIMIT_FSIZE, &none);
            }
            command_outcome o = c.call(v, inst.dir);
            setrlimit(RLIMIT_FSIZE, &old);
            std::string said = std::to_string(o.status) + "\n" + o.cause;
            (void)!write(result[1], said.data(), said.size());
            gpio_finish();
            std::fflush(nullptr);
            _exit(0);
        }
        close(out[1]);
        close(result[1]);
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        auto drain = [](int fd) {
            std::string text;
            char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                text.append(buf, size_t(n));
            close(fd);
            return text;
        };
        EXPECT_EQ(drain(out[0]), "");
        std::string got = drain(result[0]);
        size_t nl = got.find('\n');
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(std::stoi(got.substr(0, nl)), c.rc);
        std::string cause = c.cause;
        if (size_t at = cause.find("%s"); at != std::string::npos)
            cause.replace(at, 2, inst.dir);
        EXPECT_EQ(got.substr(nl + 1, cause.size()), cause);
        if (c.cause.find("broche") == std::string::npos) { // the pin's cause follows
            EXPECT_EQ(got.size(), nl + 1 + cause.size()) << got;
        }
        rts_trace::vcd v = rts_trace::parse_vcd(read_file_text(trace));
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(commands_in(v).size(), size_t(c.trains));
        if (c.rc != COMMAND_SENT) {
            EXPECT_TRUE(v.writes.empty());
        }
    }
}

// Twenty commands started together on one shutter, each with its own trace.
std::vector<rts_trace::vcd> run_together(const install &inst, int count)
{
    std::string pattern = inst.root + "/together-%p.vcd";
    std::vector<std::future<run_result>> runs;
    for (int i = 0; i < count; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            return inst.run({"1", "up"}, "", {"OMBRIX_GPIO_TRACE=" + pattern});
        }));
    for (auto &r : runs)
        EXPECT_EQ(r.get().status, 0);
    std::vector<rts_trace::vcd> traces;
    for (const auto &e : std::filesystem::directory_iterator(inst.root))
        if (e.path().filename().string().rfind("together-", 0) == 0)
            traces.push_back(rts_trace::parse_vcd(read_file_text(e.path())));
    return traces;
}

// A process's state letter in /proc (R, S, T...), '?' once it is gone.
char state_of(pid_t pid)
{
    std::string stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// How many flock() waiters /proc/locks shows blocked on the directory.
size_t flock_waiters_on(const std::string &dir)
{
    struct stat st = {};
    if (stat(dir.c_str(), &st) != 0)
        return 0;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  (unsigned long long)st.st_ino);
    std::istringstream in(read_file_text("/proc/locks"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("-> FLOCK") != std::string::npos &&
            (" " + line + " ").find(std::string(" ") + id + " ") != std::string::npos)
            ++n;
    return n;
}

bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 6000; ++i) { // 30 s, for a loaded machine
        if (cond())
            return true;
        usleep(5000);
    }
    return cond();
}

TEST(Commands, CommandsStartedTogetherTakeTurns)
{
    constexpr int COUNT = 20;
    install inst;
    inst.shutter(1, settings(291, TYPE_SOMFY, 0), "1000");

    std::vector<rts_trace::vcd> traces = run_together(inst, COUNT);
    ASSERT_EQ(traces.size(), size_t(COUNT));
    EXPECT_EQ(inst.read("1_RLC"), std::to_string(1000 + COUNT));
    std::set<int> codes;
    for (const rts_trace::vcd &v : traces) {
        std::vector<command_seen> sent = commands_in(v);
        ASSERT_EQ(sent.size(), 1u);
        codes.insert(sent[0].rolling_code);
    }
    EXPECT_EQ(codes.size(), size_t(COUNT));
    EXPECT_EQ(*codes.begin(), 1000);
    EXPECT_EQ(*codes.rbegin(), 1000 + COUNT - 1);

    // The lock is the directory itself: nothing is left beside the shutter.
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(inst.dir))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"1_RLC", "1_config.txt"}));
}

// The lock is held through the frames: a command stopped in the middle of
// its train keeps the others waiting on the directory, and each of them
// then sends its own train whole, after it.
TEST(Commands, ACommandHoldsTheLockThroughItsFrames)
{
    constexpr int WAITING = 5;
    install inst(OMBRIX_FAULTS_BIN);
    inst.shutter(1, settings(291, TYPE_SOMFY, 0), "1000");
    std::string pattern = "OMBRIX_GPIO_TRACE=" + inst.root + "/t-%p.vcd";

    std::vector<started_program> runs;
    // A test stopped half-way leaves no process behind, stopped or waiting.
    struct ender {
        std::vector<started_program> &runs;
        ~ender()
        {
            for (started_program &p : runs)
                if (p.pid > 0) {
                    kill(p.pid, SIGKILL);
                    waitpid(p.pid, nullptr, 0);
                    for (int fd : {p.in, p.out, p.err})
                        if (fd >= 0)
                            close(fd);
                }
        }
    } end_all{runs};
    runs.push_back(start_program(inst.prog, {"1", "up"},
                                 {pattern, "OMBRIX_FAULT=gpio-delay:20:stop"}, inst.root));
    ASSERT_GT(runs[0].pid, 0);
    pid_t held = runs[0].pid;
    ASSERT_TRUE(eventually([&] { return state_of(held) == 'T'; })) << state_of(held);
    for (int i = 0; i < WAITING; ++i) {
        runs.push_back(start_program(inst.prog, {"1", "up"}, {pattern}, inst.root));
        ASSERT_GT(runs.back().pid, 0);
    }
    EXPECT_TRUE(eventually([&] { return flock_waiters_on(inst.dir) == size_t(WAITING); }))
        << flock_waiters_on(inst.dir) << " waiting on the lock";
    std::vector<pid_t> pids;
    for (const started_program &p : runs)
        pids.push_back(p.pid);
    kill(held, SIGCONT);
    for (const run_result &r : finish_programs(runs))
        EXPECT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(inst.read("1_RLC"), std::to_string(1000 + 1 + WAITING));
    std::set<int> codes;
    for (pid_t pid : pids) {
        rts_trace::vcd v =
            rts_trace::parse_vcd(read_file_text(inst.root + "/t-" + std::to_string(pid) + ".vcd"));
        std::vector<command_seen> sent = commands_in(v);
        ASSERT_EQ(sent.size(), 1u) << "pid " << pid;
        if (pid == held) {
            EXPECT_EQ(sent[0].rolling_code, 1000) << "the first to hold the lock sent first";
        }
        codes.insert(sent[0].rolling_code);
    }
    EXPECT_EQ(codes.size(), size_t(1 + WAITING));
    EXPECT_EQ(*codes.rbegin(), 1000 + WAITING);
}

} // namespace
