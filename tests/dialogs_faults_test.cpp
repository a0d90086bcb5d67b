// Dialogues fed hostile answer streams: each run ends, prints no error of
// its own making, and leaves the shutter whole (readable, deletable) or absent.
#include <gtest/gtest.h>

#include "garbage.h"
#include "harness.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace {

// Builds the long runs of refused answers, so that twenty thousand of them need no literal of that
// size.
std::string repeat(const std::string &word, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += word;
    return s;
}

TEST(DialogsFaults, HostileAnswerStreams)
{
    const std::string bubendorff = " 1 0 5 4 0 0 0 0 0 0 n";
    struct stream_case {
        const char *what;
        std::string input;
        const char *name; // of the shutter created; nullptr: none; "": either
    } cases[] = {
        {"NUL bytes before the name", std::string(4, '\0') + "garage" + bubendorff, "garage"},
        {"NUL inside the name", std::string("gar\0age", 7) + bubendorff, "gar"},
        {"NUL inside a number",
         std::string("garage 1 0 5\0"
                     "9 4 0 0 0 0 0 0 n",
                     30),
         "garage"},
        {"CRLF answers", "garage\r\n1\r\n0\r\n5\r\n4\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\nn\r\n",
         "garage"},
        {"binary garbage", garbage(4096, 7), ""},
        {"garbage after a whole dialogue", "garage" + bubendorff + " " + garbage(4096, 8),
         "garage"},
        {"a 1 MB word", std::string(1 << 20, '7'), nullptr},
        {"twenty thousand refused types", "garage " + repeat("x ", 20000), nullptr},
        {"numbers past INT32_MAX",
         "garage 1 0 5 4 0 0 2147483648 4294967296 99999999999999999999 0 0 "
         "2147483647 2147483647 n",
         "garage"},
    };
    for (const stream_case &c : cases) {
        install in;
        run_result r = in.run({"3", "init"}, c.input);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        int state = check_volet_existe(3, in.dir);
        EXPECT_TRUE(state == 0 || state == 1) << c.what << ": half shutter " << state;
        if (c.name == nullptr) {
            EXPECT_EQ(state, 0) << c.what;
            continue;
        }
        if (*c.name == '\0') {
            // Refused to the end, or created from what the stream happened
            // to give: then it must read back.
            if (state == 1) {
                testing::internal::CaptureStdout();
                volet v;
                EXPECT_EQ(lire_volet(3, true, in.dir, v), 0) << c.what;
                testing::internal::GetCapturedStdout();
            }
            continue;
        }
        ASSERT_EQ(state, 1) << c.what << "\n" << r.out.substr(0, 2000);
        EXPECT_NE(in.run({"3", "disp"})
                      .out.find("Nom du volet                 : " + std::string(c.name) + "\n"),
                  std::string::npos)
            << c.what;
        in.run({"3", "del"}, "o n");
        EXPECT_EQ(check_volet_existe(3, in.dir), 0) << c.what << ": not deletable";
    }
}

} // namespace
