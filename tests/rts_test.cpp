// RTS frame bytes, the pulse train on the transmitter pin to the
// microsecond, and a real decoder (rtl_433) reading the transmissions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "records/records.h"
#include "rts/rts.h"
#include "rts_trace.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;

namespace {

using bytes7 = std::array<uint8_t, 7>;

bytes7 build(uint8_t command, int32_t rolling_code, int32_t address)
{
    bytes7 f{};
    BuildFrame(f.data(), command, rolling_code, address);
    return f;
}

// Turns a frame into text so that a failed comparison shows readable bytes. Each byte needs two
// digits, a blank and the terminating NUL, hence the buffer of four.
std::string hex(const bytes7 &f)
{
    std::string s;
    char b[4];
    for (uint8_t x : f) {
        std::snprintf(b, sizeof b, "%02X ", x);
        s += b;
    }
    return s;
}

// One generator serves all tests of the process and is seeded at its first use. Setting
// OMBRIX_TEST_SEED to the printed number repeats the draws, provided the same tests run in the
// same order, since they share the sequence.
std::mt19937 &rng()
{
    static std::mt19937 g([] {
        const char *fixed = std::getenv("OMBRIX_TEST_SEED");
        unsigned seed =
            fixed != nullptr ? unsigned(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
        std::printf("random seed %u\n", seed);
        return seed;
    }());
    return g;
}

int32_t random_int32() { return int32_t(rng()()); }

// A Somfy shutter 1 with the worked example's values in round 0 and random
// ones after, run once with a trace of the given kind.
struct somfy_run {
    int32_t code, address;
    std::string trace, label;
    run_result r;
};

somfy_run run_somfy(const install &inst, int round, const char *action, int sense, const char *ext,
                    const std::vector<std::string> &env = {})
{
    somfy_run s;
    // Below one million, so adding 1 cannot overflow, yet often above 65535, so the cut to 16 bits
    // is exercised too.
    s.code = round == 0 ? 42 : int32_t(rng()() % 1000000);
    // Limited to 24 bits, the three address bytes that a frame carries.
    s.address = round == 0 ? 291 : int32_t(rng()() & 0xFFFFFF);
    inst.shutter(1, settings(s.address, TYPE_SOMFY, sense), std::to_string(s.code));
    // The extension sets the trace format: callers pass .vcd to measure pulses and .ook to feed
    // the decoder.
    s.trace = inst.root + "/t" + ext;
    std::vector<std::string> all{"OMBRIX_GPIO_TRACE=" + s.trace};
    all.insert(all.end(), env.begin(), env.end());
    s.r = inst.run({"1", action}, "", all);
    s.label = std::string(action) + " sense " + std::to_string(sense) + " code " +
              std::to_string(s.code) + " address " + std::to_string(s.address);
    return s;
}

struct BuildFrameCase {
    uint8_t command;
    int32_t rolling_code, address;
    bytes7 sent;
};

TEST(BuildFrame, Table)
{
    // First row, unchained by XOR with the byte sent before: A7 27 00 2A 00 01 23. The second byte
    // holds command 2 and check nibble 7, then come 42 on two bytes and 291 on three, high byte
    // first. The check nibble makes the XOR of all fourteen nibbles zero.
    const BuildFrameCase cases[] = {
        {2, 42, 291, {0xA7, 0x80, 0x80, 0xAA, 0xAA, 0xAB, 0x88}},
        {1, 42, 291, {0xA7, 0xB3, 0xB3, 0x99, 0x99, 0x98, 0xBB}},
        {8, 0, 0, {0xA7, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22}},
        // address 0: bytes 4 to 6 repeat chained byte 3
        {4, 0x1234, 0, {0xA7, 0xEA, 0xF8, 0xCC, 0xCC, 0xCC, 0xCC}},
        {4, 0x1234 + 0x10000, 0, {0xA7, 0xEA, 0xF8, 0xCC, 0xCC, 0xCC, 0xCC}},
        {2, -1, -1, {0xA7, 0x88, 0x77, 0x88, 0x77, 0x88, 0x77}},
        {1, INT32_MAX, INT32_MAX, {0xA7, 0xBB, 0x44, 0xBB, 0x44, 0xBB, 0x44}},
        {4, INT32_MIN, INT32_MIN, {0xA7, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {8, -42, 0x7FABCDEF, {0xA7, 0x28, 0xD7, 0x01, 0xAA, 0x67, 0x88}},
        {2, 70000, 0x1ABCDEF, {0xA7, 0x8E, 0x9F, 0xEF, 0x44, 0x89, 0x66}},
    };
    for (const BuildFrameCase &c : cases)
        EXPECT_EQ(hex(build(c.command, c.rolling_code, c.address)), hex(c.sent))
            << "command " << int(c.command) << " code " << c.rolling_code << " address "
            << c.address;
}

// What a receiver does: unchain, check the nibble sum, read the fields.
TEST(BuildFrame, ReceiverReadsRandomFrames)
{
    for (int i = 0; i < 200; ++i) {
        int32_t code = random_int32(), address = random_int32();
        for (uint8_t command : {RTS_STOP, RTS_UP, RTS_DOWN, RTS_PROG}) {
            rts_trace::frame_seen f;
            bytes7 sent = build(command, code, address);
            std::copy(sent.begin(), sent.end(), f.bytes);
            f.plain[0] = f.bytes[0];
            // Each byte was chained with the one already sent, so the XOR uses f.bytes and not
            // f.plain. Byte 0 has nothing before it and travels as it is.
            for (int k = 1; k < 7; ++k)
                f.plain[k] = f.bytes[k] ^ f.bytes[k - 1];
            SCOPED_TRACE("code " + std::to_string(code) + " address " + std::to_string(address));
            EXPECT_EQ(f.plain[0], 0xA7);
            EXPECT_EQ(f.command(), command);
            EXPECT_TRUE(f.checksum_ok());
            EXPECT_EQ(f.rolling_code(), int(uint32_t(code) & 0xFFFF));
            EXPECT_EQ(f.address(), int(uint32_t(address) & 0xFFFFFF));
            // Only the low 16 bits of the code are sent.
            int32_t other = int32_t(uint32_t(code) + (rng()() << 16));
            EXPECT_EQ(hex(build(command, other, address)), hex(sent));
        }
    }
}

// The protocol's pulse train, written out from its description.
std::vector<std::pair<int, int64_t>> expected_train(const bytes7 &f)
{
    std::vector<std::pair<int, int64_t>> seq;
    // Merges neighbours of equal level, because a trace shows edges and not separate writes. The
    // 640 low of the software sync joins the low first half of the leading 1 bit into a single run
    // of 1280.
    auto put = [&](int level, int64_t us) {
        if (!seq.empty() && seq.back().first == level)
            seq.back().second += us;
        else
            seq.emplace_back(level, us);
    };
    for (int frame_no = 0; frame_no < 3; ++frame_no) {
        if (frame_no == 0) {
            put(1, 9415);
            put(0, 89565);
        }
        for (int s = 0; s < (frame_no == 0 ? 2 : 7); ++s) {
            put(1, 2560);
            put(0, 2560);
        }
        put(1, 4550);
        put(0, 640);
        for (int i = 0; i < 56; ++i) {
            // Highest bit of each byte first. A 1 is sent low then high, a 0 high then low, each
            // half lasting 640.
            int bit = (f[size_t(i / 8)] >> (7 - i % 8)) & 1;
            put(bit ? 0 : 1, 640);
            put(bit ? 1 : 0, 640);
        }
        // After a final 0 bit the line is already low, so the gap merges into a run of 31055;
        // after a 1 it stands alone at 30415.
        put(0, 30415);
    }
    return seq;
}

struct TrainCase {
    const char *action;
    int sense;
    uint8_t command;
};

TEST(SendCommand, TraceMatchesTheProtocolToTheMicrosecond)
{
    // A sense of 1 swaps the commands of up and down, while stop is sent unchanged.
    const TrainCase cases[] = {
        {"up", 0, RTS_UP},
        {"up", 1, RTS_DOWN},
        {"down", 0, RTS_DOWN},
        {"stop", 1, RTS_STOP},
    };
    for (int round = 0; round < 3; ++round) {
        for (const TrainCase &c : cases) {
            install inst;
            somfy_run s = run_somfy(inst, round, c.action, c.sense, ".vcd");
            SCOPED_TRACE(s.label);
            ASSERT_EQ(s.r.status, 0) << s.r.err;

            rts_trace::vcd v = rts_trace::parse_vcd(read_file_text(s.trace));
            ASSERT_TRUE(v.ok);
            for (const rts_trace::pin_write &w : v.writes)
                ASSERT_EQ(w.pin, 29);
            std::vector<rts_trace::run> runs = rts_trace::runs_of(v, 29);
            auto want = expected_train(build(c.command, s.code, s.address));
            // The sizes must agree before the loop, which indexes both lists with the same i.
            ASSERT_EQ(runs.size(), want.size());
            for (size_t i = 0; i < runs.size(); ++i) {
                ASSERT_EQ(runs[i].level, want[i].first) << "segment " << i;
                ASSERT_EQ(runs[i].ns, want[i].second * 1000) << "segment " << i;
            }
            EXPECT_EQ(runs.back().level, 0);
            // The three frames of one press carry the same code, and the counter moves by one for
            // the whole train.
            EXPECT_EQ(inst.read("1_RLC"), std::to_string(s.code + 1));
            // The length callers wait for is the train's, edge to edge.
            EXPECT_EQ(v.end_ns - runs.front().start_ns, rts_train_us(0) * 1000);
        }
    }
}

// Lengths from the protocol's table: wake-up 9415 + 89565, a first frame
// with 2 sync pairs and a repeat with 7, each with the software sync
// (4550 + 640), 112 halves of 640 and the 30415 gap.
TEST(SendCommand, TrainLengthsForCallers)
{
    // Comes to 143125. The wake-up of 98980, a first frame of 117525 and two repeats then add up
    // to the 502755 checked below.
    constexpr int64_t repeat_us = 7 * 2 * 2560 + 4550 + 640 + 112 * 640 + 30415;
    EXPECT_EQ(rts_frame_us(7), repeat_us);
    EXPECT_EQ(rts_train_us(0), 502755);
    for (int extra : {1, 3, RTS.max_extra_frames})
        EXPECT_EQ(rts_train_us(extra) - rts_train_us(0), extra * repeat_us) << extra;
}

// rtl_433 --------------------------------------------------------------------

std::string command_output(const std::string &cmd)
{
    // Returns what was read, or nothing when the command cannot start. The exit status is dropped,
    // so a caller that wants it must have the shell print it.
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The decoder's number in this rtl_433 build, or -1.
int somfy_rts_decoder()
{
    std::string help = command_output("rtl_433 -R help 2>&1");
    size_t at = help.find("]  Somfy RTS\n");
    if (at == std::string::npos)
        return -1;
    // Searches back from the name to the bracket that opens its number; atoi then stops at the
    // closing bracket.
    size_t open = help.rfind('[', at);
    return open == std::string::npos ? -1 : std::atoi(help.c_str() + open + 1);
}

// The text of a JSON field in one line of rtl_433 output.
std::string field(const std::string &line, const std::string &name)
{
    size_t at = line.find("\"" + name + "\" : ");
    if (at == std::string::npos)
        return "";
    // Skips the two quotes around the name and the three characters of the separator. A string
    // value is returned with its own quotes, which is why callers compare against quoted text.
    at += name.size() + 5;
    size_t end = line[at] == '"' ? line.find('"', at + 1) + 1 : line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

int rescale(const std::string &in, const std::string &out)
{
    return std::system(
        ("python3 " OMBRIX_SOURCE_DIR "/scripts/ook_rescale.py " + in + " " + out).c_str());
}

// Halves and hardware syncs scaled by 604/640, the software sync to 8 units
// of 604, long gaps as they are, every deviation from nominal kept.
TEST(OokRescale, ScalesNominalLengthsAndKeepsDeviations)
{
    // 2561 is one over the nominal 2560, which scales to 2416, so 2417 is expected. 31056 is a
    // half of 640 plus the gap of 30415 and one extra: the half becomes 604, the gap stays, giving
    // 31020.
    const std::pair<const char *, const char *> rows[] = {
        {"9415 89565", "9415 89565"}, {"2560 2560", "2416 2416"}, {"2561 2557", "2417 2413"},
        {"4550 1280", "4832 1208"},   {"4541 640", "4823 604"},   {"640 640", "604 604"},
        {"1283 639", "1211 603"},     {"640 30415", "604 30415"}, {"1280 31056", "1208 31020"},
        {"640 0", "604 0"},
    };
    std::string in = ";pulse data\n;version 1\n;timescale 1us\n;ook 10 pulses\n", want = in;
    for (const auto &[from, to] : rows) {
        in += std::string(from) + "\n";
        want += std::string(to) + "\n";
    }
    in += ";end\n";
    want += ";end\n";
    install inst;
    write_file_text(inst.root + "/in.ook", in);
    ASSERT_EQ(rescale(inst.root + "/in.ook", inst.root + "/out.ook"), 0);
    EXPECT_EQ(read_file_text(inst.root + "/out.ook"), want);
}

struct OracleCase {
    const char *action;
    int sense;
    int command;
};

TEST(SendCommand, Rtl433DecodesEveryFrame)
{
    int decoder = somfy_rts_decoder();
    if (decoder < 0) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "rtl_433 with its Somfy RTS decoder is required in CI (package rtl-433)";
        GTEST_SKIP() << "rtl_433 absent (paquet rtl-433) : décodage non vérifié";
    }
    const OracleCase cases[] = {
        {"up", 0, 2}, {"down", 0, 4}, {"stop", 0, 1}, {"up", 1, 4}, {"down", 1, 2},
    };
    for (int round = 0; round < 4; ++round) {
        for (const OracleCase &c : cases) {
            install inst;
            somfy_run s = run_somfy(inst, round, c.action, c.sense, ".ook");
            ASSERT_EQ(s.r.status, 0) << s.r.err;
            // rtl_433 takes any word of a file's path that reads as a sample
            // rate for the file's own ("/tmp/ombrix-test-5k1eVA/" is 5 kHz,
            // too slow for its Somfy decoder, which then decodes nothing), so
            // it is given a bare name; the directory is named so on purpose.
            std::string dir = inst.root + "/8k";
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            std::string original = read_file_text(s.trace);
            ASSERT_EQ(rescale(s.trace, dir + "/scaled.ook"), 0);
            EXPECT_EQ(read_file_text(s.trace), original);
            std::string out =
                command_output("cd " + dir + " && rtl_433 -R " + std::to_string(decoder) +
                               " -r scaled.ook -F json 2>&1");
            SCOPED_TRACE(s.label + "\n" + out);
            uint32_t a = uint32_t(s.address);
            uint32_t id = (a & 0xFF) << 16 | (a & 0xFF00) | (a >> 16 & 0xFF);
            int messages = 0;
            std::size_t start = 0, end;
            while ((end = out.find('\n', start)) != std::string::npos) {
                std::string line = out.substr(start, end - start);
                start = end + 1;
                if (field(line, "model") != "\"Somfy-RTS\"")
                    continue;
                ++messages;
                std::string control = field(line, "control");
                EXPECT_NE(control.find("(" + std::to_string(c.command) + ")"), std::string::npos)
                    << control;
                EXPECT_EQ(field(line, "counter"), std::to_string(s.code & 0xFFFF));
                EXPECT_EQ(field(line, "id"), std::to_string(id));
                EXPECT_EQ(field(line, "mic"), "\"CHECKSUM\"");
            }
            EXPECT_EQ(messages, 3);
        }
    }
}

} // namespace
