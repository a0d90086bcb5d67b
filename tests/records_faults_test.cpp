// Shutter files under faults: hostile contents, odd paths, and a counter
// write killed at each of its steps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>

#include "garbage.h"
#include "harness.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace fs = std::filesystem;

namespace {

// Feeds the shutter file reader and the counter writer with damaged contents, odd file types and
// kills in mid-write, and compares the outcome with exact texts. Most cases take one path: files
// are written into an install, the program runs through in.run, and its output is matched against
// the message helpers below. The counter tests call incremente_RLC directly, here or in a forked
// child, then read the file back. Rows of one table share an install, so each row first rewrites
// or rebuilds what the previous one left.
const std::string DEMO = "cuisine 291 0 0 1 0 30 15 450 990";
const std::string ROLLING = "Rolling code pour le volet   : ";

// in.dir already ends with a slash, since the number is appended straight to it. The blank before
// the newline is part of the message, and callers compare whole outputs.
std::string config_format(const install &in, int n)
{
    return "format du fichier config " + in.dir + std::to_string(n) +
           "_config.txt incorrect pour le volet " + std::to_string(n) + " \n";
}

std::string counter_format(const install &in, int n)
{
    return "format du fichier " + in.dir + std::to_string(n) + "_RLC incorrect pour le volet " +
           std::to_string(n) + " \n";
}

// Files no user meant to write: each must give the reader's message or a
// usable shutter, for every action that reads, with no crash or sanitizer
// report (the ASan build runs the same table).
TEST(RecordsFaults, HostileFiles)
{
    // BAD_BOTH expects the two messages one after the other: a malformed settings file does not
    // stop the reader from checking the counter file too.
    enum expect { SHOWN, BAD_CONFIG, BAD_COUNTER, BAD_BOTH };
    struct hostile_case {
        const char *what;
        // Some rows hold NUL bytes, so they pass an explicit length. The first row counts 32
        // bytes, where a construction from the bare literal would stop after cui.
        std::string settings, counter;
        expect result;
        // Left empty, it skips the check of the counter line, as the SHOWN row with the unknown
        // type does.
        std::string rolling; // for SHOWN: the rolling code line
    } cases[] = {
        {"NUL in a word", std::string("cui\0ne 291 0 0 1 0 30 15 450 990", 32), "42", BAD_CONFIG,
         ""},
        {"NUL after the tenth field", DEMO + std::string(" \0\0", 3), "42", BAD_CONFIG, ""},
        {"NUL in the counter", DEMO,
         std::string("4\0"
                     "2",
                     3),
         BAD_COUNTER, ""},
        {"NUL alone", std::string(1, '\0'), std::string(1, '\0'), BAD_BOTH, ""},
        {"binary garbage", garbage(4096, 1), garbage(64, 2), BAD_BOTH, ""},
        {"garbage after ten fields", DEMO + " " + garbage(200000, 3), "42", BAD_CONFIG, ""},
        {"200 KB of words after ten fields", DEMO + " " + std::string(200000, 'w'), "42", SHOWN,
         "42"},
        {"one 200 KB word", std::string(200000, 'x'), std::string(200000, '7'), BAD_BOTH, ""},
        {"blanks before the line, past the read limit", std::string(70000, ' ') + DEMO, "42",
         BAD_CONFIG, ""},
        {"huge numbers", "v 99999999999999999999 0 0 1 0 0 0 0 0", "99999999999999999999", BAD_BOTH,
         ""},
        {"INT32 extremes", "v -2147483648 0 0 1 0 -2147483648 2147483647 4294967295 0",
         "2147483647", SHOWN, "2147483647"},
        {"digits of a minus sign only", "v - 0 0 1 0 0 0 0 0", "-", BAD_BOTH, ""},
        {"many fields", DEMO + " 1 2 3 4 5 6 7 8 9 10 11", "42 43", BAD_COUNTER, ""},
        {"missing fields", "cuisine", "42", BAD_CONFIG, ""},
        {"CRLF", "cuisine\r\n291\r\n0\r\n0\r\n1\r\n0\r\n30\r\n15\r\n450\r\n990\r\n", "42\r\n",
         SHOWN, "42"},
        {"no final field", "cuisine 291 0 0 1 0 30 15 450 ", "42", BAD_CONFIG, ""},
        {"UTF-8 name and form feeds", "cuisiné\f291\v0 0 1 0 30 15 450 990", "\f-7\v", SHOWN, "-7"},
        {"unknown type at INT32_MIN", "v 1 -2147483648 0 -2147483648 0 0 0 0 0", "1", SHOWN, ""},
    };
    install in;
    for (const hostile_case &c : cases) {
        in.shutter(9, c.settings, c.counter);
        std::string expected;
        if (c.result == BAD_CONFIG || c.result == BAD_BOTH)
            expected += config_format(in, 9);
        if (c.result == BAD_COUNTER || c.result == BAD_BOTH)
            expected += counter_format(in, 9);
        for (const char *action : {"disp", "up", "stop", "del"}) {
            run_result r = in.run({"9", action}, "n\n");
            // Bad contents are reported on standard output with status 0. A sanitizer report goes
            // to stderr, so the check that follows catches it.
            EXPECT_EQ(r.status, 0) << c.what << " " << action << "\n" << r.err;
            EXPECT_EQ(r.err, "") << c.what << " " << action;
            if (c.result != SHOWN) {
                // Equality rather than a search: a bad file gives its message and nothing else, no
                // partial summary and no question from del.
                EXPECT_EQ(r.out, expected) << c.what << " " << action;
                EXPECT_EQ(in.read("9_RLC"), c.counter) << c.what; // a bad shutter is never written
            } else {
                EXPECT_NE(r.out.find("Numero du volet              : 9\n"), std::string::npos)
                    << c.what << " " << action << "\n"
                    << r.out;
            }
        }
        if (!c.rolling.empty()) {
            // The actions above may have advanced the counter, 42 becoming 44 after up and stop,
            // so the files are written afresh before the code is compared.
            in.shutter(9, c.settings, c.counter);
            EXPECT_NE(in.run({"9", "disp"}).out.find(ROLLING + c.rolling + "\n"), std::string::npos)
                << c.what;
        }
    }
}

// Shutter files that are not regular files.
TEST(RecordsFaults, FilesThatAreNotFiles)
{
    install in;
    struct node_case {
        const char *what;
        std::function<void(const std::string &)> make; // makes the node at the path given
        std::string (*message)(const install &, int);
    } cases[] = {
        {"directory", [](const std::string &p) { fs::create_directory(p); }, nullptr},
        {"link to /dev/null", [](const std::string &p) { fs::create_symlink("/dev/null", p); },
         nullptr},
        {"dangling link", [](const std::string &p) { fs::create_symlink(p + ".gone", p); },
         nullptr},
        {"link loop", [](const std::string &p) { fs::create_symlink(p, p); }, nullptr},
    };
    for (const node_case &c : cases) {
        for (int kind : {KIND_CONFIG, KIND_COUNTER}) {
            fs::remove_all(in.dir);
            fs::create_directory(in.dir);
            in.shutter(5, DEMO, "42");
            std::string path = get_nom_fichier_volet(5, in.dir, kind);
            fs::remove(path);
            c.make(path);
            // Something stands at the name, and a link is never followed:
            // neither is a shutter file, whether the link leads anywhere.
            std::string expect = kind == KIND_CONFIG ? config_format(in, 5) : counter_format(in, 5);
            for (const char *action : {"disp", "up", "del"})
                EXPECT_EQ(in.run({"5", action}, "o\no\no\n").out, expect)
                    << c.what << " kind " << kind << " " << action;
        }
    }
}

// The configuration directory itself: a link to a directory works and keeps
// being a link; a file or a dangling link in its place is refused.
TEST(RecordsFaults, ConfigPathThatIsALinkOrAFile)
{
    install in;
    const std::string real = in.root + "/elsewhere/";
    fs::remove_all(in.dir);
    fs::create_directory(real);
    write_file_text(real + "2_config.txt", DEMO);
    write_file_text(real + "2_RLC", "42");
    fs::create_directory_symlink(real, in.root + "/config");
    EXPECT_NE(in.run({"2", "disp"}).out.find(ROLLING + "42\n"), std::string::npos);
    volet v;
    v.n = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(incremente_RLC(v, in.dir), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_file_text(real + "2_RLC"), "43");
    EXPECT_TRUE(fs::is_symlink(in.root + "/config"));

    const std::string refused = "Le repertoire " + in.dir +
                                " doit exister. Ce repertoire contiendra tous les fichiers de "
                                "config des volets\n";
    fs::remove(in.root + "/config");
    fs::create_directory_symlink(in.root + "/nowhere", in.root + "/config");
    for (const char *action : {"disp", "up", "init"})
        EXPECT_EQ(in.run({"2", action}).out, refused) << "dangling link " << action;
    fs::remove(in.root + "/config");
    write_file_text(in.root + "/config", DEMO);
    for (const char *action : {"disp", "up", "init"})
        EXPECT_EQ(in.run({"2", action}).out, refused) << "file " << action;
    EXPECT_EQ(read_file_text(in.root + "/config"), DEMO);
}

TEST(RecordsFaults, LargestShutterNumber)
{
    install in;
    in.shutter(INT32_MAX, DEMO, "2147483647");
    run_result r = in.run({"2147483647", "disp"});
    EXPECT_NE(r.out.find("Numero du volet              : 2147483647\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(ROLLING + "2147483647\n"), std::string::npos) << r.out;
    // Its counter wraps as two's complement, so the 16 bits sent stay continuous.
    volet v;
    v.n = INT32_MAX;
    testing::internal::CaptureStdout();
    EXPECT_EQ(incremente_RLC(v, in.dir), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(in.read("2147483647_RLC"), "-2147483648");
    EXPECT_EQ(in.run({"2147483648", "disp"}).out,
              "Le numero de volet doit etre un entier positif\n"
              "syntaxe  ombrix (numero de volet) ( up/down/stop/init/del/disp) : Les 2 arguments "
              "sont obligatoires\n");
}

// Runs the counter advance in a child with the fault armed; true when the
// child died by SIGKILL. as_nobody drops root first, so that the directory's
// mode really refuses a new file.
bool advance_killed(const install &in, int n, const std::string &fault, bool as_nobody = false)
{
    pid_t pid = fork_unthreaded();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        setenv("OMBRIX_FAULT", fault.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        volet v;
        v.n = n;
        _exit(incremente_RLC(v, in.dir) == 0 ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A kill at every step of the counter write, by rename (a digit more),
// in place (as long as before, or in a directory that takes no new file): the
// file always holds the old or the next value, whole, and the shutter loads.
TEST(RecordsFaults, CounterWriteKilledAtEachStep)
{
    struct kill_case {
        const char *fault;
        bool in_place;
        std::string before, after;
    } cases[] = {
        {"counter-ready", false, "42", "42"},
        {"counter-written", false, "42", "43"},
        {"tmp-created", false, "99", "99"},
        {"before-rename", false, "99", "99"},
        {"after-rename", false, "99", "100"},
        {"after-rename", false, "2147483647", "-2147483648"},
        {"in-place-written", true, "-1", "0"},
        {"counter-written", true, "100", "101"},
        {"in-place-written", true, "  7\n", "8"},
        {"after-rename:1", false, "9", "10"},
    };
    install in;
    for (const kill_case &c : cases) {
        fs::permissions(in.dir, fs::perms::owner_all, fs::perm_options::add);
        in.shutter(1, DEMO, c.before);
        if (c.in_place) {
            // The directory takes no new file, the counter file stays writable.
            fs::permissions(in.root, fs::perms::others_exec, fs::perm_options::add);
            if (geteuid() == 0) {
                ASSERT_EQ(chown((in.dir + "1_RLC").c_str(), 65534, 65534), 0);
            }
            fs::permissions(
                in.dir, fs::perms::others_write | fs::perms::group_write | fs::perms::owner_write,
                fs::perm_options::remove);
        }
        EXPECT_TRUE(advance_killed(in, 1, c.fault, c.in_place)) << c.fault << " " << c.before;
        int32_t value = 0;
        std::string text = in.read("1_RLC");
        ASSERT_TRUE(parse_counter(text, value)) << c.fault << " [" << text << "]";
        EXPECT_EQ(std::to_string(value), c.after) << c.fault << " [" << text << "]";
        EXPECT_NE(in.run({"1", "disp"}).out.find(ROLLING + c.after + "\n"), std::string::npos)
            << c.fault;
        // The next advance starts from what the cut left.
        fs::permissions(in.dir, fs::perms::owner_all, fs::perm_options::add);
        EXPECT_FALSE(advance_killed(in, 1, "none"));
        ASSERT_TRUE(parse_counter(in.read("1_RLC"), value));
        EXPECT_EQ(value, int32_t(uint32_t(std::stoll(c.after)) + 1u)) << c.fault;
    }
}

} // namespace
