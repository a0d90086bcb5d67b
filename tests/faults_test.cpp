// The program under faults, end to end: power cuts (SIGKILL) over every
// phase of a command, the writes flushed to disk, a full or read-only
// filesystem, and many commands started at once.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "harness.h"
#include "records/records.h"
#include "rts_trace.h"
#include "tiny_fs.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace fs = std::filesystem;

namespace {

constexpr int KILLED = 128 + SIGKILL;
const std::string ROLLING = "Rolling code pour le volet   : ";
const std::string RLC_ERROR = "fichier RLC en erreur \n";

// Waits on the pin for one transmission, from the protocol: the first frame
// (wake-up, 2 sync pairs, software sync, 56 two-half bits, gap), then two
// repeats with 7 sync pairs each.
constexpr int FIRST_FRAME_DELAYS = 2 + 2 * 2 + 2 + 56 * 2 + 1;
constexpr int REPEAT_DELAYS = 2 * 7 + 2 + 56 * 2 + 1;
constexpr int TRANSMISSION_DELAYS = FIRST_FRAME_DELAYS + 2 * REPEAT_DELAYS;
// Somfy + stop: the command, the 15 s wait, a stop, the 1 s wait, a stop.
constexpr int STOP_SEQUENCE_DELAYS = 3 * TRANSMISSION_DELAYS + 2;

std::string config_name(int n) { return std::to_string(n) + "_config.txt"; }
std::string counter_name(int n) { return std::to_string(n) + "_RLC"; }

// Both files of shutter n whole, the counter at the value expected, and a
// fresh run shows it.
void expect_whole(const install &in, int n, int32_t counter, const std::string &what)
{
    volet_settings s;
    int32_t on_disk = 0;
    EXPECT_TRUE(parse_settings(in.read(config_name(n)), s)) << what;
    ASSERT_TRUE(parse_counter(in.read(counter_name(n)), on_disk))
        << what << " [" << in.read(counter_name(n)) << "]";
    EXPECT_EQ(on_disk, counter) << what;
    run_result r = in.run({std::to_string(n), "disp"});
    const std::string label =
        s.type == TYPE_BUBENDORFF ? "Pin de descente du volet     : " : ROLLING;
    EXPECT_NE(r.out.find(label + std::to_string(counter) + "\n"), std::string::npos) << what << "\n"
                                                                                     << r.out;
}

struct cut {
    int type;
    const char *action;
    std::string fault;
    int advanced; // counter writes done before the cut
};

// Counter advances done by the k-th delay of a sequence of transmissions
// one wait apart: each advance comes just before its frames.
int advanced_by(int k, int transmissions)
{
    int done = 0;
    for (int i = 0; i < transmissions; ++i)
        if (i * (TRANSMISSION_DELAYS + 1) + 1 <= k)
            ++done;
    return done;
}

std::vector<cut> command_cuts()
{
    std::vector<cut> cuts;
    auto delay = [](int k) { return "gpio-delay:" + std::to_string(k); };
    // During the pulse train of one command, the gaps between frames
    // included: the code on the air is already used up on disk.
    for (int k = 1; k <= TRANSMISSION_DELAYS; k += 6)
        cuts.push_back({TYPE_SOMFY, "up", delay(k), 1});
    for (int k : {FIRST_FRAME_DELAYS, FIRST_FRAME_DELAYS + REPEAT_DELAYS, TRANSMISSION_DELAYS})
        cuts.push_back({TYPE_SOMFY, "down", delay(k), 1});
    for (int k = 1; k <= TRANSMISSION_DELAYS; k += 40)
        cuts.push_back({TYPE_SOMFY, "stop", delay(k), 1});
    // A Somfy + stop sequence, its two waits included.
    for (int k = 1; k <= STOP_SEQUENCE_DELAYS; k += 23)
        cuts.push_back({TYPE_SOMFY_STOP, "down", delay(k), advanced_by(k, 3)});
    for (int k : {TRANSMISSION_DELAYS + 1, 2 * TRANSMISSION_DELAYS + 2})
        cuts.push_back({TYPE_SOMFY_STOP, "up", delay(k), advanced_by(k, 3)});
    // At each step of each counter write (in place: 65535 to 65538 keep
    // their length; records_faults_test cuts the writes by rename).
    for (int i = 1; i <= 3; ++i) {
        std::string nth = ":" + std::to_string(i);
        cuts.push_back({TYPE_SOMFY_STOP, "up", "counter-ready" + nth, i - 1});
        cuts.push_back({TYPE_SOMFY_STOP, "up", "counter-written" + nth, i});
    }
    for (const char *point : {"counter-ready", "counter-written"})
        cuts.push_back({TYPE_SOMFY, "up", point, std::string(point) == "counter-written" ? 1 : 0});
    // A wired pulse: its one wait.
    cuts.push_back({TYPE_BUBENDORFF, "up", delay(1), 0});
    return cuts;
}

TEST(Faults, PowerCutDuringCommands)
{
    install in(OMBRIX_FAULTS_BIN);
    const int32_t before = 65535; // the 16 bits sent roll over on the next advance
    int kills = 0;
    for (const cut &c : command_cuts()) {
        // A wired shutter keeps its pins in these fields: raising 4, lowering 5.
        bool wired = c.type == TYPE_BUBENDORFF;
        in.shutter(1, settings(wired ? 4 : 0x123456, c.type), std::to_string(wired ? 5 : before));
        std::string what =
            std::string(c.action) + " type " + std::to_string(c.type) + " " + c.fault;
        run_result r = in.run({"1", c.action}, "", {"OMBRIX_FAULT=" + c.fault});
        ASSERT_EQ(r.status, KILLED) << what << "\n" << r.out << r.err;
        ++kills;
        expect_whole(in, 1, wired ? 5 : before + c.advanced, what);
        // Nothing is left locked or half-done, and the next command carries
        // a code that no frame carried before the cut.
        if (kills % 5 == 0 && !wired) {
            std::string trace = in.root + "/next.vcd";
            run_result next = in.run({"1", "stop"}, "", {"OMBRIX_GPIO_TRACE=" + trace});
            EXPECT_EQ(next.out.find(RLC_ERROR), std::string::npos) << what << "\n" << next.out;
            std::vector<rts_trace::frame_seen> frames = rts_trace::decode(
                rts_trace::runs_of(rts_trace::parse_vcd(read_file_text(trace)), 29));
            ASSERT_EQ(frames.size(), 3u) << what;
            EXPECT_EQ(frames[0].rolling_code(), (before + c.advanced) & 0xFFFF) << what;
            expect_whole(in, 1, before + c.advanced + 1, what + ", then stop");
        }
    }
    RecordProperty("kills", kills);
    EXPECT_GE(kills, 136);

    // The counts above are those of the program: one more delay ends the run.
    const std::pair<int, int> ends[] = {{TYPE_SOMFY, TRANSMISSION_DELAYS + 1},
                                        {TYPE_SOMFY_STOP, STOP_SEQUENCE_DELAYS + 1}};
    for (const auto &[type, k] : ends) {
        in.shutter(1, settings(0x123456, type), std::to_string(before));
        EXPECT_EQ(in.run({"1", "up"}, "", {"OMBRIX_FAULT=gpio-delay:" + std::to_string(k)}).status,
                  0)
            << type;
        EXPECT_EQ(in.read(counter_name(1)), std::to_string(before + (type == TYPE_SOMFY ? 1 : 3)));
        EXPECT_EQ(
            in.run({"1", "up"}, "", {"OMBRIX_FAULT=gpio-delay:" + std::to_string(k - 1)}).status,
            KILLED)
            << type;
    }
}

// The same cut on the real clock at chosen times, with no hook in the way.
TEST(Faults, PowerCutAtRealTimes)
{
    install in;
    std::mt19937 rng(6);
    std::uniform_int_distribution<int> ms(20, 560); // a command takes about 500 ms
    int32_t counter = 1000;
    int kills = 0;
    for (int i = 0; i < 12; ++i) {
        in.shutter(2, settings(77, TYPE_SOMFY), std::to_string(counter));
        std::string after = std::to_string(ms(rng) / 1000.0);
        run_result r = run_program("/usr/bin/timeout", {"-s", "KILL", after, in.prog, "2", "up"},
                                   "", {"OMBRIX_GPIO_CLOCK=real"}, in.root);
        ASSERT_TRUE(r.status == KILLED || r.status == 0) << r.status << r.err;
        kills += r.status == KILLED;
        int32_t now = 0;
        ASSERT_TRUE(parse_counter(in.read(counter_name(2)), now)) << after;
        EXPECT_TRUE(now == counter + 1 || (r.status == KILLED && now == counter)) << after;
        expect_whole(in, 2, now, "killed after " + after + " s");
        counter = now;
    }
    RecordProperty("kills", kills);
    EXPECT_GE(kills, 6);
}

// Runs the program with the answers on a standard input that stays open, and
// kills it once its output holds needle: it is then waiting at that prompt.
run_result run_killed_at(const install &in, const std::vector<std::string> &args,
                         const std::string &input, const std::string &needle)
{
    started_program p = start_program(in.prog, args, {}, in.root);
    (void)!write(p.in, input.data(), input.size()); // small: fits in the pipe
    run_result r;
    pollfd fd{p.out, POLLIN, 0};
    while (r.out.find(needle) == std::string::npos && poll(&fd, 1, 20000) > 0) {
        char buf[4096];
        ssize_t n = read(p.out, buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, size_t(n));
    }
    kill(p.pid, SIGKILL);
    int status = 0;
    waitpid(p.pid, &status, 0);
    for (int f : {p.in, p.out, p.err})
        close(f);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// What a cut may leave of shutter n: nothing, the counter alone (the
// creation writes it first), the settings alone (the deletion removes the
// counter first), or both whole. The counter is within [lo, hi].
int expect_no_partial_file(const install &in, int n, int32_t lo, int32_t hi,
                           const std::string &what)
{
    int state = check_volet_existe(n, in.dir);
    if (in.exists(config_name(n))) {
        volet_settings s;
        EXPECT_TRUE(parse_settings(in.read(config_name(n)), s)) << what;
    }
    if (in.exists(counter_name(n))) {
        int32_t c = 0;
        EXPECT_TRUE(parse_counter(in.read(counter_name(n)), c)) << what;
        EXPECT_TRUE(c >= lo && c <= hi) << what << ": " << c << " not in " << lo << ".." << hi;
    }
    return state;
}

int drawn_rolling_code(const std::string &out)
{
    const std::string label =
        "Rolling code créé aléatoirement                                      : ";
    size_t at = out.find(label);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + label.size());
}

// The creation dialogue of a Somfy shutter, cut while it waits at each
// question, while it pairs and while it writes the pairing's counter advance;
// a new init then ends with a whole shutter.
TEST(Faults, PowerCutDuringInit)
{
    const std::vector<std::string> answers = {"salon", "0",   "0",   "1", "0", "30",
                                              "15",    "450", "990", "o", "o"};
    // The question each answer replies to, as it ends on the screen.
    const std::vector<std::string> prompts = {
        "pas avoir d'espace            : ",
        "2 = somfy + stop : ",
        "1 = inverse,                    : ",
        "autorisée uniquement                          : ",
        "1= heure absolue      : ",
        "lever du soleil       : ",
        "coucher du soleil   : ",
        "Nbre de minutes apres 00:00                       : ",
        "Nbre de minutes apres 00:00                     : ",
        "ce volet ? o/n : ",
        "continuer ? [o/n]"};
    std::string all;
    for (const std::string &a : answers)
        all += a + "\n";
    struct init_cut {
        std::string fault; // empty: cut at the prompt of answer `at`
        size_t at;
        int advanced;
    };
    std::vector<init_cut> cuts;
    for (size_t k = 0; k < prompts.size(); ++k)
        cuts.push_back({"", k, 0});
    for (int k = 1; k <= TRANSMISSION_DELAYS; k += 19)
        cuts.push_back({"gpio-delay:" + std::to_string(k), 0, 1});
    // The pairing's counter advance after the two new files: in place, or by
    // rename when the random code gains a digit.
    cuts.push_back({"counter-ready", 0, 0});
    cuts.push_back({"counter-written", 0, 1});

    int kills = 0;
    for (const init_cut &c : cuts) {
        install in(OMBRIX_FAULTS_BIN);
        run_result r;
        std::string what = c.fault.empty() ? "at question " + std::to_string(c.at + 1) : c.fault;
        if (c.fault.empty()) {
            std::string given;
            for (size_t i = 0; i < c.at; ++i)
                given += answers[i] + "\n";
            r = run_killed_at(in, {"6", "init"}, given, prompts[c.at]);
            EXPECT_NE(r.out.find(prompts[c.at]), std::string::npos) << what << "\n" << r.out;
        } else {
            r = in.run({"6", "init"}, all, {"OMBRIX_FAULT=" + c.fault});
        }
        ASSERT_EQ(r.status, KILLED) << what << "\n" << r.out;
        ++kills;
        int drawn = drawn_rolling_code(r.out);
        bool written = c.at >= 9 || !c.fault.empty();
        int state = expect_no_partial_file(in, 6, drawn, drawn + c.advanced, what);
        EXPECT_EQ(state, written ? 1 : 0) << what;
        if (state == 1)
            expect_whole(in, 6, drawn + c.advanced, what);
        run_result again = in.run({"6", "init"}, all);
        if (state == 1) {
            EXPECT_EQ(again.out,
                      "Le volet existe déjà. Veuillez le détruire avant de le recréer\n");
        }
        EXPECT_EQ(check_volet_existe(6, in.dir), 1) << what << ", then init\n" << again.out;
    }
    RecordProperty("kills", kills);
    EXPECT_GE(kills, 30);
}

// The deletion dialogue cut while it waits, while it sends the unpairing
// frames, while it writes their counter advance and between its two
// removals: the shutter is whole, or only its settings are left, which the
// next init clears.
TEST(Faults, PowerCutDuringDel)
{
    const std::string answers = "o\no\no\n";
    const std::vector<std::string> prompts = {
        "supprimer ce volet ? (o/n) : ", "memoire du volet ? (o/n) : ", "continuer ? [o/n]"};
    struct del_cut {
        std::string fault;
        size_t at;
        int advanced;
        int state; // check_volet_existe after the cut
    };
    std::vector<del_cut> cuts;
    for (size_t k = 0; k < prompts.size(); ++k)
        cuts.push_back({"", k, 0, 1});
    for (int k = 1; k <= TRANSMISSION_DELAYS; k += 19)
        cuts.push_back({"gpio-delay:" + std::to_string(k), 0, 1, 1});
    cuts.push_back({"counter-ready", 0, 0, 1});
    cuts.push_back({"counter-written", 0, 1, 1});
    cuts.push_back({"after-remove:1", 0, 1, -2});
    cuts.push_back({"after-remove:2", 0, 1, 0});

    const int32_t before = 700;
    int kills = 0;
    for (const del_cut &c : cuts) {
        install in(OMBRIX_FAULTS_BIN);
        in.shutter(8, settings(4242, TYPE_SOMFY), std::to_string(before));
        std::string what = c.fault.empty() ? "at question " + std::to_string(c.at + 1) : c.fault;
        run_result r;
        if (c.fault.empty()) {
            r = run_killed_at(in, {"8", "del"}, answers.substr(0, 2 * c.at), prompts[c.at]);
            EXPECT_NE(r.out.find(prompts[c.at]), std::string::npos) << what << "\n" << r.out;
        } else {
            r = in.run({"8", "del"}, answers, {"OMBRIX_FAULT=" + c.fault});
        }
        ASSERT_EQ(r.status, KILLED) << what << "\n" << r.out;
        ++kills;
        int state = expect_no_partial_file(in, 8, before + c.advanced, before + c.advanced, what);
        EXPECT_EQ(state, c.state) << what;
        if (state == 1) {
            expect_whole(in, 8, before + c.advanced, what);
            in.run({"8", "del"}, "o n");
        } else if (state == -2) {
            run_result again = in.run({"8", "init"}, "salon 0 0 1 0 30 15 450 990 n");
            EXPECT_EQ(again.out.rfind("destruction " + in.dir + config_name(8) + " \n", 0), 0u)
                << again.out;
            EXPECT_EQ(check_volet_existe(8, in.dir), 1) << what << ", then init";
            in.run({"8", "del"}, "o n");
        }
        EXPECT_EQ(check_volet_existe(8, in.dir), 0) << what << ", then del";
    }
    RecordProperty("kills", kills);
    EXPECT_GE(kills, 25);
}

// The shim logs the program's fsync, rename and removal calls.
std::vector<std::string> durability_log(const install &in, const std::vector<std::string> &args,
                                        const std::string &input)
{
    std::string log = in.root + "/calls.log";
    std::remove(log.c_str());
    const char *asan = std::getenv("ASAN_OPTIONS");
    // A sanitized program checks that its runtime comes first; the shim has none.
    std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    run_result r = in.run(args, input,
                          {std::string("LD_PRELOAD=") + FSYNC_SHIM, "FSYNC_SHIM_LOG=" + log,
                           "ASAN_OPTIONS=" + asan_options});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    std::vector<std::string> lines;
    std::istringstream f(read_file_text(log));
    for (std::string line; std::getline(f, line);)
        lines.push_back(line);
    return lines;
}

// A write is durable when its temporary file is flushed before it is
// renamed over the target, and the directory is flushed after.
void expect_durable_write(const std::vector<std::string> &calls, const std::string &dir,
                          const std::string &target)
{
    std::string dir_path = dir.substr(0, dir.size() - 1);
    auto renamed = std::find_if(calls.begin(), calls.end(), [&](const std::string &c) {
        return c.rfind("rename ", 0) == 0 && c.size() > target.size() &&
               c.compare(c.size() - target.size() - 1, std::string::npos, " " + target) == 0;
    });
    ASSERT_NE(renamed, calls.end()) << "no rename onto " << target;
    std::string tmp = renamed->substr(7, renamed->size() - 7 - target.size() - 1);
    EXPECT_NE(std::find(calls.begin(), renamed, "fsync " + tmp), renamed)
        << "the new text of " << target << " is not flushed before its rename";
    EXPECT_NE(std::find(renamed, calls.end(), "fsync " + dir_path), calls.end())
        << "the directory is not flushed after the rename onto " << target;
}

// A counter advance that keeps its length is durable in place: each write
// over the old text is followed by the flush of that file, before anything
// else is written.
void expect_durable_overwrites(const std::vector<std::string> &calls, const std::string &target,
                               size_t advances)
{
    size_t written = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] != "write " + target)
            continue;
        ++written;
        EXPECT_TRUE(i + 1 < calls.size() && calls[i + 1] == "fsync " + target)
            << "the new text of " << target << " is not flushed at once";
    }
    EXPECT_EQ(written, advances);
}

TEST(Faults, WritesReachTheDisk)
{
    SKIP_WITHOUT_PRELOAD();
    install in;
    in.shutter(3, settings(291, TYPE_SOMFY_STOP), "42");
    std::vector<std::string> calls = durability_log(in, {"3", "up"}, "");
    ASSERT_FALSE(calls.empty()) << "the shim saw nothing: is it preloaded?";
    size_t renames = std::count_if(calls.begin(), calls.end(),
                                   [](const std::string &c) { return c.rfind("rename ", 0) == 0; });
    EXPECT_EQ(renames, 0u);
    expect_durable_overwrites(calls, in.dir + counter_name(3), 3); // one per transmission
    EXPECT_EQ(in.read(counter_name(3)), "45");

    // A counter that grows a digit: a new file, renamed.
    in.shutter(4, settings(292, TYPE_SOMFY), "99");
    calls = durability_log(in, {"4", "up"}, "");
    expect_durable_write(calls, in.dir, in.dir + counter_name(4));
    EXPECT_EQ(in.read(counter_name(4)), "100");

    // The creation's two files, and the counter advance of its pairing.
    calls = durability_log(in, {"5", "init"}, "salon 0 0 1 0 30 15 450 990 o o");
    expect_durable_write(calls, in.dir, in.dir + counter_name(5));
    expect_durable_write(calls, in.dir, in.dir + config_name(5));
    // The first code is drawn at random: from 9 or 99 the pairing's advance
    // grows a digit, and is renamed like any other growth.
    long code = std::stol(in.read(counter_name(5)));
    bool grew = std::to_string(code).size() != std::to_string(code - 1).size();
    expect_durable_overwrites(calls, in.dir + counter_name(5), grew ? 0 : 1);
    renames = std::count_if(calls.begin(), calls.end(),
                            [](const std::string &c) { return c.rfind("rename ", 0) == 0; });
    EXPECT_EQ(renames, grew ? 3u : 2u);
}

// A full or read-only configuration directory: the failed advance is said,
// nothing is sent, the files stay as they were; once the directory is
// mended the next command carries the code on disk, which no frame carried.
TEST(Faults, CommandsOnFullOrReadOnlyFilesystem)
{
    for (bool read_only : {false, true}) {
        install in;
        tiny_fs tiny(in.dir);
        if (!tiny.mounted)
            GTEST_SKIP() << "disque plein et lecture seule non testés : " << tiny.why;
        const std::string what = read_only ? "read-only" : "full";
        in.shutter(4, settings(291, TYPE_SOMFY_STOP), "42");
        std::string summary = in.run({"4", "disp"}).out;
        if (read_only)
            ASSERT_TRUE(tiny.read_only());
        else
            tiny.fill();
        std::multiset<int> codes; // from the air, every run
        auto run_traced = [&](const char *action) {
            std::string trace = in.root + "/t.vcd";
            run_result r = in.run({"4", action}, "", {"OMBRIX_GPIO_TRACE=" + trace});
            rts_trace::vcd v = rts_trace::parse_vcd(read_file_text(trace));
            EXPECT_TRUE(v.ok) << what;
            for (const rts_trace::frame_seen &f : rts_trace::decode(rts_trace::runs_of(v, 29)))
                codes.insert(f.rolling_code());
            return r;
        };
        for (const char *action : {"up", "stop", "up"}) {
            std::string said = std::string(action) == "up"
                                   ? "------------------------> Monter volet : 4\n" + RLC_ERROR +
                                         "Stop\n" + RLC_ERROR + "Stop\n" + RLC_ERROR
                                   : "Stop\n" + RLC_ERROR;
            EXPECT_EQ(run_traced(action).out, summary + said) << what << " " << action;
        }
        EXPECT_TRUE(codes.empty()) << what;
        EXPECT_EQ(in.read(counter_name(4)), "42");
        EXPECT_EQ(in.read(config_name(4)), settings(291, TYPE_SOMFY_STOP));
        for (const auto &e : fs::directory_iterator(in.dir)) {
            std::string name = e.path().filename();
            EXPECT_TRUE(name == counter_name(4) || name == config_name(4) || name == ".filler")
                << "left behind: " << name;
        }

        ASSERT_TRUE(tiny.recover()) << what;
        run_traced("up");
        EXPECT_EQ(codes, (std::multiset<int>{42, 42, 42, 43, 43, 43, 44, 44, 44})) << what;
        EXPECT_EQ(in.read(counter_name(4)), "45");
    }
}

// The dialogues on a full or read-only configuration directory: creation
// writes nothing and offers no pairing; deletion unpairs, says what failed,
// and on a read-only directory leaves the shutter as it was.
TEST(Faults, DialoguesOnFullOrReadOnlyFilesystem)
{
    const std::string not_removed = " n'a pas pu etre détruit\n";
    for (bool read_only : {false, true}) {
        install in;
        tiny_fs tiny(in.dir);
        if (!tiny.mounted)
            GTEST_SKIP() << "disque plein et lecture seule non testés : " << tiny.why;
        const std::string what = read_only ? "read-only" : "full";
        in.shutter(4, settings(291, TYPE_SOMFY), "42");
        if (read_only)
            ASSERT_TRUE(tiny.read_only());
        else
            tiny.fill();

        run_result r = in.run({"6", "init"}, "salon 0 0 1 0 30 15 450 990 o o");
        const std::string read_errors = "fichier config " + in.dir + config_name(6) +
                                        " non trouvé\nfichier " + in.dir + counter_name(6) +
                                        " non trouvé\n";
        EXPECT_TRUE(
            r.out.size() > read_errors.size() &&
            r.out.compare(r.out.size() - read_errors.size(), std::string::npos, read_errors) == 0)
            << what << "\n"
            << r.out;
        EXPECT_EQ(check_volet_existe(6, in.dir), 0) << what;

        r = in.run({"4", "del"}, "o o o");
        const std::string counter_path = in.dir + counter_name(4),
                          config_path = in.dir + config_name(4);
        EXPECT_NE(r.out.find(RLC_ERROR), std::string::npos) << what << "\n" << r.out;
        if (read_only) {
            EXPECT_NE(r.out.find("\nLe fichier : " + counter_path + not_removed), std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("\nLe fichier : " + config_path + not_removed), std::string::npos)
                << r.out;
            EXPECT_EQ(in.read(counter_name(4)), "42");
            EXPECT_EQ(in.read(config_name(4)), settings(291, TYPE_SOMFY));
        } else {
            EXPECT_NE(r.out.find("\nDestruction du fichier " + counter_path + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("\nDestruction du fichier " + config_path + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(check_volet_existe(4, in.dir), 0);
        }
        for (const auto &e : fs::directory_iterator(in.dir)) {
            std::string name = e.path().filename();
            EXPECT_TRUE(name == counter_name(4) || name == config_name(4) || name == ".filler")
                << what << ": left behind: " << name;
        }
    }
}

// Ten shutters, twenty commands each, all started at once: every counter
// advances by exactly its transmissions, no rolling code goes out twice or
// is skipped, and every process prints all of its lines.
TEST(Faults, TwoHundredCommandsAtOnce)
{
    constexpr int SHUTTERS = 10, COMMANDS = 20;
    const char *actions[] = {"up", "down", "stop"};
    install in;
    std::map<int, std::string> summary;
    std::map<int, int> expected_transmissions;
    for (int n = 0; n < SHUTTERS; ++n) {
        int type = n % 3 == 2 ? TYPE_SOMFY_STOP : TYPE_SOMFY;
        in.shutter(n, settings(0x100000 + n, type), std::to_string(n * 1000));
        summary[n] = in.run({std::to_string(n), "disp"}).out;
    }
    // All of them started from this one thread, then read together: each
    // run holds three pipe ends until it ends.
    rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
        files.rlim_cur = 4096;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::string pattern = in.root + "/load-%p.vcd";
    struct started {
        int n;
        const char *action;
    };
    std::vector<started> runs;
    std::vector<started_program> programs;
    for (int i = 0; i < COMMANDS; ++i)
        for (int n = 0; n < SHUTTERS; ++n) {
            const char *action = actions[(i + n) % 3];
            bool three = n % 3 == 2 && std::string(action) != "stop";
            expected_transmissions[n] += three ? 3 : 1;
            runs.push_back({n, action});
            programs.push_back(start_program(in.prog, {std::to_string(n), action},
                                             {"OMBRIX_GPIO_TRACE=" + pattern}, in.root));
        }
    std::vector<run_result> results = finish_programs(programs);

    for (size_t k = 0; k < runs.size(); ++k) {
        const started &s = runs[k];
        const run_result &r = results[k];
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The summary shows the counter as loaded, which the others move.
        std::string out = r.out, expect = summary[s.n];
        for (std::string *t : {&out, &expect}) {
            size_t at = t->find(ROLLING);
            if (at != std::string::npos)
                t->erase(at + ROLLING.size(), t->find('\n', at) - at - ROLLING.size());
        }
        std::string n = std::to_string(s.n), action = s.action;
        bool stops = s.n % 3 == 2 && action != "stop";
        expect += action == "up"     ? "------------------------> Monter volet : " + n + "\n"
                  : action == "down" ? "------------------------> Descendre volet : " + n + "\n"
                                     : "Stop\n";
        if (stops)
            expect += "Stop\nStop\n";
        EXPECT_EQ(out, expect) << "shutter " << n << " " << action;
    }

    std::map<int, std::multiset<int>> codes; // by shutter, from the air
    int traces = 0;
    for (const auto &e : fs::directory_iterator(in.root)) {
        if (e.path().filename().string().rfind("load-", 0) != 0)
            continue;
        ++traces;
        for (const rts_trace::frame_seen &f : rts_trace::decode(
                 rts_trace::runs_of(rts_trace::parse_vcd(read_file_text(e.path())), 29))) {
            EXPECT_TRUE(f.checksum_ok() && f.manchester_ok);
            codes[f.address() - 0x100000].insert(f.rolling_code());
        }
    }
    EXPECT_EQ(traces, SHUTTERS * COMMANDS);
    for (int n = 0; n < SHUTTERS; ++n) {
        int sent = expected_transmissions[n];
        EXPECT_EQ(in.read(counter_name(n)), std::to_string(n * 1000 + sent)) << "shutter " << n;
        std::multiset<int> expect;
        for (int c = 0; c < sent; ++c)
            for (int frame = 0; frame < 3; ++frame)
                expect.insert((n * 1000 + c) & 0xFFFF);
        EXPECT_EQ(codes[n], expect) << "shutter " << n << ": each code in three frames, once";
    }
}

} // namespace

// The installed program has no hook: the variable that kills the test build
// changes nothing in it.
TEST(Faults, InstalledProgramIgnoresTheHook)
{
    install in;
    in.shutter(1, settings(0x123456, TYPE_SOMFY), "41");
    for (const char *point : {"after-rename", "tmp-created", "gpio-delay"}) {
        run_result r = in.run({"1", "up"}, "", {std::string("OMBRIX_FAULT=") + point});
        EXPECT_EQ(r.status, 0) << point << "\n" << r.out << r.err;
    }
    EXPECT_EQ(in.read(counter_name(1)), "44");
}
