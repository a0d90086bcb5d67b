// ombrix-hub --restore against a hostile copy, a power cut at each of its
// steps, and an output nobody reads.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "harness.h"
#include "hub/backup/backup.h"
#include "records/kinds.h"
#include "records/records.h"
#include "restore_site.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::hub;

namespace fs = std::filesystem;

namespace {

// Every name in dir with what it is: a regular file's text, or its kind.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        fs::file_status st = fs::symlink_status(e.path());
        out[name] = fs::is_regular_file(st) ? read_file_text(e.path().string())
                    : fs::is_symlink(st)    ? "<lien>"
                                            : "<autre>";
    }
    return out;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

const std::string LINE_A = settings(0x123401, TYPE_SOMFY);
const std::string LINE_B = settings(0x123402, TYPE_SOMFY_STOP);

} // namespace

// Whatever in the copy ombrix would not have written, or the loader would
// not take whole, is refused before anything is written, naming the file.
TEST(hub_restore_guard, refuses_what_ombrix_would_refuse_and_writes_nothing)
{
    struct row {
        const char *what;
        std::function<void(const restore_site &)> prepare;
        const char *file; // in the copy, or config/ when it starts with '@'
        const char *message;
        std::vector<std::string> extra = {};
    };
    const std::string blanks(MAX_FILE_BYTES, ' ');
    const row rows[] = {
        {"réglages d'une ligne et de blancs, au-delà de la borne",
         [&](const restore_site &s) { s.in_copy(1, LINE_A + blanks, "42"); }, "1_config.txt",
         "dépasse 65536 octets"},
        {"compteur suivi de blancs, au-delà de la borne",
         [&](const restore_site &s) { s.in_copy(1, LINE_A, "42" + blanks); }, "1_RLC",
         "dépasse 65536 octets"},
        {"compteur signé +", [](const restore_site &s) { s.in_copy(1, LINE_A, "+42"); }, "1_RLC",
         "n'est pas écrit comme ombrix"},
        {"compteur précédé d'un blanc", [](const restore_site &s) { s.in_copy(1, LINE_A, " 42"); },
         "1_RLC", "n'est pas écrit comme ombrix"},
        {"compteur suivi de lignes vides",
         [](const restore_site &s) { s.in_copy(1, LINE_A, "42\n\n"); }, "1_RLC",
         "n'est pas écrit comme ombrix"},
        {"compteur à zéro en tête", [](const restore_site &s) { s.in_copy(1, LINE_A, "042"); },
         "1_RLC", "n'est pas écrit comme ombrix"},
        {"compteur -0", [](const restore_site &s) { s.in_copy(1, LINE_A, "-0"); }, "1_RLC",
         "n'est pas écrit comme ombrix"},
        {"deux volets d'une même télécommande",
         [](const restore_site &s) {
             s.in_copy(1, LINE_A, "42");
             s.in_copy(2, LINE_B, "7");
             s.in_copy(3, settings(0x123401, TYPE_SOMFY_STOP), "9");
         },
         "3_config.txt", "1_config.txt et "},
        {"même télécommande qu'un volet gardé de config/",
         [](const restore_site &s) {
             s.in_copy(1, LINE_A, "42");
             s.inst.shutter(5, settings(0x123401, TYPE_SOMFY), "800");
         },
         "@5_config.txt",
         "même adresse de télécommande (1192961) que",
         {"--force"}},
        {"réglages en lien",
         [](const restore_site &s) {
             write_file_text(s.inst.root + "/ailleurs", LINE_A);
             fs::create_symlink(s.inst.root + "/ailleurs", s.copy + "1_config.txt");
             write_file_text(s.copy + "1_RLC", "42");
         },
         "1_config.txt", "n'est pas un fichier ordinaire"},
        {"compteur en tube",
         [](const restore_site &s) {
             write_file_text(s.copy + "1_config.txt", LINE_A);
             ASSERT_EQ(mkfifo((s.copy + "1_RLC").c_str(), 0666), 0);
         },
         "1_RLC", "n'est pas un fichier ordinaire"},
        {"compteur en répertoire",
         [](const restore_site &s) {
             write_file_text(s.copy + "1_config.txt", LINE_A);
             fs::create_directory(s.copy + "1_RLC");
         },
         "1_RLC", "n'est pas un fichier ordinaire"},
        {"config/ lui-même comme copie, par un autre chemin",
         [](const restore_site &s) {
             s.inst.shutter(1, LINE_A, "42");
             fs::remove(s.copy);
             fs::create_symlink(s.inst.dir, s.inst.root + "/cle");
         },
         "",
         "est le répertoire des volets",
         {"--force"}},
        {"un répertoire à la place des réglages dans config/",
         [](const restore_site &s) {
             s.in_copy(1, LINE_A, "42");
             s.inst.shutter(2, LINE_B, "3");
             fs::create_directory(s.inst.dir + "1_config.txt");
         },
         "@1_config.txt",
         "est un répertoire",
         {"--force"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        restore_site s;
        r.prepare(s);
        auto before = snapshot(s.inst.dir);
        run_result res = s.restore(r.extra);
        EXPECT_EQ(res.status, 2) << res.out;
        std::string file = r.file[0] == '@' ? s.inst.dir + (r.file + 1) : s.copy + r.file;
        EXPECT_TRUE(contains(res.err, file)) << res.err;
        EXPECT_TRUE(contains(res.err, r.message)) << res.err;
        EXPECT_TRUE(contains(res.err, "rien n'est restauré")) << res.err;
        EXPECT_EQ(snapshot(s.inst.dir), before);
    }
}

// At the bound, and as an editor leaves a counter, the copy is taken.
TEST(hub_restore_guard, takes_a_file_at_the_bound_and_an_editor_line_feed)
{
    restore_site s;
    std::string line = LINE_A + "\n";
    s.in_copy(1, line + std::string(MAX_FILE_BYTES - line.size(), ' '), "42\n");
    s.in_copy(2, LINE_B, "-2147483600"); // past the wrap, as ombrix writes it
    run_result r = s.restore();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.inst.read("1_RLC"), std::to_string(42 + RESTORE_CODE_MARGIN));
    EXPECT_EQ(s.inst.read("1_config.txt"), LINE_A); // as ombrix writes it
    EXPECT_EQ(s.inst.read("2_RLC"), std::to_string(-2147483600 + RESTORE_CODE_MARGIN));
}

namespace {

// A shutter's settings and counter as text.
struct files_of {
    std::string settings, counter;
};

// config/ before a forced restore, the copy, and what each shutter must hold
// after it: each case of identity a restore meets.
struct cut_scene {
    std::map<int, files_of> before, copy, after;
};

cut_scene make_scene()
{
    const std::string x = settings(0x111111, TYPE_SOMFY), y = settings(0x222222, TYPE_SOMFY);
    const std::string z = settings(0x333333, TYPE_SOMFY_STOP), w = settings(0x444444, TYPE_SOMFY);
    const std::string v = settings(0x555555, TYPE_SOMFY), m = settings(0x666666, TYPE_SOMFY);
    const std::string u = settings(0x777777, TYPE_SOMFY), k = settings(0x888888, TYPE_SOMFY);
    const std::string p = settings(0x999999, TYPE_SOMFY), q = settings(0xaaaaaa, TYPE_SOMFY);
    const std::string pins_old = settings(17, TYPE_BUBENDORFF),
                      pins_new = settings(5, TYPE_BUBENDORFF);
    cut_scene c;
    c.before = {
        {1, {x, "5000"}},      // another remote, far ahead: becomes y
        {2, {z, "300"}},       // the same remote, ahead of the copy
        {3, {pins_old, "27"}}, // wired, becomes radio
        {4, {v, "70"}},        // radio, becomes wired
        {5, {m, "900"}},       // its remote moves to 6; 5 gets another one
        {7, {k, "12"}},        // not in the copy: kept
        {8, {p, "100"}},       // 8 and 9 trade their remotes, the copy ahead of
        {9, {q, "200"}},       // both (a second run inside a ring knows only the disk)
    };
    c.copy = {
        {1, {y, "150"}}, {2, {z, "100"}}, {3, {w, "40"}},  {4, {pins_new, "6"}},
        {5, {u, "20"}},  {6, {m, "10"}},  {8, {q, "190"}}, {9, {p, "90"}},
    };
    c.after = {
        {1, {y, "200"}}, {2, {z, "300"}}, {3, {w, "90"}},  {4, {pins_new, "6"}}, {5, {u, "70"}},
        {6, {m, "900"}}, {7, {k, "12"}},  {8, {q, "240"}}, {9, {p, "140"}},
    };
    return c;
}

void lay_out(const restore_site &s, const cut_scene &c)
{
    for (const auto &e : fs::directory_iterator(s.inst.dir))
        fs::remove_all(e.path());
    for (const auto &[n, f] : c.before)
        s.inst.shutter(n, f.settings, f.counter);
}

// Every shutter of config/ that loads holds its old settings with at least
// its old code, or its new ones with at least the restored code; and no
// remote's code stands behind the furthest one config/ held for it.
void expect_no_code_behind(const restore_site &s, const cut_scene &c)
{
    std::map<int32_t, int32_t> furthest; // remote address -> code
    for (const auto &[n, f] : c.before) {
        volet_settings v;
        ASSERT_TRUE(parse_settings(f.settings, v));
        if (is_radio_kind(v.type))
            furthest[v.adresse] = std::max(furthest[v.adresse], std::stoi(f.counter));
    }
    for (int n : shutter_numbers(s.inst.dir)) {
        SCOPED_TRACE("volet " + std::to_string(n));
        volet_settings v;
        int32_t code = 0;
        if (read_settings_file(n, s.inst.dir, v) != FILE_READ ||
            read_counter_file(n, s.inst.dir, code) != FILE_READ)
            continue; // does not load
        std::string text = s.inst.read(std::to_string(n) + "_config.txt");
        auto old = c.before.find(n);
        auto now = c.after.find(n);
        bool is_old = old != c.before.end() && text == old->second.settings;
        bool is_new = now != c.after.end() && text == now->second.settings;
        ASSERT_TRUE(is_old || is_new) << text;
        const files_of &f = is_new ? now->second : old->second;
        if (!is_radio_kind(v.type)) {
            EXPECT_EQ(std::to_string(code), f.counter); // its own pin pair, never a code
            continue;
        }
        EXPECT_GE(code, std::stoi(f.counter));
        EXPECT_GE(code, furthest[v.adresse]);
    }
}

} // namespace

// A power cut at every step of a forced restore, and inside every file it
// replaces: no shutter ever loads behind its remote, and running the restore
// again after the cut ends where an uncut one does.
TEST(hub_restore_guard, a_cut_at_any_step_leaves_no_code_behind)
{
    restore_site s;
    const cut_scene c = make_scene();
    for (const auto &[n, f] : c.copy)
        s.in_copy(n, f.settings, f.counter);
    for (const char *point : {"after-rename", "restore-step", "tmp-created", "before-rename"}) {
        int cuts = 0;
        for (int k = 1;; ++k) {
            SCOPED_TRACE(std::string(point) + ":" + std::to_string(k));
            lay_out(s, c);
            run_result r =
                s.restore({"--force"}, OMBRIX_HUB_FAULTS_BIN,
                          {"OMBRIX_FAULT=" + std::string(point) + ":" + std::to_string(k)});
            if (r.status == 0)
                break;
            ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
            ++cuts;
            expect_no_code_behind(s, c);
            r = s.restore({"--force"});
            ASSERT_EQ(r.status, 0) << r.err;
            for (const auto &[n, f] : c.after) {
                SCOPED_TRACE("volet " + std::to_string(n) + " après une seconde restauration");
                EXPECT_EQ(s.inst.read(std::to_string(n) + "_config.txt"), f.settings);
                EXPECT_EQ(s.inst.read(std::to_string(n) + "_RLC"), f.counter);
            }
            if (HasFailure())
                return;
        }
        // Every file of the eight shutters was cut at least once.
        EXPECT_GE(cuts, 16) << point;
    }
    // And uncut, the same end.
    lay_out(s, c);
    ASSERT_EQ(s.restore({"--force"}).status, 0);
    for (const auto &[n, f] : c.after) {
        EXPECT_EQ(s.inst.read(std::to_string(n) + "_config.txt"), f.settings) << n;
        EXPECT_EQ(s.inst.read(std::to_string(n) + "_RLC"), f.counter) << n;
    }
}

// Nobody reading the report (| head -1, a closed output) stops nothing: all
// four shutters are restored and the status says so.
TEST(hub_restore_guard, a_reader_gone_or_a_closed_output_stops_nothing)
{
    struct row {
        const char *what;
        std::function<run_result(const restore_site &)> run;
    };
    const row rows[] = {
        {"lecteur parti",
         [](const restore_site &s) {
             std::vector<started_program> one{
                 start_program(OMBRIX_HUB_BIN, s.args(), {}, s.inst.root)};
             close(one[0].out); // before the first line: SIGPIPE at once
             one[0].out = -1;
             return finish_programs(one).front();
         }},
        {"sortie fermée",
         [](const restore_site &s) {
             std::vector<std::string> a = {"-c", "exec \"$0\" \"$@\" >&-", OMBRIX_HUB_BIN};
             for (const std::string &x : s.args())
                 a.push_back(x);
             return run_program("/bin/sh", a);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        restore_site s;
        for (int n = 1; n <= 4; ++n)
            s.in_copy(n, settings(0x123400 + n, TYPE_SOMFY), std::to_string(10 * n));
        run_result res = r.run(s);
        EXPECT_EQ(res.status, 0) << res.err;
        for (int n = 1; n <= 4; ++n) {
            EXPECT_EQ(s.inst.read(std::to_string(n) + "_RLC"),
                      std::to_string(10 * n + RESTORE_CODE_MARGIN));
            EXPECT_EQ(s.inst.read(std::to_string(n) + "_config.txt"),
                      settings(0x123400 + n, TYPE_SOMFY));
        }
    }
}
