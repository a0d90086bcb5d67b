// Files in a directory that others may write: whatever is planted under the
// names the writers use, nothing outside the directory is touched, nothing
// blocks, and the writer still leaves a whole regular file or fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/fd.h"
#include "base/files.h"
#include "harness.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace fs = std::filesystem;

namespace {

const std::string DEMO = "cuisine 291 0 0 1 0 30 15 450 990";

// A file outside config/ that a neighbour would like root to write.
struct victim {
    std::string path;
    explicit victim(const install &in) : path(in.root + "/victim")
    {
        write_file_text(path, "secret");
        chmod(path.c_str(), 0600);
    }
    void expect_untouched(const std::string &what) const
    {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << what;
        EXPECT_EQ(read_file_text(path), "secret") << what;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << what;
        EXPECT_EQ(st.st_uid, geteuid()) << what;
    }
};

struct plant {
    const char *what;
    std::function<void(const std::string &at, const victim &v)> make;
};

const plant PLANTS[] = {
    {"symlink", [](const std::string &at, const victim &v) { fs::create_symlink(v.path, at); }},
    {"hard link", [](const std::string &at, const victim &v) { fs::create_hard_link(v.path, at); }},
    {"FIFO", [](const std::string &at, const victim &) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
    {"directory",
     [](const std::string &at, const victim &) {
         fs::create_directory(at);
         write_file_text(at + "/inside", "x");
     }},
};

// The pids the next few programs will run under, for the names a writer
// used to derive from its pid.
std::vector<int> next_pids(int count)
{
    std::ifstream f("/proc/sys/kernel/ns_last_pid");
    int last = 0;
    f >> last;
    std::vector<int> pids;
    for (int i = 1; i <= count; ++i)
        pids.push_back(last + i);
    return pids;
}

} // namespace

// The writer itself, in this process: planted at the name it replaces or at
// the temporary name it once used, nothing is followed or opened.
TEST(Files, ReplaceNeverFollowsWhatIsPlanted)
{
    for (const plant &p : PLANTS) {
        for (bool at_target : {true, false}) {
            install in;
            victim v(in);
            in.write("1_RLC", "41");
            chmod((in.dir + "1_RLC").c_str(), 0666);
            std::string at =
                in.dir + (at_target ? "1_RLC" : ".1_RLC.tmp" + std::to_string(getpid()));
            if (at_target)
                fs::remove(at);
            p.make(at, v);
            std::string what = std::string(p.what) + (at_target ? " at the name" : " at the temp");

            int rc = write_file_atomic(in.dir + "1_RLC", "42");
            v.expect_untouched(what);
            if (at_target && std::string(p.what) == "directory") {
                EXPECT_EQ(rc, -1) << what; // a directory is no name to replace
                EXPECT_TRUE(fs::exists(in.dir + "1_RLC/inside")) << what;
                continue;
            }
            EXPECT_EQ(rc, 0) << what;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(in.dir + "1_RLC"))) << what;
            EXPECT_EQ(in.read("1_RLC"), "42") << what;
            if (!at_target) {
                EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << what << ": planted node removed";
            }
            size_t entries = 0;
            for ([[maybe_unused]] auto &e : fs::directory_iterator(in.dir))
                ++entries;
            EXPECT_EQ(entries, at_target ? 1u : 2u) << what << ": a temporary file left";
        }
    }
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The positions' save: two inodes take turns under the name and the spare,
// and whatever is planted at the spare's name is left where it is, never
// followed or written into, the save going through a new file instead.
TEST(Files, TheSpareTakesTurnsAndNothingPlantedIsUsed)
{
    {
        install in;
        std::string state = in.root + "/state", spare = in.root + "/.state.spare";
        ASSERT_EQ(replace_through_spare_at_path(state, "0"), 0); // a first save: a new file
        EXPECT_EQ(read_file_text(state), "0");
        EXPECT_FALSE(fs::exists(spare));
        ino_t first = inode_of(state);
        ASSERT_EQ(replace_through_spare_at_path(state, "one, longer"), 0);
        ino_t second = inode_of(state);
        EXPECT_NE(second, first);
        EXPECT_EQ(inode_of(spare), first);
        for (const char *text : {"2", "three", ""}) {
            ASSERT_EQ(replace_through_spare_at_path(state, text), 0) << text;
            EXPECT_EQ(read_file_text(state), text);
            std::swap(first, second);
            EXPECT_EQ(inode_of(state), second) << text;
            EXPECT_EQ(inode_of(spare), first) << text;
        }
    }
    for (const plant &p : PLANTS) {
        install in;
        victim v(in);
        std::string state = in.root + "/state", spare = in.root + "/.state.spare";
        write_file_text(state, "old");
        p.make(spare, v);
        ASSERT_EQ(replace_through_spare_at_path(state, "new"), 0) << p.what;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state))) << p.what;
        EXPECT_EQ(read_file_text(state), "new") << p.what;
        EXPECT_TRUE(fs::exists(fs::symlink_status(spare))) << p.what << ": planted node removed";
        v.expect_untouched(p.what);
    }
}

// Killed at each step of a save, the first one through a new spare and a
// later one: the name holds the old text whole, or the new.
TEST(Files, ASaveCutShortLeavesTheOldTextOrTheNew)
{
    struct cut {
        const char *point;
        bool spare_exists;
        const char *left;
    };
    const cut CUTS[] = {{"spare-written", false, "old"},
                        {"spare-written", true, "old"},
                        {"after-exchange", false, "new"},
                        {"after-exchange", true, "new"}};
    for (const cut &c : CUTS) {
        install in;
        std::string state = in.root + "/state";
        std::string what = std::string(c.point) + (c.spare_exists ? ", spare there" : "");
        write_file_text(state, "old");
        if (c.spare_exists)
            write_file_text(in.root + "/.state.spare", "a longer text, from a save before");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("OMBRIX_FAULT", c.point, 1);
            (void)replace_through_spare_at_path(state, "new");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what;
        EXPECT_EQ(read_file_text(state), c.left) << what;
    }
}

// A backup directory is one others may write: a counter there is written
// in place only when it is this process's own file, so a file planted
// writable for all under its name is replaced, never written into; in
// config/, shared with the gpio group, anyone's file is.
TEST(Files, OnlyAnOwnFileIsWrittenInPlaceWhereOwnIsAsked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a file of another user is made by root only";
    struct row {
        whose_file whose;
        bool in_place;
    };
    for (row r : {row{whose_file::any, true}, row{whose_file::own, false}}) {
        install in;
        std::string path = in.dir + "1_RLC";
        write_file_text(path, "41");
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        unique_fd planted(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        dir_handle dir;
        ASSERT_EQ(dir.open(in.dir), 0);
        ASSERT_EQ(overwrite_file(dir, "1_RLC", "42", r.whose), 0);
        EXPECT_EQ(in.read("1_RLC"), "42");
        struct stat at_name, held;
        ASSERT_EQ(lstat(path.c_str(), &at_name), 0);
        ASSERT_EQ(fstat(planted.get(), &held), 0);
        EXPECT_EQ(at_name.st_ino == held.st_ino, r.in_place);
        EXPECT_EQ(at_name.st_uid, r.in_place ? 65534u : geteuid());
    }
    install in;
    write_file_text(in.dir + "1_RLC", "41");
    ino_t own = inode_of(in.dir + "1_RLC");
    dir_handle dir;
    ASSERT_EQ(dir.open(in.dir), 0);
    ASSERT_EQ(overwrite_file(dir, "1_RLC", "42", whose_file::own), 0);
    EXPECT_EQ(inode_of(in.dir + "1_RLC"), own); // its own file: in place
    EXPECT_EQ(in.read("1_RLC"), "42");
}

TEST(Files, ReadTakesOnlyRegularFilesWithinTheirBound)
{
    install in;
    victim v(in);
    dir_handle dir;
    ASSERT_EQ(dir.open(in.dir), 0);
    in.write("plain", "12345");
    for (const plant &p : PLANTS)
        p.make(in.dir + p.what, v);
    struct {
        const char *name;
        size_t max;
        bool cut;
        int err;
        const char *text;
    } cases[] = {
        {"plain", 5, false, 0, "12345"},       {"plain", 4, false, EFBIG, ""},
        {"plain", 4, true, 0, "1234"},         {"symlink", 64, false, EINVAL, ""},
        {"hard link", 64, false, 0, "secret"}, // a regular file: the caller judges its owner
        {"FIFO", 64, false, EINVAL, ""},       {"directory", 64, false, EINVAL, ""},
        {"absent", 64, false, ENOENT, ""},     {"../victim", 64, false, EINVAL, ""},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(read_regular(dir, c.name, c.max, out, nullptr, c.cut), c.err) << c.name;
        if (c.err == 0) {
            EXPECT_EQ(out, c.text) << c.name;
        }
    }
}

TEST(Files, ADirectoryThatIsALinkIsOpenedOnlyWhenAsked)
{
    install in;
    std::string link = in.root + "/elsewhere";
    fs::create_directory_symlink(in.dir, link);
    dir_handle dir;
    EXPECT_EQ(dir.open(link + "/"), ENOTDIR); // a final slash must not let it through
    EXPECT_EQ(dir.open(link, true), 0);
}

// The programs, run as they are: ombrix's counter advance, creation and
// deletion with links sprayed at the temporary names of the next pids, and
// every kind of node under the shutter's own names.
TEST(Files, OmbrixTouchesNothingOutsideConfig)
{
    install in;
    victim v(in);
    in.shutter(1, DEMO, "41");
    chmod((in.dir + "1_RLC").c_str(), 0666);
    for (int pid : next_pids(400))
        for (const char *name : {".1_RLC.tmp", ".4_RLC.tmp", ".4_config.txt.tmp"})
            fs::create_symlink(v.path, in.dir + name + std::to_string(pid));
    EXPECT_EQ(in.run({"1", "up"}).status, 0);
    EXPECT_EQ(in.read("1_RLC"), "42");
    EXPECT_EQ(in.run({"4", "init"}, "v 0 0 0 0 0 0 0 0 n\n").status, 0);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(in.dir + "4_RLC")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(in.dir + "4_config.txt")));
    v.expect_untouched("sprayed temporary names");

    for (const plant &p : PLANTS)
        for (const char *name : {"2_RLC", "2_config.txt"}) {
            fs::remove_all(in.dir + "2_RLC");
            fs::remove_all(in.dir + "2_config.txt");
            in.shutter(2, DEMO, "7");
            fs::remove(in.dir + name);
            p.make(in.dir + name, v);
            std::string what = std::string(p.what) + " as " + name;
            for (const char *action : {"disp", "up", "del"}) {
                run_result r = in.run({"2", action}, "o\no\no\n");
                EXPECT_EQ(r.status, 0) << what << " " << action; // not killed at its deadline
                EXPECT_NE(r.out.find("incorrect pour le volet 2"), std::string::npos)
                    << what << " " << action << ": " << r.out;
            }
            v.expect_untouched(what);
        }
}
