// The backup of config/ (on a virtual clock, then on its own thread), its
// failures on a missing, read-only or full directory, what it must survive
// (an empty card, files planted in the copy, a key swapped or emptied, FIFOs
// beside SIGTERM), ombrix-hub --restore, and the hub.toml keys of the place
// and the backup with the directories that must not meet.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "child.h"
#include "commands/commands.h"
#include "harness.h"
#include "hub/backup/backup.h"
#include "hub/hub.h"
#include "records/records.h"
#include "restore_site.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;
using namespace ombrix::hub;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A hub_result's code, its message kept in err for the checks that read it.
int code_of(const hub_result &r, std::string &err)
{
    err = r.why;
    return r.code;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A copy's mtime put far in the past: any write the mirror makes to it
// since (in place or as a new file) moves it to now.
void mark(const std::string &path)
{
    const timespec past[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, AT_SYMLINK_NOFOLLOW), 0) << path;
}
bool written_since_mark(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec != 1;
}

// A sorted set, because a directory is listed in no fixed order and the tests compare the whole
// content with an expected list. Names come without their path and subdirectories are not entered.
// The iterator throws when dir does not exist.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// config/ of an install with shutters, a backup directory beside it, and a
// mirror between them on a virtual clock whose journal is kept.
struct mirror_fixture {
    // Member order matters here: dir is built from inst.root, and mirror from both, with callbacks
    // that reach now, journal and statuses through this. Declared last, mirror is built after
    // everything it uses and destroyed before it.
    install inst;
    std::string dir = inst.root + "/cle/";
    int64_t now = 0;
    std::vector<std::string> journal;
    std::vector<std::string> statuses;
    // The clock callback returns now, so time moves only when a test changes it. Both lambdas hold
    // the fixture's own address, so the fixture must stay where it was built.
    backup_mirror mirror{inst.dir, dir, [this] { return now; },
                         [this](const std::string &l) { journal.push_back(l); }};

    // With make_dir false the backup directory is left absent, for the test of a missing key. The
    // status callback is set before a test can step, so the first status is recorded too.
    explicit mirror_fixture(bool make_dir = true)
    {
        if (make_dir)
            fs::create_directory(dir);
        mirror.on_status([this](const std::string &s) { statuses.push_back(s); });
    }
    // Replaces only the counter file, as a command would, and does not tell the mirror: a test
    // that wants it noticed at once calls changed() itself. The ASSERT leaves this method only,
    // the calling test goes on.
    void set_code(int n, int32_t code) const
    {
        ASSERT_EQ(write_file_atomic(get_nom_fichier_volet(n, inst.dir, KIND_COUNTER),
                                    std::to_string(code)),
                  0);
    }
    std::string copy(const std::string &name) const { return read_file_text(dir + name); }
};

} // namespace

TEST(hub_backup, mirror_follows_a_burst_with_one_write_per_second_and_a_deletion)
{
    mirror_fixture f;
    f.inst.shutter(1, settings(0x123401, TYPE_SOMFY), "100");
    f.inst.shutter(2, settings(0x123402, TYPE_SOMFY_STOP), "7");
    write_file_text(f.dir + "notes.txt", "à moi"); // not a shutter file: left alone
    write_file_text(f.dir + "9_RLC", "5");         // not in config/, never seen to go: kept

    f.mirror.step();
    EXPECT_EQ(f.statuses, std::vector<std::string>{BACKUP_STATUS_OK});
    EXPECT_EQ(names_in(f.dir), (std::set<std::string>{"1_RLC", "1_config.txt", "2_RLC",
                                                      "2_config.txt", "9_RLC", "notes.txt"}));
    EXPECT_EQ(f.copy("1_config.txt"), f.inst.read("1_config.txt"));
    EXPECT_EQ(f.copy("2_RLC"), "7");

    // Twenty-five commands 100 ms apart on shutter 1, told each time; the
    // owner steps again when the mirror asks.
    mark(f.dir + "2_RLC");
    mark(f.dir + "1_RLC");
    struct stat before;
    ASSERT_EQ(lstat((f.dir + "1_RLC").c_str(), &before), 0);
    std::vector<int64_t> writes;
    auto step = [&] {
        int64_t wait = f.mirror.step();
        if (written_since_mark(f.dir + "1_RLC")) {
            writes.push_back(f.now);
            mark(f.dir + "1_RLC");
        }
        if (f.copy("1_RLC") != f.inst.read("1_RLC")) {
            EXPECT_LE(wait, BACKUP.write_gap_ms) << f.now;
        }
        return wait;
    };
    for (int i = 1; i <= 25; ++i) {
        f.now += 100;
        f.set_code(1, 100 + i);
        f.mirror.changed();
        step();
        // Never behind by more than a second of commands.
        EXPECT_GE(std::stoi(f.copy("1_RLC")), 100 + i - 10) << f.now;
    }
    int64_t last_change = f.now;
    ASSERT_NE(f.copy("1_RLC"), "125");
    f.now += step();
    step();
    EXPECT_LE(f.now - last_change, BACKUP.write_gap_ms);
    EXPECT_EQ(f.copy("1_RLC"), "125");
    EXPECT_EQ(writes, (std::vector<int64_t>{1000, 2000, 3000}));
    EXPECT_FALSE(written_since_mark(f.dir + "2_RLC")); // nothing rewritten that did not change
    struct stat after;
    ASSERT_EQ(lstat((f.dir + "1_RLC").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // a counter of the same length: written in place

    // Shutter 2 deleted while the mirror watched, shutter 3 created.
    f.now += 5000;
    fs::remove(f.inst.dir + "2_RLC");
    fs::remove(f.inst.dir + "2_config.txt");
    f.inst.shutter(3, settings(0x123403, TYPE_BUBENDORFF), "4");
    f.mirror.deleted("2_RLC");
    f.mirror.deleted("2_config.txt");
    f.mirror.changed();
    f.mirror.step();
    EXPECT_EQ(names_in(f.dir), (std::set<std::string>{"1_RLC", "1_config.txt", "3_RLC",
                                                      "3_config.txt", "9_RLC", "notes.txt"}));
    EXPECT_EQ(f.copy("3_config.txt"), f.inst.read("3_config.txt"));
    EXPECT_EQ(f.copy("notes.txt"), "à moi");

    // A change nobody told is caught by the periodic comparison.
    f.set_code(3, 5);
    f.now += 10;
    f.mirror.step();
    EXPECT_EQ(f.copy("3_RLC"), "4");
    f.now += BACKUP.resync_ms;
    f.mirror.step();
    EXPECT_EQ(f.copy("3_RLC"), "5");
    EXPECT_TRUE(f.journal.empty());
    EXPECT_EQ(f.statuses, std::vector<std::string>{BACKUP_STATUS_OK});
}

// Told which file changed, the mirror reads that one only: a change beside
// it, untold, waits for a full pass (events lost) or the periodic resync.
TEST(hub_backup, a_file_told_changed_is_the_only_one_read_again)
{
    mirror_fixture f;
    f.inst.shutter(1, settings(0x123401, TYPE_SOMFY), "100");
    f.inst.shutter(2, settings(0x123402, TYPE_SOMFY), "200");
    f.mirror.step();
    ASSERT_EQ(f.copy("2_RLC"), "200");
    // The codes written, what is told, then the copies.
    struct row {
        const char *what;
        int32_t one, two;
        const char *told; // nullptr: events lost
        const char *copy_one, *copy_two;
    };
    const row rows[] = {
        {"1_RLC told", 101, 201, "1_RLC", "101", "200"},
        {"a name that is no shutter's", 102, 202, ".1_RLC.tmp", "101", "200"},
        {"events lost", 103, 203, nullptr, "103", "203"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        f.now += BACKUP.write_gap_ms;
        f.set_code(1, r.one);
        f.set_code(2, r.two);
        if (r.told != nullptr)
            f.mirror.changed(r.told);
        else
            f.mirror.changed();
        f.mirror.step();
        EXPECT_EQ(f.copy("1_RLC"), r.copy_one);
        EXPECT_EQ(f.copy("2_RLC"), r.copy_two);
    }
    EXPECT_TRUE(f.journal.empty());
}

TEST(hub_backup, missing_directory_is_reported_once_a_minute_and_never_created)
{
    mirror_fixture f(false);
    f.inst.shutter(1, settings(0x123401, TYPE_SOMFY), "100");
    // Thirty-six failed steps, from 0 to 175 s, each one announced by changed(): neither the
    // announcements nor the repeated steps may bring a journal line sooner than the minute.
    for (int s = 0; s < 180; s += 5) {
        f.now = s * 1000;
        f.mirror.changed();
        f.mirror.step();
    }
    EXPECT_FALSE(fs::exists(f.dir));
    std::string cause = "répertoire de sauvegarde " + f.dir + " absent";
    EXPECT_TRUE(contains(f.mirror.status(), cause)) << f.mirror.status();
    ASSERT_EQ(f.journal.size(), 3u); // at 0, 60 and 120 s
    EXPECT_TRUE(contains(f.journal[0], "sauvegarde impossible : " + cause)) << f.journal[0];
    // The status text stays the same through all the failures, so it is reported once, while the
    // journal repeats the cause.
    EXPECT_EQ(f.statuses.size(), 1u);

    // The key comes back: the retry copies everything, without being told.
    fs::create_directory(f.dir);
    // The first step may come before the retry is due. Adding the delay it returns brings the
    // clock to the moment the mirror asked for, so the second step is never too early.
    f.now += f.mirror.step();
    f.mirror.step();
    EXPECT_EQ(f.mirror.status(), BACKUP_STATUS_OK);
    EXPECT_EQ(f.copy("1_RLC"), "100");
    EXPECT_TRUE(contains(f.journal.back(), "sauvegarde rétablie dans " + f.dir));
    // The first entry is compared with itself because its text was checked above; what counts here
    // is that exactly one status, the OK, follows it.
    EXPECT_EQ(f.statuses, (std::vector<std::string>{f.statuses[0], BACKUP_STATUS_OK}));
}

namespace {

// A tmpfs of its own at the backup directory: read-only, or this small.
struct mounted {
    std::string at;
    bool ok = false;
    mounted(const std::string &dir, const char *options, unsigned long flags) : at(dir)
    {
        // Mounting needs privileges the test may not have. The failure is kept in ok instead of
        // being reported here, so that the test can skip itself with the reason still in errno.
        ok = mount("tmpfs", dir.c_str(), "tmpfs", flags, options) == 0;
    }
    // Unmounts only what was mounted. MNT_DETACH takes the mount out of the tree at once, even if
    // something still uses it, so the directory underneath is reachable again for whatever is
    // destroyed next.
    ~mounted()
    {
        if (ok)
            umount2(at.c_str(), MNT_DETACH);
    }
};

} // namespace

// The read-only row fails on its very first step. The full row first makes a good copy, then fills
// the disk and changes the counter, to show that a failed replacement leaves the old file
// readable.
TEST(hub_backup, read_only_and_full_directories_are_reported_while_a_copy_stays_whole)
{
    struct row {
        const char *options;
        unsigned long flags;
        const char *cause;
    };
    const row rows[] = {
        {"size=1m", MS_RDONLY, "en lecture seule"},
        {"size=16k", 0, "plein"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cause);
        mirror_fixture f;
        f.inst.shutter(1, settings(0x123401, TYPE_SOMFY), "100");
        // Declared after f, so the unmount happens before the fixture and its install are
        // destroyed.
        mounted m(f.dir, r.options, r.flags);
        if (!m.ok)
            GTEST_SKIP() << "montage tmpfs impossible ici (" << std::strerror(errno) << ")";
        // Zero flags mark the writable row, the only one where a first copy can succeed.
        if (r.flags == 0) {
            f.mirror.step();
            ASSERT_EQ(f.copy("1_RLC"), "100");
            // Fill the disk to its last block.
            std::ofstream fill(f.dir + "remplissage", std::ios::binary);
            std::string block(4096, 'x');
            // The flush after each block makes the stream hand its data to the file system, so a
            // full disk ends the loop at once. With size=16k that takes at most four blocks of
            // 4096 bytes.
            while (fill.write(block.data(), block.size()) && fill.flush())
                ;
            // Passes the write gap, so that the next step really tries to write 101 instead of
            // putting it off.
            f.now += BACKUP.write_gap_ms;
            f.set_code(1, 101);
            f.mirror.changed();
        }
        f.mirror.step();
        EXPECT_TRUE(contains(f.mirror.status(), f.dir + " " + r.cause)) << f.mirror.status();
        ASSERT_EQ(f.journal.size(), 1u);
        EXPECT_TRUE(contains(f.journal[0], r.cause)) << f.journal[0];
        // A failed write must not leave its temporary file behind, where it would use space on a
        // disk already full.
        for (const std::string &name : names_in(f.dir))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        if (r.flags == 0) {
            EXPECT_EQ(f.copy("1_RLC"), "100"); // the old copy, whole
        }
    }
}

TEST(hub_backup, own_thread_follows_config_without_being_told)
{
    install inst;
    std::string dir = inst.root + "/cle/";
    fs::create_directory(dir);
    inst.shutter(1, settings(0x123401, TYPE_SOMFY), "100");
    std::vector<std::string> journal;
    backup_mirror mirror(inst.dir, dir, {}, [&](const std::string &l) { journal.push_back(l); });
    hub_result started = mirror.start();
    ASSERT_TRUE(started.ok()) << started.why;
    auto wait_for = [&](const std::function<bool()> &done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    EXPECT_TRUE(wait_for([&] { return fs::exists(dir + "1_RLC"); }));
    // ombrix itself moves the shutter: the counter file changes outside the hub.
    run_result r = inst.run({"1", "up"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_for([&] { return read_file_text(dir + "1_RLC") == inst.read("1_RLC"); }));
    fs::remove(inst.dir + "1_config.txt");
    fs::remove(inst.dir + "1_RLC");
    EXPECT_TRUE(wait_for([&] { return !fs::exists(dir + "1_RLC"); }));
    mirror.stop();
    EXPECT_EQ(mirror.status(), BACKUP_STATUS_OK);
    EXPECT_TRUE(journal.empty()) << journal.front();
}

namespace {

using restore_fixture = restore_site;

// b ahead of a as the receivers count (16 bits, wrapping).
bool ahead(int32_t a, int32_t b) { return int16_t(uint16_t(uint32_t(b) - uint32_t(a))) > 0; }

} // namespace

// Expected values with a margin of 50: 42 gives 92 and -5 gives 45. 2147483630 passes the largest
// 32-bit value and wraps to -2147483616, so the sum is done unsigned, where wrapping is defined.
TEST(hub_restore, empty_config_gets_every_radio_code_ahead_of_the_copy)
{
    restore_fixture f;
    f.in_copy(1, settings(0x123401, TYPE_SOMFY), "42");
    f.in_copy(2, settings(0, TYPE_BUBENDORFF), "27"); // wired: a pin, not a code
    f.in_copy(3, settings(0x123403, TYPE_SOMFY_STOP), "2147483630");
    f.in_copy(12, settings(0x12340c, TYPE_SOMFY), "-5");
    run_result r = f.restore();
    ASSERT_EQ(r.status, 0) << r.err;
    struct expect_row {
        int n;
        int32_t copied, now;
    };
    const expect_row rows[] = {
        {1, 42, 42 + RESTORE_CODE_MARGIN},
        {2, 27, 27},
        {3, 2147483630, int32_t(2147483630u + uint32_t(RESTORE_CODE_MARGIN))},
        {12, -5, -5 + RESTORE_CODE_MARGIN},
    };
    for (const expect_row &e : rows) {
        SCOPED_TRACE(e.n);
        int32_t code = 0;
        ASSERT_EQ(read_counter_file(e.n, f.inst.dir, code), FILE_READ);
        EXPECT_EQ(code, e.now);
        // The wired shutter keeps its 27, so there is no advance to check. For the others the
        // difference is taken unsigned, which gives 50 even across the wrap.
        if (e.copied != e.now) {
            EXPECT_TRUE(ahead(e.copied, code));
            EXPECT_LE(int32_t(uint32_t(code) - uint32_t(e.copied)), 100); // receivers' window
        }
        EXPECT_EQ(read_file_text(get_nom_fichier_volet(e.n, f.inst.dir, KIND_CONFIG)),
                  read_file_text(get_nom_fichier_volet(e.n, f.copy, KIND_CONFIG)));
    }
    EXPECT_TRUE(contains(r.out, "volet 1 (volet) restauré : code tournant 42 de la copie, 92"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "volet 2 (volet) restauré : filaire")) << r.out;
    EXPECT_TRUE(contains(r.out, "4 volet(s) restauré(s)")) << r.out;

    // The first command after the restore goes out with a code past the copy's.
    run_result up = f.inst.run({"1", "up"});
    ASSERT_EQ(up.status, 0) << up.err;
    int32_t sent = 0;
    ASSERT_EQ(read_counter_file(1, f.inst.dir, sent), FILE_READ);
    // One below the stored counter must still be past the copy's 42, so a stored 43 would not be
    // enough.
    EXPECT_TRUE(ahead(42, sent - 1));
}

TEST(hub_restore, refuses_a_config_that_holds_a_shutter_unless_forced)
{
    restore_fixture f;
    f.in_copy(1, settings(0x123401, TYPE_SOMFY), "42");
    f.in_copy(2, settings(0x123402, TYPE_SOMFY), "10");
    f.inst.shutter(1, settings(0x123401, TYPE_SOMFY), "500"); // the same remote, further on
    f.inst.shutter(5, settings(0x123405, TYPE_SOMFY), "3");
    std::set<std::string> before = names_in(f.inst.dir);

    // Without --force one shutter present is enough to refuse everything: shutter 2, which
    // conflicts with nothing, is not restored either.
    run_result r = f.restore();
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "contient déjà des volets (1, 5)")) << r.err;
    EXPECT_TRUE(contains(r.err, "--force")) << r.err;
    EXPECT_EQ(names_in(f.inst.dir), before);
    EXPECT_EQ(f.inst.read("1_RLC"), "500");

    r = f.restore({"--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The copy's 42 plus the margin gives 92, which is behind the 500 already reached, so the
    // higher counter stays.
    EXPECT_EQ(f.inst.read("1_RLC"), "500"); // never back
    EXPECT_EQ(f.inst.read("2_RLC"), std::to_string(10 + RESTORE_CODE_MARGIN));
    EXPECT_EQ(f.inst.read("5_RLC"), "3"); // not in the copy: left as it is

    // Restoring twice does not add the margin twice.
    r = f.restore({"--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The copy still says 10, so the second run must end on 60 again, not on 110.
    EXPECT_EQ(f.inst.read("2_RLC"), std::to_string(10 + RESTORE_CODE_MARGIN));
}

// Each row gets a new fixture, spoils it through prepare, and expects status 2, its message and an
// empty config/. In the first row shutter 1 is valid, so it also shows that nothing is written
// before the whole copy is checked.
TEST(hub_restore, bad_copies_and_arguments_write_nothing)
{
    struct row {
        const char *what;
        std::function<void(restore_fixture &)> prepare;
        std::vector<std::string> args; // instead of the usual ones when not empty
        const char *message;
    };
    const row rows[] = {
        {"copie sans compteur",
         [](restore_fixture &f) {
             f.in_copy(1, settings(0x123401, TYPE_SOMFY), "42");
             f.in_copy(2, settings(0x123402, TYPE_SOMFY), "7");
             fs::remove(f.copy + "2_RLC");
         },
         {},
         "copie"},
        {"compteur illisible",
         [](restore_fixture &f) { f.in_copy(1, settings(0x123401, TYPE_SOMFY), "4x2"); },
         {},
         "copie"},
        {"type inconnu",
         [](restore_fixture &f) { f.in_copy(1, "volet 1 9 0 1 0 0 0 0 0", "1"); },
         {},
         "type 9 inconnu"},
        {"copie vide", [](restore_fixture &) {}, {}, "aucun volet dans la copie"},
        {"copie absente", [](restore_fixture &f) { fs::remove(f.copy); }, {}, "introuvable"},
        {"--force seul", [](restore_fixture &) {}, {"--force"}, "--restore"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        restore_fixture f;
        r.prepare(f);
        run_result res = r.args.empty() ? f.restore() : run_program(OMBRIX_HUB_BIN, r.args);
        EXPECT_EQ(res.status, 2);
        EXPECT_TRUE(contains(res.err, r.message)) << res.err;
        EXPECT_TRUE(names_in(f.inst.dir).empty());
    }
}

// The restore runs in a thread because it blocks until the program ends, and the program has to
// wait for the lock held here. Between the start of the thread and join() only EXPECT is used: an
// ASSERT would return with the thread still joinable, which ends the process. r is read only after
// join().
TEST(hub_restore, waits_for_the_directory_lock)
{
    restore_fixture f;
    f.in_copy(1, settings(0x123401, TYPE_SOMFY), "42");
    int fd = lock_config(f.inst.dir);
    ASSERT_GE(fd, 0);
    run_result r;
    std::thread t([&] { r = f.restore(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(f.inst.exists("1_RLC")); // a command holding the lock is not raced
    unlock_config(fd);
    t.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(f.inst.read("1_RLC"), std::to_string(42 + RESTORE_CODE_MARGIN));
}

namespace {

// A null value removes the variable, so a row without one does not depend on the environment the
// tests were started in. The destructor removes it as well and does not put an earlier value back.
struct env_var {
    std::string name;
    explicit env_var(const char *n, const char *value) : name(n)
    {
        if (value != nullptr)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~env_var() { unsetenv(name.c_str()); }
};

} // namespace

TEST(hub_config, place_and_backup_keys)
{
    install inst;
    std::string conf = inst.root + "/hub.toml";
    const std::string head = "config = \"" + inst.dir + "\"\n[http]\n";
    struct row {
        const char *text;
        const char *lat_env, *lon_env;
        int status;
        bool has_place;
        double lat, lon;
        const char *backup; // expected backup_dir, or the message when refused
    };
    const row rows[] = {
        // clang-format off
        {"[auto]\nlat = 48.8566\nlon = 2\n", nullptr, nullptr, 0, true, 48.8566, 2, ""},
        {"[auto]\nlat = 48.8566\nlon = 2\n", "10", "20", 0, true, 48.8566, 2, ""}, // the file first
        {"", "45,5", "-1.25", 0, true, 45.5, -1.25, ""},
        {"", nullptr, nullptr, 0, false, 0, 0, ""},
        {"[backup]\ndir = \"/mnt/cle/ombrix\"\n", nullptr, nullptr, 0, false, 0, 0, "/mnt/cle/ombrix/"},
        {"[auto]\nlat = 48.8\n", nullptr, nullptr, 2, false, 0, 0, "lat et lon vont ensemble"},
        {"[auto]\nlat = 91\nlon = 2\n", nullptr, nullptr, 2, false, 0, 0, "lat entre -90 et 90"},
        {"[auto]\nlat = \"48\"\nlon = 2\n", nullptr, nullptr, 2, false, 0, 0, "« auto.lat » doit être un nombre"},
        {"[auto]\nlatitude = 48\n", nullptr, nullptr, 2, false, 0, 0, "clé inconnue « auto.latitude »"},
        {"", "48", nullptr, 2, false, 0, 0, "OMBRIX_LAT=« 48 »"},
        {"", "48", "200", 2, false, 0, 0, "OMBRIX_LON=« 200 »"},
        {"[backup]\ndir = \"cle\"\n", nullptr, nullptr, 2, false, 0, 0, "chemin absolu attendu"},
        {"[backup]\n", nullptr, nullptr, 2, false, 0, 0, "chemin absolu attendu"},
        {"[backup]\nrep = \"/mnt\"\n", nullptr, nullptr, 2, false, 0, 0, "clé inconnue « backup.rep »"},
        // clang-format on
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.text) + (r.lat_env ? r.lat_env : "-"));
        env_var lat("OMBRIX_LAT", r.lat_env), lon("OMBRIX_LON", r.lon_env);
        write_file_text(conf, head + r.text);
        hub_config cfg;
        std::string err;
        ASSERT_EQ(code_of(load_hub_config(conf, cfg), err), r.status) << err;
        if (r.status != 0) {
            EXPECT_TRUE(contains(err, r.backup)) << err;
            continue;
        }
        EXPECT_EQ(cfg.has_place, r.has_place);
        EXPECT_DOUBLE_EQ(cfg.lat, r.lat);
        EXPECT_DOUBLE_EQ(cfg.lon, r.lon);
        EXPECT_EQ(cfg.backup_dir, r.backup);
    }
    write_file_text(conf, head + "[backup]\ndir = \"" + inst.dir + "\"\n");
    hub_config cfg;
    std::string err;
    EXPECT_EQ(code_of(load_hub_config(conf, cfg), err), 2);
    EXPECT_TRUE(contains(err, "répertoire des volets lui-même")) << err;
}

// --- What the copy must survive -------------------------------------------

namespace {

// Four shutters' files, as a backup taken yesterday holds them.
void fill_copy(const std::string &dir, int shutters)
{
    for (int n = 1; n <= shutters; ++n) {
        write_file_text(get_nom_fichier_volet(n, dir, KIND_CONFIG),
                        settings(0x123400 + n, TYPE_SOMFY) + "\n");
        write_file_text(get_nom_fichier_volet(n, dir, KIND_COUNTER), std::to_string(100 * n));
    }
}

std::map<std::string, std::string> texts_in(const std::string &dir)
{
    std::map<std::string, std::string> out;
    for (const std::string &name : names_in(dir))
        out[name] = read_file_text(dir + name);
    return out;
}

// Every shutter file of config/ is in the copy with the same text.
bool copy_whole(const mirror_fixture &f)
{
    for (const std::string &name : names_in(f.inst.dir))
        if (!fs::exists(f.dir + name) || f.copy(name) != f.inst.read(name))
            return false;
    return true;
}

} // namespace

TEST(hub_backup, copies_only_forward_whatever_config_lost_unseen)
{
    struct row {
        const char *what;
        std::function<void(mirror_fixture &)> prepare; // config/ as the mirror meets it
        bool restore_first;                            // config/ holds no shutter
    };
    const row rows[] = {
        {"carte neuve, config/ vide", [](mirror_fixture &) {}, true},
        {"config/ absent",
         [](mirror_fixture &f) { fs::rename(f.inst.dir, f.inst.root + "/ailleurs"); }, false},
        {"volets 2 à 4 partis hors de la vue du hub",
         [](mirror_fixture &f) { f.inst.shutter(1, settings(0x123401, TYPE_SOMFY), "150"); },
         false},
        {"suppression annoncée d'un fichier revenu depuis",
         [](mirror_fixture &f) {
             f.inst.shutter(1, settings(0x123401, TYPE_SOMFY), "150");
             f.mirror.deleted("1_RLC");
         },
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mirror_fixture f;
        fill_copy(f.dir, 4);
        std::map<std::string, std::string> before = texts_in(f.dir);
        r.prepare(f);
        for (f.now = 0; f.now <= 10000; f.now += 250) {
            f.mirror.changed();
            f.mirror.step();
        }
        // What config/ holds still goes forward; nothing else moves.
        std::map<std::string, std::string> after = texts_in(f.dir);
        for (const auto &[name, text] : before)
            if (fs::exists(f.inst.dir + name)) {
                EXPECT_EQ(after[name], f.inst.read(name)) << name;
                after[name] = text;
            }
        EXPECT_EQ(after.size(), 8u);
        EXPECT_EQ(after, before) << "nothing removed, nothing shrunk";
        std::string ask = "restaurez d'abord : ombrix-hub --restore " + f.dir;
        if (r.restore_first) {
            EXPECT_TRUE(contains(f.mirror.status(), ask)) << f.mirror.status();
            ASSERT_FALSE(f.journal.empty());
            EXPECT_TRUE(contains(f.journal[0], ask)) << f.journal[0];
            EXPECT_EQ(f.statuses.size(), 1u);
        } else if (fs::exists(f.inst.dir)) {
            EXPECT_EQ(f.mirror.status(), BACKUP_STATUS_OK);
        } else {
            EXPECT_NE(f.mirror.status(), BACKUP_STATUS_OK);
        }
    }

    // After the restore, the copy follows config/ again.
    mirror_fixture f;
    fill_copy(f.dir, 2);
    f.mirror.step();
    ASSERT_NE(f.mirror.status(), BACKUP_STATUS_OK);
    fill_copy(f.inst.dir, 2);
    f.set_code(2, 250);
    f.now = 5000;
    f.mirror.changed();
    f.mirror.step();
    EXPECT_EQ(f.mirror.status(), BACKUP_STATUS_OK);
    EXPECT_EQ(f.copy("2_RLC"), "250");
    EXPECT_TRUE(contains(f.journal.back(), "sauvegarde rétablie")) << f.journal.back();
}

TEST(hub_backup, things_planted_in_the_backup_are_told_never_opened_nor_followed)
{
    mirror_fixture f;
    for (int n = 1; n <= 3; ++n)
        f.inst.shutter(n, settings(0x123400 + n, TYPE_SOMFY), std::to_string(n));
    std::string victim = f.inst.root + "/victime";
    write_file_text(victim, "à root");
    chmod(victim.c_str(), 0600);
    ASSERT_EQ(mkfifo((f.dir + "1_RLC").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((f.dir + ".1_RLC.ombrix-hub.tmp").c_str(), 0666), 0); // the old fixed name
    ASSERT_EQ(symlink(victim.c_str(), (f.dir + "2_RLC").c_str()), 0);
    fs::create_directory(f.dir + "2_config.txt");

    f.mirror.step(); // returns: nothing here may block it
    std::string status = f.mirror.status();
    EXPECT_TRUE(contains(status, f.dir + "1_RLC n'est pas un fichier ordinaire")) << status;
    EXPECT_EQ(f.copy("3_RLC"), "3") << "the other shutters are copied all the same";
    EXPECT_EQ(f.copy("1_config.txt"), f.inst.read("1_config.txt"));
    EXPECT_EQ(read_file_text(victim), "à root");
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::is_symlink(f.dir + "2_RLC"));
    ASSERT_EQ(f.journal.size(), 1u);
    EXPECT_TRUE(contains(f.journal[0], "n'est pas un fichier ordinaire")) << f.journal[0];

    // Taken away: the next retry copies them.
    fs::remove(f.dir + "1_RLC");
    fs::remove(f.dir + "2_RLC");
    fs::remove(f.dir + "2_config.txt");
    f.now += BACKUP.retry_ms;
    f.mirror.step();
    EXPECT_EQ(f.mirror.status(), BACKUP_STATUS_OK);
    EXPECT_TRUE(copy_whole(f));
    EXPECT_EQ(read_file_text(victim), "à root");
}

TEST(hub_backup, a_directory_that_is_a_link_is_never_followed)
{
    mirror_fixture f(false);
    f.inst.shutter(1, settings(0x123401, TYPE_SOMFY), "100");
    std::string target = f.inst.root + "/ailleurs/";
    fs::create_directory(target);
    ASSERT_EQ(symlink(target.c_str(), f.dir.substr(0, f.dir.size() - 1).c_str()), 0);
    f.mirror.step();
    EXPECT_TRUE(contains(f.mirror.status(), "lien symbolique refusé")) << f.mirror.status();
    EXPECT_TRUE(names_in(target).empty());
}

TEST(hub_backup, ok_only_while_the_copy_holds_every_file_even_after_a_key_swap)
{
    struct row {
        const char *what;
        std::function<void(mirror_fixture &)> swap;
    };
    const row rows[] = {
        {"clé remplacée par une autre",
         [](mirror_fixture &f) {
             fs::rename(f.dir, f.inst.root + "/ancienne");
             fs::create_directory(f.dir);
         }},
        {"clé vidée sous le hub",
         [](mirror_fixture &f) {
             for (const std::string &name : names_in(f.dir))
                 if (name != "3_RLC")
                     fs::remove(f.dir + name);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mirror_fixture f;
        for (int n = 1; n <= 4; ++n)
            f.inst.shutter(n, settings(0x123400 + n, TYPE_SOMFY), std::to_string(10 * n));
        f.mirror.step();
        ASSERT_EQ(f.mirror.status(), BACKUP_STATUS_OK);
        ASSERT_EQ(names_in(f.dir).size(), 8u);
        f.now = 30000;
        f.mirror.step();
        r.swap(f);
        // Stepped when it asks, or every 100 ms: ok never stands beside a
        // copy that lacks a file, and the copy is whole again within a
        // check and a write gap.
        int64_t swapped = f.now;
        for (int64_t next = f.now; f.now <= swapped + 3000; f.now += 100) {
            if (f.now >= next)
                next = f.now + f.mirror.step();
            if (f.mirror.status() == BACKUP_STATUS_OK) {
                EXPECT_TRUE(copy_whole(f)) << f.now;
            }
        }
        EXPECT_EQ(f.mirror.status(), BACKUP_STATUS_OK);
        EXPECT_TRUE(copy_whole(f));
        EXPECT_TRUE(f.journal.empty());
    }
}

TEST(hub_config, backup_dir_state_file_and_config_never_meet_however_spelled)
{
    install inst;
    std::string conf = inst.root + "/hub.toml", cle = inst.root + "/cle";
    fs::create_directory(cle);
    ASSERT_EQ(symlink(inst.dir.c_str(), (inst.root + "/vers-config").c_str()), 0);
    ASSERT_EQ(symlink(cle.c_str(), (inst.root + "/vers-cle").c_str()), 0);
    struct row {
        std::string keys;    // state_file and [backup] lines
        std::string message; // a fragment of the refusal; "" accepted
    };
    const std::string backup = "[backup]\ndir = \"", state = "state_file = \"";
    const row rows[] = {
        {state + inst.dir + "etat.json\"\n", "est dans le répertoire des volets"},
        {state + inst.root + "/config/../config/etat.json\"\n",
         "est dans le répertoire des volets"},
        {state + inst.root + "/vers-config/etat.json\"\n", "est dans le répertoire des volets"},
        {backup + inst.root + "/./config\"\n", "est le répertoire des volets lui-même"},
        {backup + inst.root + "/vers-config\"\n", "est un lien symbolique"},
        {backup + inst.root + "/vers-cle/\"\n", "est un lien symbolique (vers " + cle + ")"},
        {backup + "/\"\n", "contient le répertoire des volets"},
        {backup + inst.root + "\"\n", "contient le répertoire des volets"},
        {backup + inst.dir + "sous/cle\"\n", "est dans le répertoire des volets"},
        {state + cle + "/etat.json\"\n" + backup + cle + "\"\n", "répertoire de sauvegarde"},
        {state + inst.root + "/etat.json\"\n" + backup + cle + "\"\n", ""},
        {backup + inst.root + "/pas-monte/ombrix\"\n", ""}, // a key not mounted yet
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.keys);
        write_file_text(conf, "config = \"" + inst.dir + "\"\n" + r.keys + "[http]\n");
        hub_config cfg;
        std::string err;
        EXPECT_EQ(code_of(load_hub_config(conf, cfg), err), r.message.empty() ? 0 : 2) << err;
        EXPECT_TRUE(contains(err, r.message)) << err;
    }
    // The program itself: exit 2 and the French message, nothing started.
    write_file_text(conf,
                    "config = \"" + inst.dir + "\"\n" + state + inst.dir + "1_RLC\"\n[http]\n");
    inst.shutter(1, settings(0x123401, TYPE_SOMFY), "100");
    run_result res = run_program(OMBRIX_HUB_BIN, {"--conf", conf});
    EXPECT_EQ(res.status, 2);
    EXPECT_TRUE(contains(res.err, "state_file")) << res.err;
    EXPECT_EQ(inst.read("1_RLC"), "100");
}

namespace {

// The hub itself with [backup], its MQTT broker away (it runs on,
// reconnecting), its output kept.
struct hub_with_backup {
    install inst;
    std::string cle = inst.root + "/cle/";
    child hub;
    hub_with_backup() { fs::create_directory(cle); }
    void start()
    {
        write_file_text(inst.root + "/hub.toml",
                        "config = \"" + inst.dir + "\"\nstate_file = \"" + inst.root +
                            "/etat.json\"\n[mqtt]\nnode = \"essai\"\nport = " +
                            std::to_string(free_loopback_port()) + "\n[backup]\ndir = \"" + cle +
                            "\"\n");
        hub.start({OMBRIX_HUB_BIN, "--conf", inst.root + "/hub.toml"}, inst.root + "/hub.log", {},
                  inst.root);
    }
    // SIGTERM, then the exit status if it came within limit, else -1.
    int stop_within(std::chrono::milliseconds limit)
    {
        kill(hub.pid, SIGTERM);
        int status = 0;
        if (!wait_until([&] { return waitpid(hub.pid, &status, WNOHANG) == hub.pid; }, limit))
            return -1;
        hub.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

} // namespace

TEST(hub_backup, fifos_in_the_backup_never_hold_the_hub_nor_its_sigterm)
{
    hub_with_backup h;
    h.inst.shutter(1, settings(0x123401, TYPE_SOMFY), "100");
    h.inst.shutter(2, settings(0x123402, TYPE_SOMFY), "200");
    ASSERT_EQ(mkfifo((h.cle + "1_RLC").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((h.cle + ".1_RLC.ombrix-hub.tmp").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((h.cle + ".2_RLC.ombrix-hub.tmp").c_str(), 0666), 0);
    h.start();
    EXPECT_TRUE(wait_until([&] { return read_file_text(h.cle + "2_RLC") == "200"; }, 20s))
        << h.hub.output();
    EXPECT_TRUE(wait_until(
        [&] { return contains(h.hub.output(), h.cle + "1_RLC n'est pas un fichier ordinaire"); },
        20s))
        << h.hub.output();
    EXPECT_EQ(h.stop_within(15s), 0) << h.hub.output();
    EXPECT_TRUE(fs::is_fifo(h.cle + "1_RLC"));
}
