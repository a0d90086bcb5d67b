// Many callers at once, and callers that do not wait politely: creations
// and deletions racing each other and the commands, a reader or a terminal
// that goes away, files that are not files, and one program reached by
// several paths. Each race is repeated often enough to hit a window of a few
// milliseconds; the files are checked after every round.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "harness.h"
#include "records/records.h"
#include "rts_trace.h"
#include "session.h"
#include "tiny_fs.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace fs = std::filesystem;

namespace {

const std::string EXISTS = "Le volet existe déjà. Veuillez le détruire avant de le recréer\n";
const std::string DRAWN_ROLLING =
    "Rolling code créé aléatoirement                                      : ";
const std::string DRAWN_ADDRESS =
    "Adresse volet créée aléatoirement                                    : ";
const std::string SUMMARY_START = " \nNumero du volet              : ";
const std::string Q_SURE = "\nEtes vous certain de vouloir supprimer ce volet ? (o/n) : ";
const std::string SECOND_STAGE = "\nDeuxieme étape : Destruction des fichiers de configuration\n";
const std::string ADDRESS_TAKEN = "Adresse %d prise entre-temps par un autre volet\n";

std::string config_of(int n) { return std::to_string(n) + "_config.txt"; }
std::string counter_of(int n) { return std::to_string(n) + "_RLC"; }

// The value printed after the last occurrence of label, -1 when none.
int64_t last_value(const std::string &out, const std::string &label)
{
    size_t at = out.rfind(label);
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + label.size());
}

// Names left in the configuration directory.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// The program under a clock frozen at one second, as creations from cron or
// a script started together see it.
run_result run_frozen(const install &in, const std::vector<std::string> &args,
                      const std::string &input)
{
    std::vector<std::string> argv{"-f", "2026-12-22 12:00:00", in.prog};
    argv.insert(argv.end(), args.begin(), args.end());
    const char *asan = std::getenv("ASAN_OPTIONS");
    return run_program(
        "/usr/bin/faketime", argv, input,
        {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0", "TZ=UTC",
         "FAKETIME_DONT_FAKE_MONOTONIC=1"},
        in.root);
}

template <typename F> std::vector<run_result> all_at_once(int count, F run_one)
{
    std::vector<std::future<run_result>> runs;
    for (int i = 0; i < count; ++i)
        runs.push_back(std::async(std::launch::async, run_one, i));
    std::vector<run_result> out;
    for (auto &r : runs)
        out.push_back(r.get());
    return out;
}

// Radio shutters created together, each under its own number: each keeps
// the address and rolling code it printed, and no two addresses agree on the
// 24 bits a receiver hears.
TEST(Callers, CreationsAtOnceDrawTheirOwnAddress)
{
    constexpr int COUNT = 24;
    install in;
    std::vector<run_result> runs = all_at_once(COUNT, [&](int i) {
        return run_frozen(in, {std::to_string(i + 1), "init"}, "v 0 0 0 0 0 0 0 0 n\n");
    });
    std::set<uint32_t> addresses;
    for (int i = 0; i < COUNT; ++i) {
        const run_result &r = runs[size_t(i)];
        int n = i + 1;
        EXPECT_EQ(r.status, 0) << r.err;
        volet_settings s;
        int32_t code = -1;
        ASSERT_TRUE(parse_settings(in.read(config_of(n)), s)) << n << "\n" << r.out;
        ASSERT_TRUE(parse_counter(in.read(counter_of(n)), code)) << n;
        EXPECT_EQ(s.adresse, last_value(r.out, DRAWN_ADDRESS)) << n << "\n" << r.out;
        EXPECT_EQ(code, last_value(r.out, DRAWN_ROLLING)) << n;
        EXPECT_TRUE(code >= 0 && code <= 100) << code;
        EXPECT_TRUE(s.adresse >= 0 && s.adresse <= 16777216) << s.adresse;
        addresses.insert(uint32_t(s.adresse) & 0xFFFFFF);
    }
    EXPECT_EQ(addresses.size(), size_t(COUNT)) << "distinct addresses";
}

// Creations of one number started together: one creates the shutter, every
// other says it exists, at once or when it comes to write, and writes
// nothing.
TEST(Callers, CreationsOfOneNumberAtOnce)
{
    constexpr int ROUNDS = 4, COUNT = 10;
    for (int round = 0; round < ROUNDS; ++round) {
        install in;
        std::vector<run_result> runs = all_at_once(COUNT, [&](int i) {
            return in.run({"1", "init"}, "v" + std::to_string(i) + " 1 0 5 4 0 0 0 0 0 0 n\n");
        });
        int created = 0;
        std::string winner;
        for (int i = 0; i < COUNT; ++i) {
            const std::string &out = runs[size_t(i)].out;
            bool refused = out.size() >= EXISTS.size() &&
                           out.compare(out.size() - EXISTS.size(), EXISTS.size(), EXISTS) == 0;
            if (refused) {
                EXPECT_EQ(out.find(SUMMARY_START), std::string::npos) << out;
            } else {
                ++created;
                winner = "v" + std::to_string(i);
                EXPECT_NE(out.find(SUMMARY_START + "1\nNom du volet                 : " + winner),
                          std::string::npos)
                    << out;
            }
        }
        EXPECT_EQ(created, 1) << "round " << round;
        EXPECT_EQ(in.read(config_of(1)), winner + " 4 1 0 0 0 0 0 0 0") << "round " << round;
        EXPECT_EQ(in.read(counter_of(1)), "5");
        EXPECT_EQ(names_in(in.dir), (std::set<std::string>{config_of(1), counter_of(1)}));
    }
}

// A creation that waits for its last answer while another creates the same
// number: the one that comes to write second writes nothing.
TEST(Callers, CreationFinishedMeanwhileIsKept)
{
    for (const char *type : {"0", "1"}) {
        install in;
        session late(in.prog, {"1", "init"}, {}, in.root);
        late.send(std::string("tard ") + type + " 0 " + (type[0] == '1' ? "5 4 " : "") +
                  "0 0 0 0 0\n");
        ASSERT_TRUE(late.wait_for("Descente des volets. Nbre de minutes apres 00:00")) << late.out;
        run_result first = in.run({"1", "init"}, "premier 1 0 7 6 0 0 0 0 0 0 n\n");
        EXPECT_NE(first.out.find(SUMMARY_START), std::string::npos) << first.out;
        late.send("0\no\no\n");
        EXPECT_EQ(late.finish(), 0);
        const std::string tail = "00:00                     : " + EXISTS;
        EXPECT_TRUE(late.out.size() > tail.size() &&
                    late.out.compare(late.out.size() - tail.size(), tail.size(), tail) == 0)
            << type << "\n"
            << late.out;
        EXPECT_EQ(in.read(config_of(1)), "premier 6 1 0 0 0 0 0 0 0") << type;
        EXPECT_EQ(in.read(counter_of(1)), "7") << type;
        EXPECT_EQ(names_in(in.dir), (std::set<std::string>{config_of(1), counter_of(1)}));
    }
}

// The address printed during a creation, then taken by a shutter written
// before this creation's own files: it is drawn again, said again, and the
// new one is written. Compared on the 24 bits sent; wired shutters have none.
TEST(Callers, AddressTakenMeanwhileIsDrawnAgain)
{
    const struct {
        const char *what;
        int type;
        int64_t offset; // from the printed address
        bool redrawn;
    } cases[] = {
        {"radio shutter with that address", TYPE_SOMFY, 0, true},
        {"somfy + stop, same 24 bits", TYPE_SOMFY_STOP, 16777216, true},
        {"wired shutter whose raising pin is that number", TYPE_BUBENDORFF, 0, false},
        {"radio shutter with the next address", TYPE_SOMFY, 1, false},
    };
    for (const auto &c : cases) {
        install in;
        session s(in.prog, {"1", "init"}, {}, in.root);
        s.send("v\n0\n0\n");
        ASSERT_TRUE(s.wait_for(DRAWN_ADDRESS)) << s.out;
        ASSERT_TRUE(s.wait_for(" \n", 10000, s.out.find(DRAWN_ADDRESS))) << s.out;
        int64_t printed = last_value(s.out, DRAWN_ADDRESS);
        int64_t other = (printed + c.offset) & 0x7FFFFFFF;
        in.shutter(2, settings(int32_t(other), c.type), "9");
        s.send("0 0 0 0 0 0\nn\n");
        EXPECT_EQ(s.finish(), 0);
        volet_settings written;
        ASSERT_TRUE(parse_settings(in.read(config_of(1)), written)) << c.what << "\n" << s.out;
        EXPECT_EQ(written.adresse, last_value(s.out, DRAWN_ADDRESS)) << c.what << "\n" << s.out;
        EXPECT_EQ(written.adresse, last_value(s.out, "Adresse pour le volet        : ")) << c.what;
        char taken[128];
        std::snprintf(taken, sizeof taken, ADDRESS_TAKEN.c_str(), int(printed));
        if (c.redrawn) {
            EXPECT_NE(uint32_t(written.adresse) & 0xFFFFFF, uint32_t(other) & 0xFFFFFF) << c.what;
            EXPECT_NE(s.out.find(taken + DRAWN_ADDRESS + std::to_string(written.adresse) + " \n"),
                      std::string::npos)
                << c.what << "\n"
                << s.out;
        } else {
            EXPECT_EQ(written.adresse, printed) << c.what;
            EXPECT_EQ(s.out.find(taken), std::string::npos) << c.what;
        }
    }
}

// A deletion started while commands run on the same shutter: when all have
// ended, both files are gone; no counter advance brings one back.
TEST(Callers, DeletionBesideCommands)
{
    constexpr int ROUNDS = 30;
    const struct {
        const char *what;
        int type;
        std::vector<const char *> actions;
    } cases[] = {
        {"somfy", TYPE_SOMFY, {"up", "down", "stop"}},
        {"somfy + stop", TYPE_SOMFY_STOP, {"up", "down"}},
    };
    for (const auto &c : cases) {
        install in;
        int half = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            in.shutter(1, settings(291, c.type), "100");
            std::vector<std::future<run_result>> commands;
            for (const char *a : c.actions) {
                auto command = [&in, a] { return in.run({"1", a}); };
                commands.push_back(std::async(std::launch::async, command));
            }
            run_result del = in.run({"1", "del"}, "o n\n");
            for (auto &f : commands)
                EXPECT_EQ(f.get().status, 0);
            EXPECT_NE(del.out.find("\nDestruction du fichier " + in.dir + counter_of(1) + "\n"),
                      std::string::npos)
                << del.out;
            EXPECT_NE(del.out.find("\nDestruction du fichier " + in.dir + config_of(1) + "\n"),
                      std::string::npos)
                << del.out;
            std::set<std::string> left = names_in(in.dir);
            if (!left.empty())
                ++half;
            EXPECT_TRUE(left.empty())
                << c.what << ", round " << round << ": " << ::testing::PrintToString(left);
            for (const std::string &name : left)
                fs::remove(in.dir + name);
        }
        EXPECT_EQ(half, 0) << c.what << ": rounds that left a file";
    }
}

// Holds the directory lock as any ombrix command does, so that a command
// can be caught while it waits for its turn.
struct held_lock {
    int fd;
    explicit held_lock(const std::string &dir)
        : fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
    }
    void release()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    ~held_lock() { release(); }
};

struct command_seen {
    int command, code;
};

std::vector<command_seen> commands_in(const std::string &trace)
{
    std::vector<command_seen> out;
    std::vector<rts_trace::frame_seen> frames =
        rts_trace::decode(rts_trace::runs_of(rts_trace::parse_vcd(read_file_text(trace)), 29));
    for (size_t i = 0; i + 2 < frames.size(); i += 3)
        out.push_back({frames[i].command(), frames[i].rolling_code()});
    EXPECT_EQ(frames.size() % 3, 0u);
    return out;
}

bool operator==(const command_seen &a, const command_seen &b)
{
    return a.command == b.command && a.code == b.code;
}

void PrintTo(const command_seen &c, std::ostream *os) { *os << c.command << "/" << c.code; }

// A Somfy + stop command whose reader or terminal goes away still sends its
// command and both stops, and advances the counter three times.
TEST(Callers, CommandOutlivesItsCaller)
{
    const std::string arrow = "------------------------> Monter volet : 3\n";
    enum how { PIPE_CLOSED_AT_START, PIPE_CLOSED_WHILE_WAITING, HANGUP_WHILE_WAITING };
    const struct {
        const char *what;
        how h;
    } cases[] = {
        {"nobody reads its output", PIPE_CLOSED_AT_START},
        {"the reader goes away before the stops", PIPE_CLOSED_WHILE_WAITING},
        {"the terminal goes away", HANGUP_WHILE_WAITING},
    };
    for (const auto &c : cases) {
        install in;
        in.shutter(3, settings(0x123456, TYPE_SOMFY_STOP), "100");
        const std::string trace = in.root + "/t.vcd";
        held_lock lock(in.dir);
        session s(in.prog, {"3", "up"}, {"OMBRIX_GPIO_TRACE=" + trace}, in.root, "",
                  c.h == PIPE_CLOSED_AT_START);
        if (c.h != PIPE_CLOSED_AT_START) {
            ASSERT_TRUE(s.wait_for(arrow)) << s.out;
            if (c.h == PIPE_CLOSED_WHILE_WAITING)
                s.close_output();
            else
                kill(s.pid, SIGHUP);
        }
        lock.release();
        EXPECT_EQ(s.finish(), 0) << c.what;
        EXPECT_EQ(commands_in(trace), (std::vector<command_seen>{{2, 100}, {1, 101}, {1, 102}}))
            << c.what;
        EXPECT_EQ(in.read(counter_of(3)), "103") << c.what;
    }
}

// A hang-up that comes in the middle of a pulse train: the train goes on to
// its end, edge for edge. The program stops itself at a wait of its second
// frame, takes the hang-up there and is let go on; on the virtual clock the
// pause moves nothing, so the trace is the one of a train left alone.
TEST(Callers, HangUpDuringATrainLeavesItWhole)
{
    install in(OMBRIX_FAULTS_BIN);
    in.shutter(3, settings(0x123456, TYPE_SOMFY), "100");
    const std::string alone = in.root + "/alone.vcd", trace = in.root + "/hung-up.vcd";
    ASSERT_EQ(in.run({"3", "up"}, "", {"OMBRIX_GPIO_TRACE=" + alone}).status, 0);
    in.write(counter_of(3), "100");

    // The first frame has 121 waits, a repeat 129.
    session s(in.prog, {"3", "up"},
              {"OMBRIX_GPIO_TRACE=" + trace, "OMBRIX_FAULT=gpio-delay:200:stop"}, in.root);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, id_t(s.pid), &info, WSTOPPED | WEXITED | WNOWAIT), 0);
    ASSERT_EQ(info.si_code, CLD_STOPPED) << s.out;
    ASSERT_EQ(kill(s.pid, SIGHUP), 0);
    ASSERT_EQ(kill(s.pid, SIGCONT), 0);
    EXPECT_EQ(s.finish(), 0) << s.err;
    EXPECT_EQ(in.read(counter_of(3)), "101");
    std::string want = read_file_text(alone), got = read_file_text(trace);
    ASSERT_FALSE(rts_trace::writes_of(rts_trace::parse_vcd(want), 29).empty());
    size_t from = size_t(std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first -
                         want.begin());
    EXPECT_TRUE(got == want) << "from byte " << from << ": " << got.substr(from, 80);
}

// A FIFO, a directory or a link to one where a shutter file should be:
// refused with the reader's messages, and nothing waits on it, neither the
// address check of a creation nor ombrix-auto's reading of the directory.
TEST(Callers, FilesThatAreNotRegularFiles)
{
    const std::string DISP_FIFO_CONFIG = "format du fichier config %D7_config.txt incorrect pour "
                                         "le volet 7 \n";
    const struct {
        const char *what;
        void (*make)(const install &);
        std::string message; // %D: the directory
    } cases[] = {
        {"fifo as settings",
         [](const install &in) {
             mkfifo((in.dir + "7_config.txt").c_str(), 0644);
             in.write("7_RLC", "3");
         },
         DISP_FIFO_CONFIG},
        {"fifo as counter",
         [](const install &in) {
             in.write("7_config.txt", settings(291, TYPE_SOMFY));
             mkfifo((in.dir + "7_RLC").c_str(), 0644);
         },
         "format du fichier %D7_RLC incorrect pour le volet 7 \n"},
        {"link to a fifo as settings",
         [](const install &in) {
             mkfifo((in.root + "/fifo").c_str(), 0644);
             fs::create_symlink(in.root + "/fifo", in.dir + "7_config.txt");
             in.write("7_RLC", "3");
         },
         DISP_FIFO_CONFIG},
        {"directory as counter",
         [](const install &in) {
             in.write("7_config.txt", settings(291, TYPE_SOMFY));
             fs::create_directory(in.dir + "7_RLC");
         },
         "format du fichier %D7_RLC incorrect pour le volet 7 \n"},
    };
    for (const auto &c : cases) {
        install in;
        c.make(in);
        std::string message = c.message;
        message.replace(message.find("%D"), 2, in.dir);

        session disp(in.prog, {"7", "disp"}, {}, in.root);
        EXPECT_EQ(disp.finish(3000), 0) << c.what;
        EXPECT_EQ(disp.out, message) << c.what;

        session init(in.prog, {"1", "init"}, {}, in.root);
        init.send("v 0 0 0 0 0 0 0 0 n\n");
        EXPECT_EQ(init.finish(3000), 0) << c.what;
        EXPECT_EQ(check_volet_existe(1, in.dir), 1) << c.what << "\n" << init.out;

        session plan(
            OMBRIX_AUTO_BIN,
            {"--config", in.dir, "--date", "2026-06-21", "--lat", "48.8566", "--lon", "2.3522"},
            {"TZ=Europe/Paris"}, in.root);
        EXPECT_EQ(plan.finish(3000), 0) << c.what << "\n" << plan.err;
        EXPECT_NE(plan.out.find(message), std::string::npos) << c.what << "\n" << plan.out;
    }
}

// One program file, one configuration directory, however it is called:
// through links to it, or with a PWD that names another directory. The
// right counter advances; the other directory's shutter is left alone.
TEST(Callers, OneProgramOneDirectory)
{
    install in, other;
    in.shutter(1, settings(291, TYPE_SOMFY), "100");
    other.shutter(1, settings(292, TYPE_SOMFY), "500");
    const std::string links = other.root; // beside the other install's config/
    fs::remove(other.prog);
    fs::create_symlink(in.prog, links + "/ombrix");
    fs::create_symlink("ombrix", links + "/again"); // a link to the link, relative
    fs::create_directories(links + "/bin");
    fs::create_symlink("../ombrix", links + "/bin/ombrix");
    const char *path = std::getenv("PATH");
    const struct {
        const char *what;
        std::string prog, argv0, cwd;
        std::vector<std::string> env;
    } cases[] = {
        {"PWD names another directory", in.prog, "./ombrix", in.root, {"PWD=" + links}},
        {"link by its full path", links + "/ombrix", links + "/ombrix", "/", {}},
        {"link by a relative path", links + "/ombrix", "./ombrix", links, {}},
        {"link in a subdirectory", links + "/bin/ombrix", "bin/ombrix", links, {}},
        {"link to a link", links + "/again", links + "/again", "/", {}},
        {"link through PATH",
         links + "/ombrix",
         "ombrix",
         "/",
         {"PATH=" + links + ":" + (path ? path : "/usr/bin:/bin")}},
    };
    for (const auto &c : cases) {
        in.write(counter_of(1), "100");
        other.write(counter_of(1), "500");
        run_result r = run_program(c.prog, {"1", "up"}, "", c.env, c.cwd, c.argv0);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(in.read(counter_of(1)), "101") << c.what << "\n" << r.out;
        EXPECT_EQ(other.read(counter_of(1)), "500") << c.what;
    }

    // A PWD that names the working directory by another path is kept as it
    // is written.
    fs::create_directory_symlink(in.root, links + "/alias");
    run_result r =
        run_program(in.prog, {"9", "disp"}, "", {"PWD=" + links + "/alias"}, in.root, "./ombrix");
    EXPECT_EQ(r.out, "fichier config " + links + "/alias/config/9_config.txt non trouvé\nfichier " +
                         links + "/alias/config/9_RLC non trouvé\n");
}

// A creation that can write its counter file but not its settings file
// (the directory has room for one file more) leaves neither; a counter file
// left alone by an older version, or a lone settings file, is removed by del.
TEST(Callers, HalfShutterIsNeverLeft)
{
    install in;
    {
        tiny_fs tiny(in.dir);
        if (!tiny.mounted)
            GTEST_SKIP() << "disque plein non testé : " << tiny.why;
        std::vector<std::string> fillers;
        for (int i = 0;; ++i) {
            std::string f = in.dir + ".f" + std::to_string(i);
            int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                break;
            close(fd);
            fillers.push_back(f);
        }
        ASSERT_FALSE(fillers.empty());
        fs::remove(fillers.back());
        fillers.pop_back();
        run_result r = in.run({"5", "init"}, "garage 1 0 5 4 0 0 0 0 0 0 o o");
        EXPECT_EQ(check_volet_existe(5, in.dir), 0) << r.out;
        const std::string read_errors = "fichier config " + in.dir + config_of(5) +
                                        " non trouvé\nfichier " + in.dir + counter_of(5) +
                                        " non trouvé\n";
        EXPECT_TRUE(
            r.out.size() > read_errors.size() &&
            r.out.compare(r.out.size() - read_errors.size(), std::string::npos, read_errors) == 0)
            << r.out;
    }

    const struct {
        const char *what;
        std::string file, content, answer;
        bool removed;
    } cases[] = {
        {"lone counter", counter_of(5), "42", "o", true},
        {"lone settings", config_of(5), settings(291, TYPE_SOMFY), "oui", true},
        {"lone counter, not sure", counter_of(5), "42", "n", false},
    };
    for (const auto &c : cases) {
        in.write(c.file, c.content);
        bool counter = c.file == counter_of(5);
        std::string other = counter ? config_of(5) : counter_of(5);
        run_result r = in.run({"5", "del"}, c.answer);
        std::string expect =
            (counter ? "fichier config " : "fichier ") + in.dir + other + " non trouvé\n" + Q_SURE;
        if (c.removed)
            expect += SECOND_STAGE + "\nDestruction du fichier " + in.dir + c.file + "\n";
        EXPECT_EQ(r.out, expect) << c.what;
        EXPECT_EQ(in.exists(c.file), !c.removed) << c.what;
        EXPECT_FALSE(in.exists(other)) << c.what;
        fs::remove(in.dir + c.file);
    }
}

} // namespace
