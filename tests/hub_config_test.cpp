// ombrix-hub's configuration, its secret files and its radio listener: bad
// files run through the program for their exit status and message, the
// parsers called directly, and the listener's end seen from outside.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker.h"
#include "harness.h"
#include "hub/hub.h"
#include "hub/texts.h"
#include "hub_clock.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;
using namespace ombrix::hub;

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// A hub_result's code, its message kept in err for the checks that read it.
int code_of(const hub_result &r, std::string &err)
{
    err = r.why;
    return r.code;
}

// Where the bytes of a bad file come from: a literal, or a generator for
// the large ones.
struct bad_conf {
    const char *what;
    // Held as a function so that a row stays small and its text is built when the loop reaches it;
    // the dotted key alone makes a text of about 100,000 bytes.
    std::function<std::string()> text;
    const char *message; // a fragment of the French message
};

// Reserves the final size first, so that the 20,000 appends of the comment file do not reallocate;
// n = 0 gives an empty string.
std::string repeat(const std::string &s, size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// The search starts again one byte after the start of a match, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A process still there and not a zombie.
bool alive(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // With the process gone and reaped, /proc has no entry for it, the read fails and the pid
    // counts as dead.
    if (!std::getline(in, stat))
        return false;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ')' is the anchor. The state letter comes two characters later: in "12 (sh) S 1" the
    // parenthesis is at 6 and the S at 8.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The hub with an MQTT broker that is not there (it runs on, reconnecting)
// and a radio listener command.
struct hub_run {
    install inst;
    pid_t pid = -1;
    std::string log;
    std::string clock; // its control socket, on virtual time

    // virtual_time: the hub's clock moves only with advance(); extra: more
    // of hub.toml.
    void start(const std::string &listen, bool virtual_time = false, const std::string &extra = "")
    {
        std::vector<std::string> env;
        if (virtual_time) {
            clock = inst.root + "/clock.sock";
            env.push_back(hub_clock_env(clock));
        }
        log = inst.root + "/hub.log";
        write_file_text(inst.root + "/hub.toml",
                        "config = \"" + inst.dir + "\"\nstate_file = \"" + inst.root +
                            "/state.json\"\n[mqtt]\nnode = \"essai\"\nport = " +
                            std::to_string(free_loopback_port()) + "\n[radio]\nlisten = \"" +
                            listen + "\"\n" + extra);
        pid = spawn_logged({OMBRIX_HUB_BIN, "--conf", inst.root + "/hub.toml"}, log,
                           program_env(env, inst.root), true, inst.root);
    }
    // Virtual time moved on by s seconds, once the hub answers.
    bool advance(double s) { return hub_advance(clock, s) >= 0; }
    std::string output() const { return read_file_text(log); }
    // SIGTERM, then the exit status if it came within limit, else -1 (and
    // the hub killed).
    int stop_within(std::chrono::milliseconds limit)
    {
        kill(pid, SIGTERM);
        int status = 0;
        bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
        return ended ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : -1;
    }
    ~hub_run()
    {
        if (pid > 0)
            stop_process(pid, SIGKILL);
    }
};

} // namespace

// --- The TOML file --------------------------------------------------------

TEST(HubConfigFile, BadFilesStopTheHubWithStatus2AndAFrenchMessage)
{
    install inst;
    // Two limits are at work. The 50,000-level key (about 100 kB) and the comments (20,000 lines
    // of 14 bytes, 280 kB) are refused for their size, while the 40-level rows are tiny and so
    // have to be caught by the nesting check.
    const bad_conf bad[] = {
        // toml++ recurses once per level of a dotted key: its stack would end first.
        {"50,000-level dotted key",
         [] { return "[mqtt]\n" + std::string("a") + repeat(".a", 50000) + " = 1\n"; },
         "trop grand"},
        {"40-level dotted key", [] { return "[mqtt]\na" + repeat(".a", 40) + " = 1\n"; },
         "imbrication"},
        {"deep table header", [] { return "[mqtt]\n[a" + repeat(".b", 40) + "]\n"; },
         "imbrication"},
        {"deep arrays", [] { return "[mqtt]\nx = " + repeat("[", 40) + repeat("]", 40) + "\n"; },
         "imbrication"},
        {"deep inline tables",
         [] { return "[mqtt]\nx = " + repeat("{a = ", 40) + "1" + repeat("}", 40) + "\n"; },
         "imbrication"},
        {"large file of comments", [] { return "[mqtt]\n" + repeat("# commentaire\n", 20000); },
         "trop grand"},
        {"my_position above 100", [] { return "[mqtt]\n[shutter.1]\nmy_position = 101\n"; },
         "my_position doit être un nombre entier de 0 à 100"},
        {"my_position with a fraction", [] { return "[mqtt]\n[shutter.1]\nmy_position = 50.5\n"; },
         "doit être un nombre entier"},
        {"group id with a dash", [] { return "[mqtt]\n[group.rez-de-chaussee]\nshutters = [1]\n"; },
         "nom de groupe invalide"},
        {"group without shutters", [] { return "[mqtt]\n[group.etage]\nname = \"Étage\"\n"; },
         "shutters doit être une liste non vide"},
        {"group member twice", [] { return "[mqtt]\n[group.etage]\nshutters = [1, 2, 1]\n"; },
         "numéros de volet distincts"},
        {"group member not a number", [] { return "[mqtt]\n[group.etage]\nshutters = [\"1\"]\n"; },
         "shutters doit être"},
        {"group with an unknown key",
         [] { return "[mqtt]\n[group.etage]\nshutters = [1]\nvolets = [2]\n"; },
         "group.etage.volets"},
        {"port nan", [] { return "[mqtt]\nport = nan\n"; },
         "« mqtt.port » doit être un nombre entier"},
        {"port with a fraction", [] { return "[mqtt]\nport = 1883.5\n"; },
         "« mqtt.port » doit être un nombre entier"},
        {"port infinite", [] { return "[mqtt]\nport = inf\n"; }, "doit être un nombre entier"},
        {"port zero", [] { return "[mqtt]\nport = 0\n"; }, "port 0 hors de 1 à 65535"},
        {"port of 64 bits", [] { return "[mqtt]\nport = 9223372036854775807\n"; },
         "port 9223372036854775807 hors de 1 à 65535"},
        {"port negative", [] { return "[mqtt]\nport = -1883\n"; }, "port -1883 hors"},
        {"travel nan", [] { return "[mqtt]\n[shutter.1]\ntravel_up_s = nan\n"; },
         "travel_up_s doit être un nombre de secondes entre 0,1 et 600"},
        {"travel infinite", [] { return "[mqtt]\n[shutter.1]\ntravel_down_s = inf\n"; },
         "travel_down_s doit être"},
        {"travel negative", [] { return "[mqtt]\n[shutter.1]\ntravel_down_s = -5\n"; },
         "travel_down_s doit être"},
        {"travel too short", [] { return "[mqtt]\n[shutter.1]\ntravel_up_s = 0.05\n"; },
         "travel_up_s doit être"},
        {"travel too long", [] { return "[mqtt]\n[shutter.1]\ntravel_up_s = 600.5\n"; },
         "travel_up_s doit être"},
        {"travel as text", [] { return "[mqtt]\n[shutter.1]\ntravel_up_s = \"20\"\n"; },
         "« shutter.1.travel_up_s » doit être un nombre"},
        {"shutter twice", [] { return "[mqtt]\n[shutter.1]\n[shutter.01]\n"; },
         "[shutter.01] et [shutter.1] désignent le même volet 1"},
        {"syntax error on line 3", [] { return "[mqtt]\nhost = \"a\"\nport = = 3\n"; },
         "hub.toml, ligne 3"},
        {"unterminated string", [] { return "[mqtt]\nhost = \"a\n"; }, "syntaxe TOML"},
    };
    for (const bad_conf &b : bad) {
        write_file_text(inst.root + "/hub.toml", b.text());
        run_result r = run_program(OMBRIX_HUB_BIN, {"--conf", inst.root + "/hub.toml"});
        // EXPECT rather than ASSERT, so a row that fails is named by its "what" and the rows after
        // it still run.
        EXPECT_EQ(r.status, 2) << b.what << ": " << r.err;
        // A fragment is looked for, not the whole message, so the rest of the wording may change
        // without touching the table.
        EXPECT_NE(r.err.find(b.message), std::string::npos) << b.what << ": " << r.err;
    }
}

TEST(HubConfigFile, FilesThatAreNotReadableTextAreRefusedInFrench)
{
    install inst;
    std::string fifo = inst.root + "/fifo.toml", dir = inst.root + "/dir.toml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::pair<std::string, const char *> cases[] = {
        {inst.root + "/absent.toml", "absent.toml absent : écrivez-le, au moins [mqtt] host"},
        {fifo, "n'est pas un fichier ordinaire"}, // and not a start blocked on its writer
        {dir, "n'est pas un fichier ordinaire"},
    };
    for (const auto &[path, message] : cases) {
        run_result r = run_program(OMBRIX_HUB_BIN, {"--conf", path});
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_NE(r.err.find(message), std::string::npos) << path << ": " << r.err;
    }
}

TEST(HubConfigFile, EdgesOfRangesAndDotsOutsideKeysAreTaken)
{
    install inst;
    // Dots and brackets in strings, comments and values do not nest.
    write_file_text(
        inst.root + "/h.toml",
        "[mqtt] # a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u [[[[[[[[[[[[[[[[[[\n"
        "node = \"n\"\nport = 65535\nhost = \"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r\"\n"
        "[radio]\nlisten = \"\"\"rtl_433 -F json \\\n"
        " [[[[[[[[[[[[[[[[[[ {{{{{{{{{{{{{{{{{{ a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q\"\"\"\n"
        "[shutter.1]\ntravel_up_s = 0.1\ntravel_down_s = 600\n"
        "[shutter.\"2\"]\ntravel_up_s = 12\ntravel_down_s = 11.5\n"
        "remotes = [1, '0x2', \"3\"]\n");
    hub_config c;
    std::string err;
    ASSERT_EQ(code_of(load_hub_config(inst.root + "/h.toml", c), err), 0) << err;
    EXPECT_EQ(c.port, 65535);
    EXPECT_EQ(c.host, "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r");
    EXPECT_EQ(c.shutters[1].travel_up_s, 0.1);
    EXPECT_EQ(c.shutters[1].travel_down_s, 600);
    EXPECT_EQ(c.shutters[2].remotes, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_NE(c.radio_listen.find("{{{{"), std::string::npos);
}

// [shutter.N] repeat: 0 to 3, whole; taken values read back, refused ones
// stop the hub with status 2 and the French message.
TEST(HubConfigFile, RepeatIsAWholeNumberFrom0To3)
{
    install inst;
    struct row {
        const char *value; // nullptr: no key
        int want;          // -1 refused
        const char *message;
    };
    const char *range = "[shutter.1] repeat doit être un nombre entier de 0 à 3";
    const char *type = "« shutter.1.repeat » doit être un nombre entier";
    const row rows[] = {
        {nullptr, 0, ""},
        {"0", 0, ""},
        {"1", 1, ""},
        {"3", 3, ""},
        {"4", -1, range},
        {"-1", -1, range},
        {"9223372036854775807", -1, range},
        {"2.0", -1, type},
        {"nan", -1, type},
        {"\"2\"", -1, type},
        {"true", -1, type},
        {"[2]", -1, type},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value != nullptr ? r.value : "absent");
        write_file_text(inst.root + "/hub.toml",
                        "[mqtt]\nnode = \"n\"\n[shutter.1]\ntravel_up_s = 10\n" +
                            (r.value != nullptr ? "repeat = " + std::string(r.value) + "\n" : ""));
        hub_config c;
        std::string err;
        int rc = code_of(load_hub_config(inst.root + "/hub.toml", c), err);
        if (r.want >= 0) {
            ASSERT_EQ(rc, 0) << err;
            EXPECT_EQ(c.shutters[1].repeat, r.want);
            continue;
        }
        EXPECT_EQ(rc, 2);
        run_result run = run_program(OMBRIX_HUB_BIN, {"--conf", inst.root + "/hub.toml"});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
    }
}

// --- Secret files ---------------------------------------------------------

TEST(HubSecretFile, ModesThatLetOthersReadOrWriteAreRefusedWithTheChmodToRun)
{
    install inst;
    std::string path = inst.root + "/secret", out, err;
    write_file_text(path, "mot-de-passe\n");
    for (mode_t m : {0644, 0640, 0604, 0620, 0602, 0660, 0606, 0622}) {
        chmod(path.c_str(), m);
        err.clear();
        EXPECT_EQ(code_of(read_secret_file(path, out), err), 2) << std::oct << m;
        EXPECT_NE(err.find("par le groupe ou par tous : refusé (chmod 600 " + path + ")"),
                  std::string::npos)
            << std::oct << m << ": " << err;
        EXPECT_EQ(err.find("mot-de-passe"), std::string::npos);
    }
    for (mode_t m : {0600, 0400}) {
        chmod(path.c_str(), m);
        err.clear();
        ASSERT_EQ(code_of(read_secret_file(path, out), err), 0) << std::oct << m << ": " << err;
        EXPECT_EQ(out, "mot-de-passe");
    }
}

TEST(HubSecretFile, KindsSizesAndLinksAreJudgedOnTheFileRead)
{
    install inst;
    std::string good = inst.root + "/good", open = inst.root + "/open", out, err;
    write_file_text(good, "mot-de-passe\n");
    chmod(good.c_str(), 0600);
    write_file_text(open, "mot-de-passe\n");
    chmod(open.c_str(), 0644);
    ASSERT_EQ(symlink(good.c_str(), (inst.root + "/to-good").c_str()), 0);
    ASSERT_EQ(symlink(open.c_str(), (inst.root + "/to-open").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (inst.root + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((inst.root + "/fifo").c_str(), 0600), 0);
    write_file_text(inst.root + "/big", std::string(5000, 'x'));
    chmod((inst.root + "/big").c_str(), 0600);

    // A link to an owner-only file is how secret stores hand them out.
    ASSERT_EQ(code_of(read_secret_file(inst.root + "/to-good", out), err), 0) << err;
    EXPECT_EQ(out, "mot-de-passe");
    const std::pair<const char *, const char *> bad[] = {
        {"/to-open", "lisible par le groupe ou par tous"},
        {"/dangling", "illisible : fichier ou répertoire absent"},
        {"/absent", "illisible : fichier ou répertoire absent"},
        {"/fifo", "ce n'est pas un fichier ordinaire"},
        {"/big", "trop grand"},
    };
    for (const auto &[name, message] : bad) {
        err.clear();
        EXPECT_EQ(code_of(read_secret_file(inst.root + name, out), err), 2) << name;
        EXPECT_NE(err.find(message), std::string::npos) << name << ": " << err;
    }
}

TEST(HubSecretFile, AFileOfAnotherUserIsRefusedWithTheChownToRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "donner un fichier à un autre utilisateur demande d'être root";
    install inst;
    std::string path = inst.root + "/secret", out, err;
    write_file_text(path, "mot-de-passe\n");
    chmod(path.c_str(), 0600);
    ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
    EXPECT_EQ(code_of(read_secret_file(path, out), err), 2);
    EXPECT_NE(err.find("appartient à l'utilisateur 4242"), std::string::npos) << err;
    EXPECT_NE(err.find("chown root " + path), std::string::npos) << err;
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    err.clear();
    EXPECT_EQ(code_of(read_secret_file(path, out), err), 0) << err;
}

TEST(HubSecretFile, AShortTokenIsRefused)
{
    install inst;
    std::string token = inst.root + "/token";
    auto load = [&](const std::string &value, std::string &err) {
        write_file_text(token, value);
        chmod(token.c_str(), 0600);
        write_file_text(inst.root + "/h.toml", "[http]\ntoken_file = \"" + token + "\"\n");
        hub_config c;
        return code_of(load_hub_config(inst.root + "/h.toml", c), err);
    };
    const std::pair<const char *, const char *> cases[] = {
        {"court\n", "jeton de 5 caractères trop court : il faut au moins 16 caractères"},
        {"quinze-car-xxxx\n", "jeton de 15 caractères trop court"},
        {"\n", "ne contient pas de jeton"},
        {"seize caracteres\n", "sans espace"},
        {"éééééééééééééééé\n", "caractères imprimables"},
        {"seize-caracteres\n", nullptr},
        {"seize-caracteres", nullptr},
    };
    for (const auto &[value, message] : cases) {
        std::string err;
        EXPECT_EQ(load(value, err), message == nullptr ? 0 : 2) << value << ": " << err;
        if (message != nullptr) {
            EXPECT_NE(err.find(message), std::string::npos) << err;
            if (std::string(value).size() > 1) {
                EXPECT_EQ(err.find(value), std::string::npos) << "the token is never shown";
            }
        }
    }
}

// --- The radio listener ---------------------------------------------------

TEST(HubRadio, AListenerIgnoringSigtermIsKilledAfterItsGrace)
{
    hub_run hub;
    std::string pids = hub.inst.root + "/pids";
    // A signal ignored by the shell stays ignored in the programs it starts, so the sleep resists
    // SIGTERM as well. "$$ $!" writes the pids of the shell and of the sleep, and wait keeps the
    // shell there.
    hub.start("trap '' TERM; sleep 100 & echo $$ $! > " + pids + "; wait");
    // The one space between the two pids shows that the line has been written.
    ASSERT_TRUE(wait_until([&] { return count_of(read_file_text(pids), " ") == 1; }))
        << hub.output();
    pid_t sh = 0, sleeper = 0;
    {
        std::ifstream in(pids);
        in >> sh >> sleeper;
    }
    // Both must be seen alive first, or finding them dead later would prove nothing.
    ASSERT_TRUE(alive(sh) && alive(sleeper));
    // Two seconds of grace, then SIGKILL: well within this bound, never without.
    EXPECT_EQ(hub.stop_within(15s), 0) << hub.output();
    // The sleep is checked too: killing the shell alone would leave it running without a parent.
    EXPECT_TRUE(wait_until([&] { return !alive(sh) && !alive(sleeper); }, 2s));
    EXPECT_NE(hub.output().find("écoute radio : la commande ignore SIGTERM"), std::string::npos)
        << hub.output();
}

TEST(HubRadio, AListenerWithoutItsDongleIsToldOnceAndItsRecoveryShown)
{
    hub_run hub;
    std::string runs = hub.inst.root + "/runs", script = hub.inst.root + "/rtl_433",
                plugged = hub.inst.root + "/plugged";
    // What rtl_433 does without a receiver plugged in, until there is one.
    write_file_text(script, "#!/bin/sh\necho run $$ >> " + runs + "\n[ -e " + plugged +
                                " ] && exec sleep 100\necho 'rtl_433 version 23.11' >&2\n"
                                "echo 'Found 0 device(s)' >&2\n"
                                "echo 'No supported devices found.' >&2\necho failed >> " +
                                runs + "\nexit 1\n");
    chmod(script.c_str(), 0700);
    // On virtual time: a run lasts only as long as the test moves the clock,
    // which it moves only between runs, by their back-off.
    int web = free_loopback_port();
    hub.start(script + " -F json", true,
              "[http]\nlisten = \"127.0.0.1:" + std::to_string(web) + "\"\n");
    auto runs_text = [&] { return read_file_text(runs); };
    auto next_run = [&](size_t k, double backoff) {
        // Run k over and reaped by the hub, its end instant taken.
        size_t at = 0;
        for (size_t i = 0; i < k; ++i)
            at = runs_text().find("run ", i == 0 ? 0 : at + 1);
        pid_t pid = at == std::string::npos ? 0 : std::atoi(runs_text().c_str() + at + 4);
        if (pid <= 0 || !wait_until(
                            [&] {
                                return count_of(runs_text(), "failed") >= k && kill(pid, 0) != 0 &&
                                       errno == ESRCH;
                            },
                            10s))
            return false;
        // The back-off, again only when the run that follows has not come
        // in a long while.
        for (int tries = 0; tries < 5; ++tries)
            if (!hub.advance(backoff) ||
                wait_until([&] { return count_of(runs_text(), "run ") > k; }, 2s))
                return count_of(runs_text(), "run ") > k;
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return count_of(runs_text(), "run ") >= 1; }, 10s))
        << hub.output();
    ASSERT_TRUE(next_run(1, 1)) << runs_text() << hub.output();
    ASSERT_TRUE(wait_until([&] { return count_of(runs_text(), "failed") >= 2; }, 10s))
        << hub.output();
    // What the page says of the radio, in one line.
    auto radio = [&] { return json::parse(loopback_get(web, "/api/radio"), nullptr, false); };
    json j = radio();
    EXPECT_EQ(j["ecoute"], false) << j;
    EXPECT_EQ(j["raison"], HUB_RADIO_NO_DONGLE) << j;
    write_file_text(plugged, "");
    // The journal writes its lines on a thread of its own: the cause follows.
    EXPECT_TRUE(wait_until([&] { return count_of(hub.output(), "aucune clé radio") > 0; }));
    std::string log = hub.output();
    EXPECT_EQ(count_of(log, "aucune clé radio"), 1u) << log;
    EXPECT_EQ(count_of(log, "écoute radio"), 2u) << log; // its start, then the cause
    EXPECT_EQ(log.find("No supported devices"), std::string::npos) << log;
    EXPECT_EQ(log.find("Found 0"), std::string::npos) << log;
    ASSERT_TRUE(next_run(2, 2)) << runs_text() << hub.output();
    // The run that lasts is told when it has lasted.
    ASSERT_TRUE(wait_until(
        [&] {
            return count_of(hub.output(), "tourne de nouveau : " + script) == 1 ||
                   (hub.advance(1) && false);
        },
        10s))
        << hub.output();
    EXPECT_EQ(count_of(hub.output(), "aucune clé radio"), 1u) << hub.output();
    EXPECT_EQ(count_of(runs_text(), "run "), 3u) << "the run that lasted was the third";
    EXPECT_EQ(radio()["ecoute"], true) << radio();
    EXPECT_EQ(hub.stop_within(15s), 0) << hub.output();
}

TEST(HubRadio, BackoffReachesMinutesOnlyForCommandsThatFailAtOnce)
{
    // Each variable is fed back as the previous wait: at_once for a command that dies after 0.2 s,
    // early for one that holds 30 s.
    int at_once = 0, early = 0;
    std::vector<int> seen;
    // Doubling from 1 gives 512 at the tenth turn and would pass 600 at the eleventh, so twelve
    // turns are enough to see the ceiling hold.
    for (int i = 0; i < 12; ++i) {
        at_once = radio_next_backoff_s(at_once, 0.2);
        early = radio_next_backoff_s(early, 30);
        seen.push_back(at_once);
    }
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen[1], 2);
    EXPECT_EQ(at_once, 600) << "ten minutes between tries of a receiver that is not there";
    EXPECT_EQ(early, 60);
    EXPECT_EQ(radio_next_backoff_s(600, 3600), 1) << "a run that lasted starts again at once";
}
