// Shutter files: reading, errors, summary, counter advance.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <climits>
#include <set>
#include <string>

#include "harness.h"
#include "records/kinds.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace {

// Checks how shutter files are read, summarised, refused and advanced, along with the table of
// shutter kinds. The summary and error tests write files into an install, run the program and
// compare its output, while the others call the records functions in this process and capture
// standard output to see what they print. A successful advance shows in two places, the counter
// file and the global ROLLING_CODE. Tables reuse one install, so their loops replace or delete the
// previous row's files first.
const std::string DEMO = "cuisine 291 0 0 1 0 30 15 450 990";

// Full output for DEMO with counter 42, trailing blanks included. The last two fields are minutes
// since midnight: 450 gives 7:30 and 990 gives 16:30.
const std::string DEMO_SUMMARY =
    " \n"
    "Numero du volet              : 1\n"
    "Nom du volet                 : cuisine\n"
    "Rolling code pour le volet   : 42\n"
    "Adresse pour le volet        : 291\n"
    "Type de volet                : Somfy       \n"
    "Sens pour du volet           : Normal \n"
    "Automatisation autorisee     : Automatisation complète autorisée  "
    "      \n"
    "Type de programmation        : fonction du soleil         \n"
    "Nbr minutes +/- lever soleil : 30\n"
    "Nbr minutes +/- coucher solei: 15\n"
    "Heure absolue levé le matin  : 7:30\n"
    "Heure absolue levé le soir   : 16:30\n";

// The summary's lines for one settings line and counter, by label prefix.
std::string line_of(const std::string &out, const std::string &label)
{
    // Takes the first occurrence of the label. The text returned for a missing one matches no
    // expected value, so an absent line fails the comparison.
    size_t at = out.find(label);
    if (at == std::string::npos)
        return "<absent>";
    // The newline bounds the value and is left out, but blanks before it are kept, which is why
    // the expected values carry their padding.
    size_t end = out.find('\n', at);
    return out.substr(at + label.size(), end - at - label.size());
}

TEST(Records, DemoSummaryExact)
{
    install in;
    in.shutter(1, DEMO, "42");
    // The leading zeros are deliberate input: 001 must reach the files of shutter 1 and be shown
    // as 1.
    run_result r = in.run({"001", "disp"});
    EXPECT_EQ(r.out, DEMO_SUMMARY);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(in.read("1_RLC"), "42"); // disp writes nothing
}

struct label_case {
    std::string settings, counter, label, value;
};

TEST(Records, SummaryLabels)
{
    // Times are split by 60 without zero padding, so 659 shows as 10:59 and 485 as 8:5. Sense
    // counts as reversed for 1 and for -4 alike. An unknown type such as 7 still shows its
    // address, 4, as the up pin.
    const label_case cases[] = {
        {"v 291 2 0 1 0 0 0 0 0", "42", "Type de volet                : ", "Somfy + stop  "},
        {"v 291 2 0 1 0 0 0 0 0", "42", "Rolling code pour le volet   : ", "42"},
        {"v 4 1 0 1 0 0 0 0 0", "5", "Type de volet                : ", "Bubendorff  "},
        {"v 4 1 0 1 0 0 0 0 0", "5", "Pin de montée du volet       : ", "4"},
        {"v 4 1 0 1 0 0 0 0 0", "5", "Pin de descente du volet     : ", "5"},
        {"v 4 7 0 1 0 0 0 0 0", "5", "Pin de montée du volet       : ", "4"},
        {"v 4 7 0 1 0 0 0 0 0", "5", "Type de volet                : ", "Inconnu     "},
        {"v 1 0 1 1 0 0 0 0 0", "1", "Sens pour du volet           : ", "Inverse"},
        {"v 1 0 -4 1 0 0 0 0 0", "1", "Sens pour du volet           : ", "Inverse"},
        {"v 1 0 0 0 0 0 0 0 0", "1",
         "Automatisation autorisee     : ", "Pas d'automatisation autorisée           "},
        {"v 1 0 0 2 0 0 0 0 0", "1",
         "Automatisation autorisee     : ", "Descente automatique autorisée uniquement"},
        {"v 1 0 0 3 0 0 0 0 0", "1",
         "Automatisation autorisee     : ", "Montée automatique autorisée uniquement  "},
        {"v 1 0 0 7 0 0 0 0 0", "1",
         "Automatisation autorisee     : ", "Erreur de code :                          "},
        {"v 1 0 0 1 1 0 0 0 0", "1",
         "Type de programmation        : ", "absolue par rapport à 00;00"},
        {"v 1 0 0 1 0 -30 0 0 0", "1", "Nbr minutes +/- lever soleil : ", "-30"},
        {"v 1 0 0 1 0 0 -15 0 0", "1", "Nbr minutes +/- coucher solei: ", "-15"},
        {"v 1 0 0 1 0 0 0 0 0", "1", "Heure absolue levé le matin  : ", "0:0"},
        {"v 1 0 0 1 0 0 0 659 485", "1", "Heure absolue levé le matin  : ", "10:59"},
        {"v 1 0 0 1 0 0 0 659 485", "1", "Heure absolue levé le soir   : ", "8:5"},
        // A hand-written negative time reads as unsigned minutes: 4294967295 = 71582788 h 15 min.
        {"v 1 0 0 1 0 0 0 -1 0", "1", "Heure absolue levé le matin  : ", "71582788:15"},
        {"v 1 0 0 1 0 0 0 0 4294967295", "1", "Heure absolue levé le soir   : ", "71582788:15"},
        // Any white space separates fields; anything after the tenth is ignored.
        {"v\t1\r\n0 0 1 0 0 0 0 0 extra words", "-2147483648",
         "Rolling code pour le volet   : ", "-2147483648"},
        {"v +1 0 0 1 0 0 0 0 0", " 17\n", "Adresse pour le volet        : ", "1"},
        {"v +1 0 0 1 0 0 0 0 0", " 17\n", "Rolling code pour le volet   : ", "17"},
    };
    install in;
    for (const label_case &c : cases) {
        in.shutter(3, c.settings, c.counter);
        run_result r = in.run({"3", "disp"});
        EXPECT_EQ(line_of(r.out, c.label), c.value) << c.settings << " / " << c.counter;
    }
}

TEST(Records, FileErrors)
{
    install in;
    const std::string cfg = in.dir + "4_config.txt", rlc = in.dir + "4_RLC";
    const std::string cfg_missing = "fichier config " + cfg + " non trouvé\n";
    const std::string cfg_format =
        "format du fichier config " + cfg + " incorrect pour le volet 4 \n";
    const std::string rlc_missing = "fichier " + rlc + " non trouvé\n";
    const std::string rlc_format = "format du fichier " + rlc + " incorrect pour le volet 4 \n";
    const std::string Q_SURE = "\nEtes vous certain de vouloir supprimer ce volet ? (o/n) : ";
    // A null pointer leaves the file out and an empty string creates an empty one, and the two
    // give different messages. The numeric rows sit one past a limit: 2147483648 for the signed
    // address, 4294967296 for an unsigned time.
    struct file_case {
        const char *settings; // nullptr: file absent
        const char *counter;
        std::string out;
    } cases[] = {
        {nullptr, nullptr, cfg_missing + rlc_missing},
        {nullptr, "42", cfg_missing},
        {DEMO.c_str(), nullptr, rlc_missing},
        {"", "42", cfg_format},
        {"   \n", "42", cfg_format},
        {DEMO.c_str(), "", rlc_format},
        {"", "", cfg_format + rlc_format},
        {"cuisine 291 0 0 1 0 30 15 450", "42", cfg_format},        // nine fields
        {"cuisine 291 0 zero 1 0 30 15 450 990", "42", cfg_format}, // not a number
        {"cuisine 291 0 0 1 0 30 15 450 99x", "42", cfg_format},
        {"cuisine 2147483648 0 0 1 0 30 15 450 990", "42", cfg_format},
        {"cuisine 291 0 0 1 0 30 15 4294967296 990", "42", cfg_format},
        {"cuisine 291 0 0 1 0 30 15 - 990", "42", cfg_format},
        {DEMO.c_str(), "abc", rlc_format},
        {DEMO.c_str(), "42abc", rlc_format},
        {DEMO.c_str(), "42 43", rlc_format},
        {DEMO.c_str(), "2147483648", rlc_format},
        {DEMO.c_str(), "-2147483649", rlc_format},
    };
    for (const file_case &c : cases) {
        // Rows with a null pointer write nothing, so a file left by the row before would be read
        // in its place. Removing an absent file just returns an error, which is ignored.
        std::remove(cfg.c_str());
        std::remove(rlc.c_str());
        if (c.settings)
            in.write("4_config.txt", c.settings);
        if (c.counter)
            in.write("4_RLC", c.counter);
        // Half a shutter can be removed by del, which asks first (no answer: no).
        bool half = (c.settings == nullptr) != (c.counter == nullptr);
        for (const std::string action : {"disp", "up", "del"})
            EXPECT_EQ(in.run({"4", action}).out, c.out + (half && action == "del" ? Q_SURE : ""))
                << action << " [" << (c.settings ? c.settings : "-") << "] ["
                << (c.counter ? c.counter : "-") << "]";
    }
}

TEST(Records, NameLimit)
{
    install in;
    // 49 bytes is the longest name accepted. One more makes the whole file malformed instead of
    // shortening the name, as the second half of the test expects.
    in.shutter(1, std::string(49, 'n') + " 1 0 0 1 0 0 0 0 0", "1");
    EXPECT_EQ(line_of(in.run({"1", "disp"}).out, "Nom du volet                 : "),
              std::string(49, 'n'));
    in.shutter(1, std::string(50, 'n') + " 1 0 0 1 0 0 0 0 0", "1");
    EXPECT_EQ(in.run({"1", "disp"}).out,
              "format du fichier config " + in.dir + "1_config.txt incorrect pour le volet 1 \n");
}

TEST(Records, CheckVoletExiste)
{
    install in;
    // The result tells which file is there: 0 for none, -1 for the counter alone, -2 for the
    // settings alone, 1 for both. The files are written empty, so existence counts and contents do
    // not.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 0}, {{"2_RLC"}, -1}, {{"2_config.txt"}, -2}, {{"2_RLC", "2_config.txt"}, 1}};
    for (const auto &[files, expect] : cases) {
        std::remove((in.dir + "2_RLC").c_str());
        std::remove((in.dir + "2_config.txt").c_str());
        for (const std::string &f : files)
            in.write(f, "");
        EXPECT_EQ(check_volet_existe(2, in.dir), expect);
    }
    // The directory is joined to the number without a separator, so callers must pass it with its
    // final slash.
    EXPECT_EQ(get_nom_fichier_volet(12, "/home/pi/config/", KIND_CONFIG),
              "/home/pi/config/12_config.txt");
    EXPECT_EQ(get_nom_fichier_volet(12, "/home/pi/config/", KIND_COUNTER),
              "/home/pi/config/12_RLC");
}

TEST(Records, CounterAdvance)
{
    const std::pair<std::string, std::string> cases[] = {
        {"42", "43"}, {"65535", "65536"}, {"-1", "0"}, {"2147483647", "-2147483648"}};
    install in;
    for (const auto &[before, after] : cases) {
        in.shutter(6, DEMO, before);
        chmod((in.dir + "6_RLC").c_str(), 0640);
        volet v;
        v.n = 6;
        testing::internal::CaptureStdout();
        EXPECT_EQ(incremente_RLC(v, in.dir), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(in.read("6_RLC"), after);
        EXPECT_EQ(std::to_string(v.ROLLING_CODE), after);
        struct stat st;
        ASSERT_EQ(stat((in.dir + "6_RLC").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u); // mode kept across the rename
    }
}

TEST(Records, CounterAdvanceFailures)
{
    install in;
    // Unreadable shutter: the reader's messages, then the counter line.
    in.write("7_config.txt", DEMO);
    volet v;
    v.n = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(incremente_RLC(v, in.dir), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "fichier " + in.dir + "7_RLC non trouvé\nfichier RLC en erreur \n");
    EXPECT_FALSE(in.exists("7_RLC"));

    // A write that cannot happen (the counter path is a directory) is reported.
    in.write("8_config.txt", DEMO);
    mkdir((in.dir + "8_RLC").c_str(), 0755);
    v.n = 8;
    testing::internal::CaptureStdout();
    EXPECT_EQ(incremente_RLC(v, in.dir), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("fichier RLC en erreur \n"),
              std::string::npos);
}

// The quiet forms give the same messages to the caller and print nothing:
// a missing file is said missing, not malformed.
TEST(Records, QuietLoadAndAdvanceReturnTheirMessages)
{
    install in;
    in.write("7_config.txt", DEMO);
    in.write("9_RLC", "12");
    const std::string rlc_missing = "fichier " + in.dir + "7_RLC non trouvé\n";
    const std::pair<int, std::string> loads[] = {
        {7, rlc_missing},
        {9, "fichier config " + in.dir + "9_config.txt non trouvé\n"},
        {11, "fichier config " + in.dir + "11_config.txt non trouvé\nfichier " + in.dir +
                 "11_RLC non trouvé\n"},
    };
    for (const auto &[n, said] : loads) {
        std::string cause = "stale";
        testing::internal::CaptureStdout();
        volet v;
        EXPECT_EQ(load_volet(n, in.dir, v, cause), 1) << n;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << n;
        EXPECT_EQ(cause, said) << n;
    }
    std::string cause = "stale";
    testing::internal::CaptureStdout();
    volet v;
    v.n = 7;
    EXPECT_EQ(advance_counter(v, in.dir, cause), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cause, rlc_missing + "fichier RLC en erreur \n");

    in.shutter(7, DEMO, "41");
    EXPECT_EQ(load_volet(7, in.dir, v, cause), 0);
    EXPECT_EQ(cause, "");
    EXPECT_EQ(advance_counter(v, in.dir, cause), 0);
    EXPECT_EQ(cause, "");
    EXPECT_EQ(in.read("7_RLC"), "42");
    EXPECT_EQ(v.ROLLING_CODE, 42);
}

// A command's counter goes through the directory its lock opened, never
// through the path again: moved away meanwhile, the directory opened is
// the one read and written.
TEST(Records, TakeCodeThroughTheOpenedDirectoryOnly)
{
    install in;
    in.shutter(7, DEMO, "41");
    dir_handle d;
    ASSERT_EQ(d.open(in.dir, true), 0);
    const std::string config = in.root + "/config", moved = in.root + "/moved";
    ASSERT_EQ(rename(config.c_str(), moved.c_str()), 0);
    int32_t code = 0;
    std::string cause = "stale";
    EXPECT_EQ(take_code(7, d, in.dir, code, cause), 0);
    EXPECT_EQ(cause, "");
    EXPECT_EQ(code, 41);
    EXPECT_EQ(read_file_text(moved + "/7_RLC"), "42");
    EXPECT_EQ(take_code(7, in.dir, code, cause), 1); // the path leads nowhere now
    EXPECT_EQ(cause, "fichier " + in.dir + "7_RLC non trouvé\nfichier RLC en erreur \n");
    EXPECT_EQ(take_code(7, dir_handle(), in.dir, code, cause), 1); // unopened: by the path
    ASSERT_EQ(rename(moved.c_str(), config.c_str()), 0);
}

// The table the layers ask: each type finds its own row, an unknown type
// none, and no row claims what its driver cannot do (only the radio driver
// stops and pairs; the automatic stops are stops).
TEST(Kinds, TableRowsAreFoundAndConsistent)
{
    std::set<std::string> keys;
    for (int i = 0; i < SHUTTER_KIND_COUNT; ++i) {
        const shutter_kind &k = SHUTTER_KINDS[i];
        SCOPED_TRACE(k.model);
        // Compares addresses, so the row itself must come back and not an equal copy. Two rows
        // with the same type would fail here, as one lookup cannot return both.
        EXPECT_EQ(kind_of(k.type), &k);
        EXPECT_EQ(is_radio_kind(k.type), k.drive == DRIVE_RADIO);
        EXPECT_EQ(is_wired_kind(k.type), k.drive == DRIVE_WIRED);
        EXPECT_LE(k.type, last_kind_type());
        // Reads as an implication: a row that can stop, pair or position must use the radio
        // driver. A new driver with one of these abilities needs this line changed.
        EXPECT_TRUE(!(k.can_stop || k.can_pair || k.can_position) || k.drive == DRIVE_RADIO);
        EXPECT_TRUE(!k.auto_stops || k.can_stop);
        EXPECT_TRUE(keys.insert(k.key).second) << k.key;
    }
    // -1 and 3 lie just outside the known types, 7 is the unknown type of the summary test, and
    // the extremes would expose a lookup that indexes by type without a range check.
    for (int32_t type : {-1, 3, 7, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(kind_of(type), nullptr) << type;
        EXPECT_FALSE(is_radio_kind(type) || is_wired_kind(type)) << type;
    }
    EXPECT_EQ(last_kind_type(), TYPE_SOMFY_STOP);
}

// A crash at any point of the write leaves the old or the new value, whole.
TEST(Records, CounterSurvivesKillDuringWrite)
{
    install in;
    // In place while the length stays, by rename when it grows.
    const struct {
        const char *point, *before, *expect;
    } cases[] = {{"counter-ready", "42", "42"},
                 {"counter-written", "42", "43"},
                 {"before-rename", "99", "99"},
                 {"after-rename", "99", "100"}};
    for (const auto &[point, before, expect] : cases) {
        in.shutter(1, DEMO, before);
        pid_t pid = fork_unthreaded();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("OMBRIX_FAULT", point, 1);
            volet v;
            v.n = 1;
            incremente_RLC(v, in.dir);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;
        EXPECT_EQ(in.read("1_RLC"), expect) << point;
        std::string shown = in.run({"1", "disp"}).out;
        EXPECT_NE(shown.find("Rolling code pour le volet   : " + std::string(expect) + "\n"),
                  std::string::npos)
            << shown;
    }
}

TEST(Records, ParseSettingsRoundTrip)
{
    volet_settings s;
    ASSERT_TRUE(parse_settings(DEMO, s));
    EXPECT_EQ(format_settings(s), DEMO);
    ASSERT_TRUE(parse_settings("x -2147483648 1 1 3 1 -30 -15 0 4294967295", s));
    EXPECT_EQ(s.adresse, INT32_MIN);
    EXPECT_EQ(s.absolu_soir, UINT32_MAX);
    // The last field comes back as -1: the same 32 bits as 4294967295, written as signed. Reading
    // that line again gives the same value, but the text differs from the input.
    EXPECT_EQ(format_settings(s), "x -2147483648 1 1 3 1 -30 -15 0 -1");
    // The length is explicit so that the NUL gets into the string. It sits inside the name and
    // must make the line invalid, not end it early.
    EXPECT_FALSE(parse_settings(std::string("cui\0sine 291 0 0 1 0 30 15 450 990", 33), s));
}

} // namespace
