// ombrix-hub against a real broker: each test starts its own mosquitto on a
// free loopback port with a password file, runs the hub on a throwaway
// config/ with simulated pins, and talks to it with mosquitto_pub and
// mosquitto_sub. Pin traces and counter files show what went out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker.h"
#include "child.h"
#include "harness.h"
#include "hub/hub.h"
#include "hub/mqtt/link.h"
#include "hub_clock.h"
#include "plan/plan.h"
#include "records/records.h"
#include "rtl_samples.h"
#include "rts/rts.h"
#include "rts_trace.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;
using namespace ombrix::hub;
using namespace ombrix::plan;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// A hub_result's code, its message kept in err for the checks that read it.
int code_of(const hub_result &r, std::string &err)
{
    err = r.why;
    return r.code;
}

const char *USER = "hub";
// Unusual enough not to turn up by chance: the tests search the hub's log and messages for this
// text to show that it is not printed.
const char *PASS = "s3cr3t-mot-de-passe";

// The port is chosen once and kept, so a broker stopped through proc and started again is found by
// a hub whose configuration names that port. The password file is written before the first start,
// since mosquitto is given its path.
struct broker {
    std::string dir;
    int port = 0;
    child proc;

    explicit broker(const std::string &d) : dir(d)
    {
        port = free_loopback_port();
        run_program(find_program("mosquitto_passwd"), {"-b", "-c", dir + "/passwd", USER, PASS});
        chmod((dir + "/passwd").c_str(), 0600);
        start();
    }
    void start()
    {
        proc.log = dir + "/mosquitto.log";
        proc.pid = start_mosquitto(dir, port, dir + "/passwd");
    }
};

// Every message seen on a topic filter, retained ones marked.
struct subscriber {
    // mosquitto_sub writes one line per message to the file at path, and each question rereads the
    // whole file, so no thread or callback is needed.
    child proc;
    std::string path;

    void start(const broker &b, const std::string &filter, const std::string &file)
    {
        path = file;
        // Each line is the retained flag as 1 or 0, the topic and the payload. The payload comes
        // last because it may itself hold a bar.
        proc.start({find_program("mosquitto_sub"), "-h", "127.0.0.1", "-p", std::to_string(b.port),
                    "-u", USER, "-P", PASS, "-t", filter, "-F", "%r|%t|%p"},
                   file);
    }
    struct msg {
        bool retained;
        std::string topic, payload;
    };
    std::vector<msg> messages() const
    {
        std::vector<msg> out;
        std::istringstream in(read_file_text(path));
        std::string line;
        while (std::getline(in, line)) {
            // Only the first two bars divide the line. Without a first bar, a + 1 wraps round to 0
            // and the second search finds nothing either, so the test below catches both cases;
            // such a line can be the tail of a payload with a line break.
            size_t a = line.find('|'), b = line.find('|', a + 1);
            if (a == std::string::npos || b == std::string::npos)
                continue;
            out.push_back(
                {line.substr(0, a) == "1", line.substr(a + 1, b - a - 1), line.substr(b + 1)});
        }
        return out;
    }
    // The last payload on a topic, "" (and false) when none yet.
    bool last(const std::string &topic, std::string &payload) const
    {
        // A later message overwrites an earlier one, as the file is in order of arrival. The
        // payload is written only on a match: a caller that reuses its string must look at the
        // result before the text.
        bool seen = false;
        for (const msg &m : messages())
            if (m.topic == topic) {
                payload = m.payload;
                seen = true;
            }
        return seen;
    }
    // This looks at the last message only. It is met at once when that one already holds the
    // wanted text, so it shows a change only if the text was different before, and a value quickly
    // replaced may be missed.
    bool wait_last(const std::string &topic, const std::string &want,
                   std::chrono::milliseconds limit = 5000ms) const
    {
        return wait_until(
            [&] {
                std::string p;
                return last(topic, p) && p == want;
            },
            limit);
    }
};

struct hub_fixture : ::testing::Test {
    install inst;
    std::unique_ptr<broker> mq;
    child hub;
    subscriber sub;
    std::string node = "maison";
    // Goes at the very end of the configuration, after the keys of [mqtt], so it has to open with
    // a section header of its own.
    std::string extra_conf;

    void SetUp() override
    {
        mq = std::make_unique<broker>(inst.root);
        write_file_text(inst.root + "/mqtt.pass", std::string(PASS) + "\n");
        chmod((inst.root + "/mqtt.pass").c_str(), 0600);
    }
    std::string conf_text(const std::string &n, const std::string &dir) const
    {
        return "config = \"" + dir + "\"\nstate_file = \"" + inst.root + "/state-" + n +
               ".json\"\n[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(mq->port) +
               "\nnode = \"" + n + "\"\nusername = \"" + USER + "\"\npassword_file = \"" +
               inst.root + "/mqtt.pass\"\n" + extra_conf;
    }
    // On virtual time, stepped by advance(), unless env asks for the real clock.
    // program: the hub, or its build with the power-cut hook armed.
    void start_hub(const std::vector<std::string> &env = {}, const char *program = OMBRIX_HUB_BIN)
    {
        write_file_text(inst.root + "/hub.toml", conf_text(node, inst.dir));
        std::vector<std::string> e = {"OMBRIX_GPIO_TRACE=" + inst.root + "/hub-%p.vcd",
                                      hub_clock_env(clock_socket())};
        e.insert(e.end(), env.begin(), env.end());
        hub.start({program, "--conf", inst.root + "/hub.toml"}, inst.root + "/hub.log", e);
        ASSERT_TRUE(wait_until([&] {
            return hub.output().find("connecté au courtier") != std::string::npos;
        })) << hub.output();
    }
    void subscribe(const std::string &filter = "#")
    {
        sub.start(*mq, filter, inst.root + "/sub-" + std::to_string(sub_count++) + ".txt");
        std::this_thread::sleep_for(300ms);
    }
    void publish(const std::string &topic, const std::string &payload, bool retain = false)
    {
        std::vector<std::string> a = {"-h", "127.0.0.1", "-p", std::to_string(mq->port),
                                      "-u", USER,        "-P", PASS,
                                      "-t", topic,       "-m", payload,
                                      "-q", "1"};
        if (retain)
            a.push_back("-r");
        run_result r = run_program(find_program("mosquitto_pub"), a);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Stops the hub (exit status checked) and reads back its pin trace.
    rts_trace::vcd stop_hub()
    {
        pid_t pid = hub.pid;
        EXPECT_EQ(hub.stop(), 0) << hub.output();
        return rts_trace::parse_vcd(
            read_file_text(inst.root + "/hub-" + std::to_string(pid) + ".vcd"));
    }
    std::string t(int n, const char *leaf) const
    {
        return "ombrix/" + node + "/" + std::to_string(n) + "/" + leaf;
    }
    int counter(int n) const { return std::stoi(inst.read(std::to_string(n) + "_RLC")); }
    std::string clock_socket() const { return inst.root + "/clock.sock"; }
    // The hub's instant once every timer due within s seconds has run.
    int64_t advance(double s) const { return hub_advance(clock_socket(), s); }
    int sub_count = 0;
};

// Decoded frames of a virtual-clock trace: (command, rolling code, address).
std::vector<std::tuple<int, int, int>> frames_of(const rts_trace::vcd &v)
{
    std::vector<std::tuple<int, int, int>> out;
    for (const auto &f : rts_trace::decode(rts_trace::runs_of(v, 29)))
        if (f.wakeup) // one per command; the repeats carry the same
            out.emplace_back(f.command(), f.rolling_code(), f.address());
    return out;
}

// Starts of each command's first frame. A train starts with its wake-up pulse, then a long low. On
// the real clock a level is never shorter than asked but a busy machine (or a stop, as in the
// stop-signal test) can make any one longer: there both have floors only, and an in-frame pulse
// made long is told apart by the short low after it.
std::vector<int64_t> train_starts(const rts_trace::vcd &v, bool real_clock = false)
{
    std::vector<int64_t> out;
    auto runs = rts_trace::runs_of(v, 29);
    for (size_t i = 0; i < runs.size(); ++i) {
        const rts_trace::run &r = runs[i];
        bool wake = r.level == 1 && r.ns > 9000 * rts_trace::US;
        if (!real_clock)
            wake = wake && r.ns < 10000 * rts_trace::US;
        else
            wake = wake && i + 1 < runs.size() && runs[i + 1].ns > 80000 * rts_trace::US;
        if (wake)
            out.push_back(r.start_ns);
    }
    return out;
}

// The second address has leading zeros, to show that identifiers are padded to six hexadecimal
// digits: 0007d0.
constexpr int ADDR1 = 0x123456, ADDR2 = 0x0007d0;

// One command's three frames.
constexpr int64_t TRAIN_NS = rts_train_us(0) * 1000;

// Somfy 1 with travel times, Somfy + stop 2, Bubendorff 3 (raise pin 4,
// lower pin 5).
void three_shutters(const install &inst)
{
    // Counters that start at 100 and 200 tell in a trace or a failure message whose frame it is.
    // For shutter 3 the same two places hold pins, not an address and a counter.
    inst.shutter(1, settings(ADDR1, TYPE_SOMFY), "100");
    inst.shutter(2, settings(ADDR2, TYPE_SOMFY_STOP), "200");
    inst.shutter(3, settings(4, TYPE_BUBENDORFF), "5");
}

} // namespace

// --- Configuration --------------------------------------------------------

TEST(HubConfig, KeysDefaultsAndErrors)
{
    install inst;
    auto load = [&](const std::string &text, hub_config &c, std::string &err) {
        write_file_text(inst.root + "/h.toml", text);
        return code_of(load_hub_config(inst.root + "/h.toml", c), err);
    };
    hub_config c;
    std::string err;
    ASSERT_EQ(load("[mqtt]\nnode = \"n1\"\n[shutter.3]\ntravel_up_s = 20\ntravel_down_s = 18.5\n"
                   "remotes = [\"5649426\", 0x10, \"0xABCDEF\"]\n[radio]\nlisten = \"rtl_433\"\n",
                   c, err),
              0)
        << err;
    EXPECT_TRUE(c.mqtt);
    EXPECT_FALSE(c.http);
    EXPECT_EQ(c.host, "127.0.0.1");
    EXPECT_EQ(c.port, 1883);
    EXPECT_EQ(c.discovery_prefix, "homeassistant");
    EXPECT_EQ(c.radio_listen, "rtl_433");
    ASSERT_EQ(c.shutters.count(3), 1u);
    EXPECT_EQ(c.shutters[3].travel_up_s, 20);
    EXPECT_EQ(c.shutters[3].travel_down_s, 18.5);
    EXPECT_EQ(c.shutters[3].remotes, (std::vector<std::string>{"5649426", "16", "11259375"}));
    EXPECT_EQ(c.config_dir.back(), '/');

    ASSERT_EQ(load("[mqtt]\n", c, err), 0) << err; // node from the host name
    EXPECT_FALSE(c.node.empty());
    EXPECT_EQ(c.node.find('.'), std::string::npos);

    const std::pair<const char *, const char *> bad[] = {
        {"", "ni [mqtt] ni [http]"},
        {"[mqtt]\nprot = 1883\n", "clé inconnue « mqtt.prot »"},
        {"[mqtt]\nport = 70000\n", "port 70000"},
        {"[mqtt]\nport = \"1883\"\n", "« mqtt.port » doit être un nombre"},
        {"[mqtt]\nnode = \"ma maison\"\n", "nom de nœud « ma maison » invalide"},
        {"[mqtt]\nnode = \"a/b\"\n", "invalide"},
        {"[mqtt]\ndiscovery_prefix = \"ha/#\"\n", "discovery_prefix"},
        {"[mqtt]\nno_stop = \"none\"\n", "no_stop « none » invalide (\"null\" ou \"STOP\")"},
        {"[mqtt]\nno_stop = false\n", "« mqtt.no_stop » doit être un texte"},
        {"[mqtt]\n[shutter.x]\n", "[shutter.x]"},
        {"[mqtt]\n[shutter.1]\ntravel_up_s = 0\n", "travel_up_s doit être"},
        {"[mqtt]\n[shutter.1]\ntravel_down_s = 1e9\n", "travel_down_s doit être"},
        {"[mqtt]\n[shutter.1]\nremotes = [\"12ab\"]\n", "identifiant « 12ab »"},
        {"[mqtt]\n[shutter.1]\nremotes = \"1\"\n", "une liste"},
        {"[mqtt\nhost = 1\n", "ligne 1"},
        {"config = 3\n[mqtt]\n", "« config » doit être un texte"},
    };
    for (const auto &[text, want] : bad) {
        err.clear();
        EXPECT_EQ(load(text, c, err), 2) << text;
        EXPECT_NE(err.find(want), std::string::npos) << text << " -> " << err;
    }
}

TEST(HubConfig, SecretFileReadableByOthersIsRefused)
{
    install inst;
    std::string path = inst.root + "/secret", out, err;
    write_file_text(path, "mot-de-passe\nsecond line\n");
    for (mode_t m : {0644, 0640, 0604}) {
        chmod(path.c_str(), m);
        err.clear();
        EXPECT_EQ(code_of(read_secret_file(path, out), err), 2) << std::oct << m;
        EXPECT_NE(err.find("refusé"), std::string::npos) << err;
        EXPECT_EQ(err.find("mot-de-passe"), std::string::npos);
    }
    chmod(path.c_str(), 0600);
    ASSERT_EQ(code_of(read_secret_file(path, out), err), 0) << err;
    EXPECT_EQ(out, "mot-de-passe");
    EXPECT_EQ(code_of(read_secret_file(inst.root + "/absent", out), err), 2);
}

TEST_F(hub_fixture, WorldReadablePasswordFileStopsTheHubWithStatus2)
{
    three_shutters(inst);
    chmod((inst.root + "/mqtt.pass").c_str(), 0644);
    write_file_text(inst.root + "/hub.toml", conf_text(node, inst.dir));
    run_result r = run_program(OMBRIX_HUB_BIN, {"--conf", inst.root + "/hub.toml"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("lisible par le groupe ou par tous : refusé"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find(PASS), std::string::npos);
    r = run_program(OMBRIX_HUB_BIN, {"--conf", inst.root + "/absent.toml"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("absent : écrivez-le"), std::string::npos) << r.err;
    r = run_program(OMBRIX_HUB_BIN, {"--bogus"});
    EXPECT_EQ(r.status, 2);
}

// --- rtl_433 lines -----------------------------------------------------------

// A command's payload, read through the hub's table of orders: a group
// takes no MY, and every refusal says what was expected.
TEST(MqttCommands, PayloadsAreTheTablesWords)
{
    const std::string too_long(33, 'A');
    struct row {
        const char *leaf, *payload;
        bool group, ok;
        hub_order order;
        int position;
        const char *why;
    } rows[] = {
        {"set", "OPEN", false, true, ORDER_UP, 0, ""},
        {"set", "CLOSE", true, true, ORDER_DOWN, 0, ""},
        {"set", "STOP", true, true, ORDER_STOP, 0, ""},
        {"set", "MY", false, true, ORDER_MY, 0, ""},
        {"set", "MY", true, false, ORDER_UP, 0, "OPEN, CLOSE ou STOP attendu"},
        {"set", "open", false, false, ORDER_UP, 0, "OPEN, CLOSE, STOP ou MY attendu"},
        {"set", "up", false, false, ORDER_UP, 0, "OPEN, CLOSE, STOP ou MY attendu"},
        {"set", "", false, false, ORDER_UP, 0, "OPEN, CLOSE, STOP ou MY attendu"},
        {"set_position", " 42\n", true, true, ORDER_POSITION, 42, ""},
        {"set_position", "101", false, false, ORDER_POSITION, 0, "position de 0 à 100 attendue"},
        {"set", too_long.c_str(), false, false, ORDER_UP, 0, "trop long"},
    };
    for (const row &r : rows) {
        hub_order order = ORDER_UP;
        int position = -1;
        const char *why = "";
        ASSERT_EQ(mqtt_parse_command(r.leaf, r.payload, order, position, why, r.group), r.ok)
            << r.leaf << " " << r.payload << " " << r.group;
        if (r.ok) {
            EXPECT_EQ(order, r.order) << r.payload;
            EXPECT_EQ(position, r.position) << r.payload;
        } else {
            EXPECT_STREQ(why, r.why) << r.payload;
        }
    }
}

TEST(HubRadio, Rtl433Lines)
{
    // The identifier is the same in each line built here, so every accepted row can be checked
    // against 5649426.
    auto somfy = [](const std::string &rest) {
        return "{\"time\" : \"@0.000000s\", \"model\" : \"Somfy-RTS\", \"id\" : 5649426, " + rest +
               "}";
    };
    // A 0 marks a line that must be refused. Among these are two keys pressed at once, a counter
    // outside 16 bits or absent, an identifier beyond 32 bits or given as text, another model, a
    // line cut short, and a hundred thousand open brackets, which a parser that recurses on depth
    // might not survive.
    const std::pair<std::string, int> rows[] = {
        {somfy("\"control\" : \"Up (2)\", \"counter\" : 42, \"retransmission\" : 0"), RTS_UP},
        {somfy("\"control\" : \"Down (4)\", \"counter\" : 42"), RTS_DOWN},
        {somfy("\"control\" : \"My (1)\", \"counter\" : 42"), RTS_STOP},
        {somfy("\"control\" : \"Prog (8)\", \"counter\" : 42"), RTS_PROG},
        {somfy("\"control\" : \"Up\", \"counter\" : 42"), RTS_UP},
        {somfy("\"command\" : \"Down\", \"counter\" : 42"), RTS_DOWN},
        {somfy("\"control\" : \"My+Up (3)\", \"counter\" : 42"), 0},
        {somfy("\"control\" : \"Up (2)\", \"counter\" : 70000"), 0},
        {somfy("\"control\" : \"Up (2)\", \"counter\" : -1"), 0},
        {somfy("\"control\" : \"Up (2)\""), 0},
        {somfy("\"control\" : 2, \"counter\" : 1"), 0},
        {"{\"model\" : \"Somfy-RTS\", \"id\" : 99999999999, \"control\" : \"Up (2)\", "
         "\"counter\" : 1}",
         0},
        {"{\"model\" : \"Acurite-Tower\", \"id\" : 1, \"control\" : \"Up (2)\", \"counter\" : 1}",
         0},
        {"{\"model\" : \"Somfy-RTS\", \"id\" : \"1\", \"control\" : \"Up (2)\", \"counter\" : 1}",
         0},
        {"not json at all", 0},
        {"[1,2,3]", 0},
        {somfy("\"control\" : \"Up (2)\", \"counter\" : 42").substr(0, 80), 0},
        {std::string(100000, '['), 0},
    };
    for (const auto &[line, want] : rows) {
        rtl_press p;
        bool ok = parse_rtl433_line(line, p);
        EXPECT_EQ(ok, want != 0) << line.substr(0, 120);
        if (ok) {
            EXPECT_EQ(p.command, want) << line;
            EXPECT_EQ(p.id, 5649426u);
            EXPECT_EQ(p.counter, 42);
        }
    }
}

// --- Against the broker ------------------------------------------------------

TEST_F(hub_fixture, AnnouncesEachKindOfShutter)
{
    three_shutters(inst);
    extra_conf = "[shutter.1]\ntravel_up_s = 20\ntravel_down_s = 18\n";
    start_hub();
    subscribe();
    std::string p;
    ASSERT_TRUE(sub.wait_last("ombrix/maison/status", "online"));
    std::map<int, json> d;
    ASSERT_TRUE(wait_until([&] {
        for (int n : {1, 2, 3})
            if (sub.last("homeassistant/cover/maison/volet" + std::to_string(n) + "/config", p))
                d[n] = json::parse(p, nullptr, false);
        return d.size() == 3;
    }));
    for (auto &[n, j] : d) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j["device_class"], "shutter");
        EXPECT_EQ(j["command_topic"], t(n, "set"));
        EXPECT_EQ(j["state_topic"], t(n, "state"));
        EXPECT_EQ(j["position_topic"], t(n, "position")) << "at least at the end stops";
        EXPECT_EQ(j["availability_topic"], "ombrix/maison/status");
        EXPECT_EQ(j["payload_not_available"], "offline");
        EXPECT_EQ(j["device"]["name"], "volet");
        EXPECT_EQ(j["device"]["identifiers"][0], j["unique_id"]);
    }
    EXPECT_EQ(d[1]["unique_id"], "ombrix_maison_1_123456");
    EXPECT_EQ(d[1]["device"]["model"], "Somfy RTS");
    EXPECT_EQ(d[1]["set_position_topic"], t(1, "set_position"));
    EXPECT_EQ(d[1]["position_topic"], t(1, "position"));
    EXPECT_EQ(d[1]["payload_stop"], "STOP");
    EXPECT_EQ(d[2]["unique_id"], "ombrix_maison_2_0007d0");
    EXPECT_EQ(d[2]["device"]["model"], "Somfy RTS + stop");
    EXPECT_FALSE(d[2].contains("set_position_topic")); // no travel times
    EXPECT_EQ(d[3]["device"]["model"], "Bubendorff filaire");
    EXPECT_TRUE(d[3]["payload_stop"].is_null()); // no stop on a wired shutter
    EXPECT_FALSE(d[3].contains("set_position_topic"));
    // Retained: a subscriber that comes after the announce is given them all
    // (the first one may have been there before it, and heard them live).
    subscriber late;
    late.start(*mq, "homeassistant/cover/#", inst.root + "/sub-late.txt");
    auto configs = [&] {
        std::vector<subscriber::msg> out;
        for (const auto &m : late.messages())
            if (m.topic.find("/config") != std::string::npos)
                out.push_back(m);
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return configs().size() >= 3; })) << read_file_text(late.path);
    for (const auto &m : configs()) {
        EXPECT_TRUE(m.retained) << m.topic;
    }

    // SIGTERM: offline, retained, and status 0.
    stop_hub();
    EXPECT_TRUE(sub.wait_last("ombrix/maison/status", "offline"));
}

TEST_F(hub_fixture, EachCommandGoesOutThroughTheCommandsLayer)
{
    three_shutters(inst);
    inst.shutter(4, settings(0x0abcde, TYPE_SOMFY, 1), "300"); // inverse sense
    start_hub();
    subscribe("ombrix/#");
    publish(t(1, "set"), "OPEN");
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "open"));
    publish(t(1, "set"), "STOP"); // within a minute of the move: sent
    // The counter is the thing to wait for: without a position a stopped shutter is told open, so
    // the state topic does not change.
    ASSERT_TRUE(wait_until([&] { return counter(1) == 102; }));
    publish(t(1, "set"), "CLOSE");
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "closed"));
    publish(t(4, "set"), "OPEN");
    ASSERT_TRUE(sub.wait_last(t(4, "state"), "open"));
    publish(t(3, "set"), "OPEN");
    ASSERT_TRUE(sub.wait_last(t(3, "state"), "open"));
    publish(t(3, "set"), "CLOSE");
    ASSERT_TRUE(sub.wait_last(t(3, "state"), "closed"));
    publish(t(3, "set"), "STOP"); // wired: no stop, nothing sent
    ASSERT_TRUE(
        wait_until([&] { return hub.output().find("pas d'arrêt possible") != std::string::npos; }));
    ASSERT_TRUE(wait_until([&] { return counter(1) == 103 && counter(4) == 301; }));
    rts_trace::vcd v = stop_hub();
    ASSERT_TRUE(v.ok);
    using f = std::tuple<int, int, int>;
    EXPECT_EQ(frames_of(v), (std::vector<f>{{RTS_UP, 100, ADDR1},
                                            {RTS_STOP, 101, ADDR1},
                                            {RTS_DOWN, 102, ADDR1},
                                            {RTS_DOWN, 300, 0x0abcde}}));
    // The wired shutter: one 1 s pulse on the raising pin, then one on the
    // lowering pin; its counter file (the lowering pin) untouched.
    auto up = rts_trace::runs_of(v, 4), down = rts_trace::runs_of(v, 5);
    // Lengths of the high runs alone, so a second pulse or one on the wrong pin would show as an
    // extra entry.
    auto highs = [](const std::vector<rts_trace::run> &runs) {
        std::vector<int64_t> out;
        for (const auto &r : runs)
            if (r.level == 1)
                out.push_back(r.ns);
        return out;
    };
    EXPECT_EQ(highs(up), (std::vector<int64_t>{1000000000}));
    EXPECT_EQ(highs(down), (std::vector<int64_t>{1000000000}));
    EXPECT_EQ(inst.read("3_RLC"), "5");
}

TEST_F(hub_fixture, StopAtRestIsNotSent)
{
    three_shutters(inst);
    extra_conf = "[shutter.1]\ntravel_up_s = 1\ntravel_down_s = 1\n";
    start_hub();
    subscribe("ombrix/#");
    publish(t(1, "set"), "OPEN");
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "opening"));
    // The clock stood at TRAIN_NS once the frames were out and advance added 1 s. The travel is
    // counted from the first frame, at 0, so it ended within that second.
    EXPECT_EQ(advance(1), TRAIN_NS + 1000000000); // its end came at 1 s
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "open"));
    ASSERT_TRUE(sub.wait_last(t(1, "position"), "100"));
    publish(t(1, "set"), "STOP");
    // A stop that is not sent leaves nothing on the broker or the pins to wait for, so the log
    // line is the sign.
    ASSERT_TRUE(wait_until([&] { return hub.output().find("arrêt ignoré") != std::string::npos; }));
    EXPECT_EQ(counter(1), 101);
    rts_trace::vcd v = stop_hub();
    EXPECT_EQ(frames_of(v).size(), 1u);
}

TEST_F(hub_fixture, SetPositionStopsAtTheComputedInstant)
{
    three_shutters(inst);
    // The two ways take different times, so a mix-up of up and down would shift the instants
    // below.
    extra_conf = "[shutter.1]\ntravel_up_s = 2\ntravel_down_s = 1\n";
    start_hub();
    subscribe("ombrix/#");
    constexpr int64_t S = 1000000000, L = TRAIN_NS;
    // Closing first gives the model a known position: from unknown, a target would begin with a
    // run to an end.
    publish(t(1, "set"), "CLOSE"); // from unknown, at 0
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "closing"));
    EXPECT_EQ(advance(1), L + S);
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "closed"));
    ASSERT_TRUE(sub.wait_last(t(1, "position"), "0"));
    // Half of the 2 s travel up: the stop's frames leave 1 s after the up's first.
    publish(t(1, "set_position"), "50");
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "opening"));
    // The up starts at L + S and the clock is at 2L + S when its frames are over. The stop leaves
    // at L + 2S and takes L, so it ends exactly at 2L + 2S, where advance(1) arrives as well.
    EXPECT_EQ(advance(1), 2 * L + 2 * S);
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "stopped")) << hub.output();
    ASSERT_TRUE(sub.wait_last(t(1, "position"), "50"));
    EXPECT_EQ(counter(1), 103);
    publish(t(1, "set_position"), "100"); // an end: no stop of its own
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "opening"));
    EXPECT_EQ(advance(1), 3 * L + 3 * S);
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "open")) << hub.output();
    ASSERT_TRUE(sub.wait_last(t(1, "position"), "100"));
    EXPECT_EQ(counter(1), 104);
    rts_trace::vcd v = stop_hub();
    // The up to 100 starts at 2L + 2S, right when the stop's frames are over; its own end needs no
    // fifth train.
    EXPECT_EQ(train_starts(v), (std::vector<int64_t>{0, L + S, L + 2 * S, 2 * L + 2 * S}));
    using f = std::tuple<int, int, int>;
    EXPECT_EQ(frames_of(v), (std::vector<f>{{RTS_DOWN, 100, ADDR1},
                                            {RTS_UP, 101, ADDR1},
                                            {RTS_STOP, 102, ADDR1},
                                            {RTS_UP, 103, ADDR1}}));

    // The position survives a restart.
    start_hub();
    // Needed since sub already holds these payloads from the first run and would answer at once.
    subscriber fresh;
    fresh.start(*mq, "ombrix/#", inst.root + "/fresh.txt");
    EXPECT_TRUE(fresh.wait_last(t(1, "position"), "100"));
    EXPECT_TRUE(fresh.wait_last(t(1, "state"), "open"))
        << read_file_text(fresh.path) << read_file_text(inst.root + "/state-maison.json");
}

TEST_F(hub_fixture, SomfyStopAutomaticStopsDoNotHoldOtherShutters)
{
    three_shutters(inst);
    start_hub();
    subscribe("ombrix/#");
    constexpr int64_t S = 1000000000, L = TRAIN_NS;
    publish(t(2, "set"), "CLOSE");
    ASSERT_TRUE(wait_until([&] { return counter(2) == 201; }));
    publish(t(1, "set"), "OPEN"); // right after the down, not 15 s later
    ASSERT_TRUE(wait_until([&] { return counter(1) == 101; }));
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "open"));
    EXPECT_EQ(counter(2), 201);
    // The clock is at 2L when both trains are out. The first stop leaves at L + 15 s, the second
    // at 2L + 16 s, so 16.5 s reaches past both.
    advance(16.5);
    ASSERT_TRUE(wait_until([&] { return counter(2) == 203; }));
    // Stopped without a position: told open.
    EXPECT_TRUE(sub.wait_last(t(2, "state"), "open"));
    rts_trace::vcd v = stop_hub();
    // Down, shutter 1's up, then the two stops: 15 s after the down ended,
    // 1 s after the first stop ended.
    EXPECT_EQ(train_starts(v), (std::vector<int64_t>{0, L, L + 15 * S, 2 * L + 16 * S}));
    using f = std::tuple<int, int, int>;
    EXPECT_EQ(frames_of(v), (std::vector<f>{{RTS_DOWN, 200, ADDR2},
                                            {RTS_UP, 100, ADDR1},
                                            {RTS_STOP, 201, ADDR2},
                                            {RTS_STOP, 202, ADDR2}}));
}

// What other programs send tells the hub their movements: one datagram per
// train or pulse on the socket it keeps in config/.
TEST_F(hub_fixture, OutsideMovesAreToldByTheirDatagrams)
{
    three_shutters(inst);
    extra_conf = "[shutter.1]\ntravel_up_s = 30\ntravel_down_s = 30\n";
    std::string path = inst.dir + "/.ombrix-hub.sock";
    { // a hub killed outright left its socket behind
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(s);
    }
    chmod(inst.dir.c_str(), 0775);
    start_hub();
    subscribe("ombrix/#");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0664u); // whoever may write config/
    struct row {
        const char *note;
        const char *moving; // the state right after it; "" when it is the final one
        double then_s;      // virtual time let pass after it
        int n;
        const char *state, *position; // nullptr: none
    };
    const row rows[] = {
        {"1 down 100", "closing", 30, 1, "closed", "0"},
        {"1 up 101", "opening", 7.5, 1, "opening", "23"}, // last told at 37 s
        {"1 stop 102", "", 0, 1, "stopped", "25"},        // where it was at 37.5 s
        {"3 up -1", "", 0, 3, "open", nullptr},
        {"3 down -1", "", 0, 3, "closed", nullptr},
        {"2 up 200", "", 0, 2, "open", nullptr},
        {"2 stop 201", "", 0, 2, "open", nullptr}, // its automatic stops: stopped, told open
        {"2 stop 202", "", 0, 2, "open", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        ASSERT_TRUE(send_to_hub(inst.dir, r.note));
        if (*r.moving != '\0') {
            ASSERT_TRUE(sub.wait_last(t(r.n, "state"), r.moving)) << hub.output();
            advance(r.then_s);
        }
        EXPECT_TRUE(sub.wait_last(t(r.n, "state"), r.state)) << hub.output();
        if (r.position != nullptr) { // untimed ones have none
            EXPECT_TRUE(sub.wait_last(t(r.n, "position"), r.position));
        }
    }
    std::string me = " par un autre programme (processus " + std::to_string(getpid()) + ")";
    // The journal writes on a thread of its own: its lines are waited for.
    EXPECT_TRUE(wait_until([&] {
        return hub.output().find("volet 1 : descente" + me) != std::string::npos;
    })) << hub.output();
    EXPECT_TRUE(wait_until(
        [&] { return hub.output().find("volet 3 : montée" + me) != std::string::npos; }));
    // What is not such a datagram, or names no shutter here, moves nothing.
    for (const char *bad :
         {"1 down", "1 sideways 5", "99 up 7", "3 stop -1", "1 prog 103", "1 down 100 extra", ""})
        ASSERT_TRUE(send_to_hub(inst.dir, bad)) << bad;
    ASSERT_TRUE(send_to_hub(inst.dir, std::string(500, '1')));
    if (geteuid() == 0) { // only root may speak for another process: the hub's own are its own
        ASSERT_TRUE(send_to_hub(inst.dir, "3 up -1", hub.pid));
    }
    ASSERT_TRUE(send_to_hub(inst.dir, "1 up 103")); // last: the others went before it
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "opening"));
    std::string p;
    ASSERT_TRUE(sub.last(t(3, "state"), p));
    EXPECT_EQ(p, "closed");
    EXPECT_EQ(counter(1), 100); // nothing sent by the hub itself
    stop_hub();
    EXPECT_NE(lstat(path.c_str(), &st), 0); // taken away at the end
}

TEST_F(hub_fixture, NewChangedAndDeletedShuttersWithoutRestart)
{
    three_shutters(inst);
    start_hub();
    subscribe("homeassistant/#");
    std::string topic5 = "homeassistant/cover/maison/volet5/config", p;
    inst.shutter(5, settings(0x00aa55, TYPE_SOMFY), "1");
    ASSERT_TRUE(wait_until([&] { return sub.last(topic5, p) && !p.empty(); })) << hub.output();
    EXPECT_EQ(json::parse(p)["unique_id"], "ombrix_maison_5_00aa55");
    // 43605 is 0x00aa55 in decimal: the address is unchanged and the announcement has to follow
    // the new name.
    inst.shutter(5, "grenier 43605 0 0 1 0 30 15 450 990", "1"); // renamed
    ASSERT_TRUE(wait_until(
        [&] { return sub.last(topic5, p) && p.find("\"grenier\"") != std::string::npos; }));
    fs::remove(inst.dir + "5_config.txt");
    fs::remove(inst.dir + "5_RLC");
    // An empty retained payload is how a message is removed from the broker, and Home Assistant
    // then drops the entity.
    ASSERT_TRUE(sub.wait_last(topic5, ""));
    // And one deleted while the hub was down is withdrawn at its start.
    stop_hub();
    fs::remove(inst.dir + "2_config.txt");
    fs::remove(inst.dir + "2_RLC");
    start_hub();
    // Gives the hub time to withdraw shutter 2 before a new subscriber asks for what is kept.
    std::this_thread::sleep_for(1000ms);
    subscriber again; // what the broker keeps now
    again.start(*mq, "homeassistant/#", inst.root + "/again.txt");
    // The announcement of shutter 1 shows that the retained messages are coming in; the pause
    // after it leaves time for one of shutter 2, should it still be there.
    ASSERT_TRUE(
        wait_until([&] { return again.last("homeassistant/cover/maison/volet1/config", p); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(again.last("homeassistant/cover/maison/volet2/config", p) && !p.empty()) << p;
}

TEST_F(hub_fixture, BadInputMovesNothingAndIsLoggedOnce)
{
    three_shutters(inst);
    extra_conf = "[shutter.1]\ntravel_up_s = 20\ntravel_down_s = 20\n";
    // Kept by the broker from before the hub: delivered at its subscription,
    // hours late maybe, and refused.
    publish(t(1, "set"), "OPEN", true);
    start_hub();
    subscribe("ombrix/#");
    ASSERT_TRUE(wait_until([&] { return hub.output().find("conservée") != std::string::npos; }));
    publish(t(1, "set"), "", true); // clears it
    // Near misses as well as nonsense: the wrong case, a trailing blank, one step outside 0 to
    // 100, the letter O for a zero, a number too large for an int. None may come out as an order.
    const std::pair<std::string, std::string> bad[] = {
        {t(1, "set"), "open"},
        {t(1, "set"), "OPEN "},
        {t(1, "set"), std::string(5000, 'A')},
        {t(1, "set"), std::string("OP\0EN", 5)},
        {t(1, "set_position"), "101"},
        {t(1, "set_position"), "-1"},
        {t(1, "set_position"), "5O"},
        {t(1, "set_position"), ""},
        {t(2, "set_position"), "50"}, // no travel times
        {t(3, "set_position"), "50"}, // wired
        {t(99, "set"), "OPEN"},       // unknown shutter
        {"ombrix/maison/01x/set", "OPEN"},
        {"ombrix/maison/99999999999/set", "OPEN"},
        {"ombrix/autre/1/set", "OPEN"}, // another node's
    };
    // Sent three times over, so that the counts of 1 below show that a repeated complaint is
    // logged once.
    for (int i = 0; i < 3; ++i)
        for (const auto &[topic, payload] : bad)
            publish(topic, payload);
    ASSERT_TRUE(wait_until([&] { return hub.output().find("autre/1") == std::string::npos; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter(1), 100);
    EXPECT_EQ(counter(2), 200);
    std::string log = hub.output();
    auto count = [&](const std::string &s) {
        size_t k = 0;
        for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1))
            ++k;
        return k;
    };
    EXPECT_EQ(count("commande « open » invalide"), 1u) << log;
    EXPECT_EQ(count("volet 99 inconnu"), 1u) << log;
    EXPECT_EQ(count("« 101 » invalide"), 1u) << log;
    EXPECT_EQ(count("trop long"), 1u) << log;
    EXPECT_EQ(count("volet 2 : position impossible"), 1u) << log;
    EXPECT_EQ(log.find(PASS), std::string::npos);

    // A flood on one shutter: ten orders go out, the rest are refused.
    for (int i = 0; i < 30; ++i)
        publish(t(1, "set"), i % 2 ? "OPEN" : "CLOSE");
    // Refusals can be logged while the accepted ten are still going out, hence the second wait on
    // the counter, and the pause after it in which an eleventh would show.
    ASSERT_TRUE(
        wait_until([&] { return hub.output().find("trop d'ordres") != std::string::npos; }));
    ASSERT_TRUE(wait_until([&] { return counter(1) == 110; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter(1), 110);
    rts_trace::vcd v = stop_hub();
    EXPECT_EQ(frames_of(v).size(), 10u);
}

TEST_F(hub_fixture, BrokerDownAtStartOrLaterIsWaitedFor)
{
    three_shutters(inst);
    mq->proc.stop();
    write_file_text(inst.root + "/hub.toml", conf_text(node, inst.dir));
    hub.start({OMBRIX_HUB_BIN, "--conf", inst.root + "/hub.toml"}, inst.root + "/hub.log",
              {hub_clock_env(clock_socket())});
    ASSERT_TRUE(wait_until([&] { return hub.output().find("injoignable") != std::string::npos; }))
        << hub.output();
    ASSERT_GE(advance(1.5), 0) << hub.output();     // a retry or two against a closed port
    ASSERT_EQ(kill(hub.pid, 0), 0) << hub.output(); // still there, trying again
    mq->start();
    // The next attempt comes within the back-off's bound; a step waits for it.
    ASSERT_GE(advance(3), 0) << hub.output();
    ASSERT_TRUE(wait_until([&] { return hub.output().find("connecté") != std::string::npos; }))
        << hub.output();
    ASSERT_GE(advance(5.5), 0)
        << hub.output(); // a connection that lasted: the back-off starts over
    size_t lost_at = hub.output().size();
    mq->proc.stop();
    // Lost, then refused at the attempts that follow, each a second or so later.
    ASSERT_TRUE(wait_until([&] {
        return hub.output().find("connexion perdue", lost_at) != std::string::npos;
    })) << hub.output();
    ASSERT_GE(advance(2.5), 0) << hub.output();
    ASSERT_TRUE(wait_until([&] {
        return hub.output().find("injoignable", lost_at) != std::string::npos;
    })) << hub.output();
    mq->start(); // no persistence: retained messages are gone
    subscribe();
    ASSERT_GE(advance(3), 0) << hub.output();
    EXPECT_TRUE(sub.wait_last("ombrix/maison/status", "online")) << hub.output();
    std::string p;
    EXPECT_TRUE(
        wait_until([&] { return sub.last("homeassistant/cover/maison/volet1/config", p); }));
    publish(t(1, "set"), "OPEN");
    EXPECT_TRUE(wait_until([&] { return counter(1) == 101; }));
    EXPECT_EQ(hub.pid > 0 && kill(hub.pid, 0) == 0, true);
}

// The one test of the whole path on the real clock: an order from the
// broker, its frames on the pins in real time, and a stop signal while they
// go out. Every signal of the exit guard ends the hub the normal way: the
// train finished, the lines low, status 0.
TEST_F(hub_fixture, StopSignalFinishesTheFrameInFlight)
{
    three_shutters(inst);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sig);
        // The hub stops itself inside its first frame; the signal comes
        // there, whatever the load (its code is spent before the train).
        start_hub({"OMBRIX_GPIO_CLOCK=real", "OMBRIX_FAULT=gpio-delay:20:stop"},
                  OMBRIX_HUB_FAULTS_BIN);
        subscribe("ombrix/#");
        publish(t(1, "set"), "OPEN");
        pid_t pid = hub.pid;
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, id_t(pid), &info, WSTOPPED | WNOWAIT), 0);
        kill(pid, sig); // held while stopped
        EXPECT_EQ(hub.stop(SIGCONT), 0) << hub.output();
        rts_trace::vcd v = rts_trace::parse_vcd(
            read_file_text(inst.root + "/hub-" + std::to_string(pid) + ".vcd"));
        std::vector<int64_t> starts = train_starts(v, true);
        ASSERT_EQ(starts.size(), 1u) << rts_trace::runs_of(v, 29).size() << " runs";
        // To the last edge of the third frame: the whole train but its final gap.
        auto w = rts_trace::writes_of(v, 29);
        ASSERT_FALSE(w.empty());
        EXPECT_GE(w.back().t_ns - starts[0], TRAIN_NS - RTS.frame_gap_us * 1000 - 2000000);
        EXPECT_EQ(w.back().level, 0);
        EXPECT_TRUE(sub.wait_last("ombrix/maison/status", "offline"));
        std::string p;
        EXPECT_TRUE(sub.last(t(1, "state"), p) && p == "open");
        EXPECT_NE(hub.output().find("ombrix-hub arrêté"), std::string::npos);
        sub.proc.stop(SIGKILL);
    }
}

TEST_F(hub_fixture, TwoNodesSideBySide)
{
    three_shutters(inst);
    install other; // a second board: same shutter number, same address
    other.shutter(1, settings(ADDR1, TYPE_SOMFY), "500");
    start_hub();
    write_file_text(inst.root + "/other.toml", conf_text("garage", other.dir));
    child hub2;
    hub2.start({OMBRIX_HUB_BIN, "--conf", inst.root + "/other.toml"}, inst.root + "/hub2.log", {});
    ASSERT_TRUE(wait_until([&] { return hub2.output().find("connecté") != std::string::npos; }));
    subscribe("homeassistant/#");
    std::string a, b;
    ASSERT_TRUE(wait_until([&] {
        return sub.last("homeassistant/cover/maison/volet1/config", a) &&
               sub.last("homeassistant/cover/garage/volet1/config", b);
    }));
    // Number and address are equal, so only the node can make the identifiers differ.
    EXPECT_NE(json::parse(a)["unique_id"], json::parse(b)["unique_id"]);
    publish("ombrix/garage/1/set", "CLOSE");
    ASSERT_TRUE(wait_until([&] { return std::stoi(other.read("1_RLC")) == 501; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counter(1), 100);
    EXPECT_EQ(hub2.stop(), 0);
}

TEST_F(hub_fixture, RemoteHeardThroughRtl433)
{
    int decoder = rtl433_somfy_decoder();
    if (decoder < 0)
        GTEST_SKIP() << "rtl_433 sans décodeur Somfy RTS";
    three_shutters(inst);
    // An original remote (address 0x0c0ffe), recorded by ombrix from another
    // board, one of this board's own frames heard back, and a stranger.
    ASSERT_TRUE(rtl433_sample(inst.root, "remote-rtl.ook", 0x0c0ffe, 77, "up"));
    inst.run({"1", "down"}, "", {"OMBRIX_GPIO_TRACE=" + inst.root + "/own.ook"});
    ASSERT_EQ(std::system(("python3 " OMBRIX_SOURCE_DIR "/scripts/ook_rescale.py " + inst.root +
                           "/own.ook " + inst.root + "/own-rtl.ook")
                              .c_str()),
              0);
    ASSERT_TRUE(rtl433_sample(inst.root, "stranger-rtl.ook", 0x0abcde, 9, "stop"));
    uint32_t id = 0xfe0f0c; // rtl_433 prints the address bytes reversed
    int web = free_loopback_port();
    extra_conf =
        "[shutter.1]\nremotes = [\"" + std::to_string(id) +
        "\"]\n[http]\nlisten = \"127.0.0.1:" + std::to_string(web) + "\"\n[radio]\nlisten = \"" +
        rtl433_listen(decoder, inst.root, {"remote-rtl.ook", "own-rtl.ook", "stranger-rtl.ook"},
                      "test -e " + inst.root + "/go") +
        "\"\n";
    subscribe("ombrix/#");
    start_hub();
    write_file_text(inst.root + "/go", "");
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "open")) << hub.output();
    ASSERT_TRUE(wait_until([&] { return hub.output().find("télécommande") != std::string::npos; }));
    // Each frame of the three trains, told on the radio topic, never retained.
    auto heard = [&] {
        std::vector<json> out;
        for (const auto &m : sub.messages())
            if (m.topic == "ombrix/maison/radio") {
                EXPECT_FALSE(m.retained);
                out.push_back(json::parse(m.payload, nullptr, false));
            }
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return heard().size() >= 9; }))
        << hub.output() << read_file_text(sub.path);
    std::this_thread::sleep_for(300ms);
    std::string log = hub.output(), p;
    EXPECT_EQ(log.find("télécommande"), log.rfind("télécommande"))
        << log; // three frames, one press
    EXPECT_NE(log.find("volet 1 : montée par la télécommande " + std::to_string(id)),
              std::string::npos)
        << log;
    ASSERT_TRUE(sub.last(t(1, "state"), p));
    EXPECT_EQ(p, "open"); // its own down frame did not count
    EXPECT_EQ(counter(1), 101);

    struct row {
        const char *source, *command, *address, *who;
        int code;
        json shutters;
    } rows[] = {
        {"telecommande", "up", "0x0C0FFE", "télécommande du volet 1 « volet »", 77, {1}},
        {"volet", "down", "0x123456", "ce hub : volet 1 « volet »", 100, {1}},
        {"inconnu", "my", "0x0ABCDE", "inconnu", 9, json::array()},
    };
    auto check = [&](const std::vector<json> &frames, bool newest_first) {
        ASSERT_EQ(frames.size(), 9u);
        for (size_t i = 0; i < 9; ++i) {
            const json &f = frames[newest_first ? 8 - i : i];
            const row &r = rows[i / 3];
            SCOPED_TRACE(f.dump());
            EXPECT_EQ(f["n"], i + 1);
            EXPECT_EQ(f["source"], r.source);
            EXPECT_EQ(f["commande"], r.command);
            EXPECT_EQ(f["adresse"], r.address);
            EXPECT_EQ(f["code"], r.code);
            EXPECT_EQ(f["volets"], r.shutters);
            EXPECT_EQ(f["qui"], r.who);
            EXPECT_EQ(f["repetition"], i % 3 != 0); // the first of each train is not a repeat
            EXPECT_EQ(f["niveau_db"], 0.0);         // a file's level, as rtl_433 writes it
        }
    };
    check(heard(), false);
    // The same, newest first, from the API (its token rules: none on loopback).
    json api = json::parse(loopback_get(web, "/api/radio"), nullptr, false);
    EXPECT_EQ(api["ecoute"], true) << api;
    EXPECT_EQ(api["capacite"], 200);
    check(api["trames"].get<std::vector<json>>(), true);
}

// Groups, the my key, the next movement and the backup, as Home Assistant
// meets them on the broker.
TEST_F(hub_fixture, GroupsMyKeyNextMovementAndBackup)
{
    three_shutters(inst);
    std::string cle = inst.root + "/cle";
    ASSERT_EQ(mkdir(cle.c_str(), 0755), 0);
    // The group joins a timed radio shutter and a wired one, and my_position 50 with 20 s of
    // travel puts the favourite position 10 s from either end.
    extra_conf = "[shutter.1]\ntravel_up_s = 20\ntravel_down_s = 20\nmy_position = 50\n"
                 "[group.etage]\nname = \"Étage\"\nshutters = [1, 3]\n"
                 "[auto]\nlat = 48.85\nlon = 2.35\n[backup]\ndir = \"" +
                 cle + "\"\n";
    volet_settings s1;
    ASSERT_EQ(read_settings_file(1, inst.dir, s1), FILE_READ);
    // The expected payload comes from next_movement itself, at the place given in [auto]; with no
    // movement ahead it is empty.
    auto next_at = [&](time_t t) {
        std::optional<next_move> m = next_movement(s1, t, auto_place{48.85, 2.35});
        return m ? format_next_json(*m) : std::string();
    };
    // Taken before the start and again at the check: if a movement falls due in between, the hub
    // may rightly have told either.
    std::string next_before = next_at(std::time(nullptr));
    start_hub();
    subscribe();
    auto discovery = [&](const std::string &topic) {
        std::string p;
        EXPECT_TRUE(wait_until([&] { return sub.last(topic, p) && !p.empty(); })) << topic;
        return json::parse(p, nullptr, false);
    };
    const std::string ha = "homeassistant/",
                      uid1 = discovery(ha + "cover/maison/volet1/config")["unique_id"];
    json g = discovery(ha + "cover/maison/groupe_etage/config");
    EXPECT_EQ(g["unique_id"], "ombrix_maison_groupe_etage");
    EXPECT_EQ(g["command_topic"], "ombrix/maison/group/etage/set");
    EXPECT_EQ(g["device"]["name"], "Étage");
    EXPECT_EQ(g["device"]["via_device"], "ombrix_maison");
    EXPECT_EQ(g["origin"]["name"], "ombrix-hub");
    json b = discovery(ha + "button/maison/volet1_my/config");
    EXPECT_EQ(b["payload_press"], "MY");
    EXPECT_EQ(b["command_topic"], t(1, "set"));
    // The same identifier as the cover puts the button on the same device in Home Assistant.
    EXPECT_EQ(b["device"]["identifiers"], json::array({uid1}));
    std::string none;
    EXPECT_FALSE(sub.last(ha + "button/maison/volet3_my/config", none))
        << "a wired shutter has no my";
    json n = discovery(ha + "sensor/maison/volet1_next/config");
    EXPECT_EQ(n["device_class"], "timestamp");
    EXPECT_EQ(n["state_topic"], t(1, "next"));
    std::string next;
    ASSERT_TRUE(sub.last(t(1, "next"), next));
    EXPECT_TRUE(next == next_before || next == next_at(std::time(nullptr))) << next;
    EXPECT_EQ(discovery(ha + "binary_sensor/maison/sauvegarde/config")["device_class"], "problem");
    EXPECT_TRUE(sub.wait_last("ombrix/maison/backup", "ok"));

    // The group: each member's order in turn; its state from theirs.
    publish("ombrix/maison/group/etage/set", "CLOSE");
    // Only shutter 1 raises a counter; shutter 3 is wired and told closed at once, so the group is
    // closing because of shutter 1.
    ASSERT_TRUE(wait_until([&] { return counter(1) == 101; }));
    EXPECT_TRUE(sub.wait_last("ombrix/maison/group/etage/state", "closing"));
    advance(25);
    EXPECT_TRUE(sub.wait_last("ombrix/maison/group/etage/state", "closed"));
    EXPECT_TRUE(sub.wait_last("ombrix/maison/group/etage/position", "0"));

    // MY at rest: one stop frame; the model follows to my_position.
    publish(t(1, "set"), "MY");
    ASSERT_TRUE(wait_until([&] { return counter(1) == 102; }));
    EXPECT_TRUE(sub.wait_last(t(1, "state"), "opening"));
    // From 0 to 50 is half of the 20 s travel: 10 s, and 11 s go past it.
    advance(11);
    EXPECT_TRUE(sub.wait_last(t(1, "position"), "50"));
    EXPECT_TRUE(sub.wait_last(t(1, "state"), "stopped"));
    // A restored counter that lags behind would send codes the receiver has already seen.
    EXPECT_TRUE(wait_until([&] { return read_file_text(cle + "/1_RLC") == inst.read("1_RLC"); }))
        << "the backup follows the counter";

    // The key pulled out: told, and the commands go on.
    ASSERT_EQ(rename(cle.c_str(), (cle + ".ailleurs").c_str()), 0);
    publish(t(1, "set"), "OPEN");
    ASSERT_TRUE(wait_until([&] { return counter(1) == 103; }));
    std::string cause;
    EXPECT_TRUE(wait_until([&] {
        return sub.last("ombrix/maison/backup", cause) && cause != "ok";
    })) << cause;
    EXPECT_NE(cause.find("absent"), std::string::npos) << cause;

    rts_trace::vcd v = stop_hub();
    ASSERT_TRUE(v.ok);
    // The my key shows as a plain stop frame, and the wired member of the group leaves nothing on
    // this pin.
    EXPECT_EQ(frames_of(v),
              (std::vector<std::tuple<int, int, int>>{
                  {RTS_DOWN, 100, ADDR1}, {RTS_STOP, 101, ADDR1}, {RTS_UP, 102, ADDR1}}));
}

// --- Floods ------------------------------------------------------------------

namespace {

constexpr double BIRTH_WINDOW_S = 5;

// A field of the hub's /proc/PID/status, in kB; -1 when absent.
long proc_status_kb(pid_t pid, const std::string &field)
{
    std::istringstream in(read_file_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

} // namespace

struct flood_fixture : hub_fixture {
    std::string board = "homeassistant/binary_sensor/maison/hub/config";
    int tag = 0, fences = 0;

    // n births in one go, as Home Assistant sends them (not retained).
    void births(int n)
    {
        std::string lines;
        for (int i = 0; i < n; ++i)
            lines += "online\n";
        run_result r = run_program(find_program("mosquitto_pub"),
                                   {"-h", "127.0.0.1", "-p", std::to_string(mq->port), "-u", USER,
                                    "-P", PASS, "-t", "homeassistant/status", "-q", "1", "-l"},
                                   lines);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Every message the broker had for the hub before this one is read: a
    // refused command after them, seen in the journal.
    void read_so_far()
    {
        std::string word = "repère" + std::to_string(++tag);
        publish(t(1, "set"), word);
        ASSERT_TRUE(wait_until([&] {
            return hub.output().find("« " + word + " » invalide") != std::string::npos;
        })) << hub.output();
    }
    // What the hub queued so far has reached the subscriber: a new
    // shutter's discovery, queued after it.
    void delivered_so_far()
    {
        int n = 10 + fences++;
        inst.shutter(n, settings(0x200000 + n, TYPE_SOMFY), "1");
        std::string topic = "homeassistant/cover/maison/volet" + std::to_string(n) + "/config", p;
        ASSERT_TRUE(wait_until([&] { return sub.last(topic, p) && !p.empty(); })) << hub.output();
    }
    // The board's discovery as it went out live (a republish), not replayed.
    size_t republishes() const
    {
        size_t k = 0;
        for (const auto &m : sub.messages())
            k += !m.retained && m.topic == board;
        return k;
    }
};

// Home Assistant's births within a window: the first republishes at once,
// the others give one more at the window's end, nothing else, on the hub's
// clock to the microsecond.
TEST_F(flood_fixture, BirthsWithinTheWindowGiveOneRepublishAtItsEnd)
{
    three_shutters(inst);
    start_hub();
    subscribe("homeassistant/#");
    read_so_far();
    delivered_so_far(); // the start's discovery, seen live when subscribed first
    size_t seen = republishes();
    for (int n : {1, 2, 200}) {
        SCOPED_TRACE(n);
        births(n);
        read_so_far();
        ASSERT_TRUE(wait_until([&] { return republishes() == seen + 1; })) << republishes();
        advance(BIRTH_WINDOW_S - 1e-6);
        read_so_far();
        delivered_so_far();
        EXPECT_EQ(republishes(), seen + 1) << "before the window's end";
        advance(1e-6); // its end
        size_t want = seen + (n > 1 ? 2 : 1);
        if (n > 1) {
            EXPECT_TRUE(wait_until([&] { return republishes() == want; })) << republishes();
        }
        advance(BIRTH_WINDOW_S); // the next window's end, with no birth in it
        read_so_far();
        delivered_so_far();
        EXPECT_EQ(republishes(), want);
        seen = republishes();
    }
    // Each republish is the whole of it: every cover again too.
    size_t states = 0;
    for (const auto &m : sub.messages())
        states += m.topic == "homeassistant/cover/maison/volet1/config" && !m.retained;
    EXPECT_EQ(states, seen);
}

// A flood of births with many groups: two republishes, the hub's memory
// flat, and an order sent behind the flood reaches the pin.
TEST_F(flood_fixture, MqttOrderBehindABirthFloodReachesThePin)
{
    three_shutters(inst);
    for (int g = 0; g < 150; ++g)
        extra_conf += "[group.g" + std::to_string(g) + "]\nname = \"Groupe " + std::to_string(g) +
                      "\"\nshutters = [1, 2, 3]\n";
    start_hub();
    subscribe("homeassistant/#");
    read_so_far();
    // The start's own discovery is seen live when the subscription came
    // first: counted here, not as a republish of the flood.
    delivered_so_far();
    const size_t at_start = republishes();
    long before_kb = proc_status_kb(hub.pid, "VmRSS");
    ASSERT_GT(before_kb, 0);
    // With the echoes of the hub's own group discoveries, under the broker's
    // queue of 1,000 messages for one client: none dropped there.
    births(600);
    publish(t(1, "set"), "OPEN");
    ASSERT_TRUE(wait_until([&] { return counter(1) == 101; }, 60000ms)) << hub.output();
    read_so_far();
    delivered_so_far();
    EXPECT_EQ(republishes(), at_start + 1) << hub.output();
    advance(BIRTH_WINDOW_S);
    EXPECT_TRUE(wait_until([&] { return republishes() == at_start + 2; })) << republishes();
    read_so_far();
    // 600 republishes of ~500 messages each would hold about 100 MB.
    long peak_kb = proc_status_kb(hub.pid, "VmHWM");
    EXPECT_LT(peak_kb, before_kb + 24 * 1024) << before_kb << " kB au départ";
    rts_trace::vcd v = stop_hub();
    EXPECT_EQ(frames_of(v).size(), 1u);
}

// A payload far over any command's size: the broker is told the bound and
// drops it, so the hub never reads it; the orders after it go through.
TEST_F(flood_fixture, MqttPacketOverTheBoundIsNeverRead)
{
    three_shutters(inst);
    start_hub();
    read_so_far();
    long before_kb = proc_status_kb(hub.pid, "VmRSS");
    ASSERT_GT(before_kb, 0);
    constexpr long PAYLOAD_KB = 96 * 1024;
    {
        std::ofstream big(inst.root + "/big");
        std::string chunk(1 << 20, 'A');
        for (long kb = 0; kb < PAYLOAD_KB; kb += 1024)
            big << chunk;
    }
    for (const std::string &topic : {t(1, "set"), std::string("homeassistant/status")}) {
        run_result r = run_program(find_program("mosquitto_pub"),
                                   {"-h", "127.0.0.1", "-p", std::to_string(mq->port), "-u", USER,
                                    "-P", PASS, "-t", topic, "-q", "1", "-f", inst.root + "/big"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    fs::remove(inst.root + "/big");
    publish(t(1, "set"), "OPEN");
    ASSERT_TRUE(wait_until([&] { return counter(1) == 101; }, 30000ms)) << hub.output();
    long peak_kb = proc_status_kb(hub.pid, "VmHWM");
    EXPECT_LT(peak_kb, before_kb + PAYLOAD_KB / 4) << before_kb << " kB au départ";
    EXPECT_EQ(hub.output().find("trop long"), std::string::npos) << hub.output();
    EXPECT_EQ(stop_hub().ok, true);
}

// A broker that ignores the bound: the hub asked for it in its CONNECT
// (MQTT 5, maximum packet size 64 KiB), and an oversized PUBLISH that comes
// anyway is refused with its journal line, not taken for a command.
TEST_F(flood_fixture, MqttPacketBoundIsAskedForAndHeldAgainstABrokerThatIgnoresIt)
{
    three_shutters(inst);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len), 0);
    write_file_text(inst.root + "/hub.toml",
                    "config = \"" + inst.dir + "\"\nstate_file = \"" + inst.root +
                        "/state.json\"\n[mqtt]\nport = " + std::to_string(ntohs(a.sin_port)) +
                        "\nnode = \"maison\"\n");
    hub.start({OMBRIX_HUB_BIN, "--conf", inst.root + "/hub.toml"}, inst.root + "/hub.log",
              {hub_clock_env(clock_socket())});
    pollfd p = {ls, POLLIN, 0};
    int s = poll(&p, 1, 10000) == 1 ? accept4(ls, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(ls);
    ASSERT_GE(s, 0);
    // CONNECT: its fixed header, the variable one up to the properties.
    std::string connect = read_until(s, [](const std::string &got) {
        return got.size() >= 2 && got.size() >= size_t(2 + uint8_t(got[1]));
    });
    ASSERT_GE(connect.size(), 13u);
    EXPECT_EQ(uint8_t(connect[0]), 0x10);
    EXPECT_EQ(connect.substr(2, 7), std::string("\0\4MQTT\5", 7)) << "MQTT 5";
    size_t props = uint8_t(connect[12]);
    EXPECT_NE(connect.substr(13, props).find(std::string("\x27\0\1\0\0", 5)), std::string::npos)
        << "maximum packet size 65536";
    const std::string connack("\x20\x03\0\0\0", 5);
    ASSERT_EQ(write(s, connack.data(), connack.size()), ssize_t(connack.size()));
    ASSERT_TRUE(wait_until([&] { return hub.output().find("connecté") != std::string::npos; }));

    auto publish_raw = [&](const std::string &topic, const std::string &payload) {
        std::string body = std::string(1, char(topic.size() >> 8)) + char(topic.size() & 0xff) +
                           topic + '\0' + payload; // QoS 0, no properties
        std::string packet(1, '\x30');
        for (size_t n = body.size();;) { // the remaining length, 7 bits a byte
            packet += char((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
            if ((n >>= 7) == 0)
                break;
        }
        packet += body;
        for (size_t at = 0; at < packet.size();) {
            ssize_t w = write(s, packet.data() + at, packet.size() - at);
            ASSERT_GT(w, 0);
            at += size_t(w);
        }
    };
    publish_raw(t(1, "set"), std::string(100000, 'A'));
    publish_raw(t(1, "set"), "OPEN");
    ASSERT_TRUE(wait_until([&] { return counter(1) == 101; })) << hub.output();
    close(s);
    EXPECT_EQ(hub.stop(), 0);
    std::string log = hub.output(); // whole once the hub has stopped
    EXPECT_NE(log.find("paquet de 100000 octets reçu malgré la limite de 64 Kio"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("trop long"), std::string::npos) << log;
}

// A new card before the restore, beside last week's backup: the hub asks for
// the restore on the topic (the problem sensor's) and in its journal, and the
// copy is left whole until config/ has shutters again.
TEST_F(hub_fixture, AnEmptyCardBesideABackupAsksForTheRestore)
{
    std::string cle = inst.root + "/cle/";
    ASSERT_EQ(mkdir(cle.c_str(), 0755), 0);
    for (int n : {1, 2}) {
        write_file_text(get_nom_fichier_volet(n, cle, KIND_CONFIG),
                        settings(0x123400 + n, TYPE_SOMFY) + "\n");
        write_file_text(get_nom_fichier_volet(n, cle, KIND_COUNTER), std::to_string(100 * n));
    }
    extra_conf = "[backup]\ndir = \"" + cle + "\"\n";
    start_hub();
    subscribe();
    const std::string ask = "restaurez d'abord : ombrix-hub --restore " + cle;
    std::string status;
    EXPECT_TRUE(wait_until([&] {
        return sub.last("ombrix/maison/backup", status) && status.find(ask) != std::string::npos;
    })) << status;
    EXPECT_NE(hub.output().find(ask), std::string::npos) << hub.output();
    EXPECT_TRUE(sub.last("homeassistant/binary_sensor/maison/sauvegarde/config", status));
    EXPECT_EQ(read_file_text(cle + "2_RLC"), "200");

    // Shutters back in config/ as --restore puts them, each file whole at
    // once (a file seen half-written is copied again one write gap later,
    // on the hub's clock): copied forward, ok.
    for (int kind : {KIND_COUNTER, KIND_CONFIG}) {
        std::string path = get_nom_fichier_volet(1, inst.dir, kind);
        write_file_text(path + ".tmp",
                        kind == KIND_COUNTER ? "150" : settings(0x123401, TYPE_SOMFY));
        ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
    }
    EXPECT_TRUE(sub.wait_last("ombrix/maison/backup", "ok"));
    EXPECT_TRUE(wait_until([&] { return read_file_text(cle + "1_RLC") == "150"; }));
    EXPECT_EQ(read_file_text(cle + "2_RLC"), "200");
    stop_hub();
}

// --- What each home system reads ---------------------------------------------
//
// Every discovery and state the hub publishes, judged by the rules Home
// Assistant's MQTT integration, openHAB's Home Assistant binding and
// Domoticz's auto-discovery apply when they read them.

namespace {

// Everything the broker carried: retained and live, in order, per topic.
struct capture {
    std::map<std::string, std::vector<std::string>> payloads;
    struct entity {
        std::string topic, component;
        json d;
    };
    std::vector<entity> entities; // the last non-empty discovery of each topic

    explicit capture(const std::vector<subscriber::msg> &messages)
    {
        std::map<std::string, json> last;
        for (const auto &m : messages) {
            payloads[m.topic].push_back(m.payload);
            if (m.topic.size() > 7 && m.topic.compare(m.topic.size() - 7, 7, "/config") == 0) {
                if (m.payload.empty())
                    last.erase(m.topic);
                else
                    last[m.topic] = json::parse(m.payload, nullptr, false);
            }
        }
        for (auto &[t, d] : last) {
            size_t a = t.find('/'), b = t.find('/', a + 1);
            entities.push_back({t, t.substr(a + 1, b - a - 1), d});
        }
    }
    // The payloads of a topic the entity names, withdrawals ("") left out.
    std::vector<std::string> on(const json &d, const char *key) const
    {
        std::vector<std::string> out;
        auto k = d.find(key);
        if (k == d.end() || !k->is_string())
            return out;
        auto it = payloads.find(k->get<std::string>());
        if (it != payloads.end())
            for (const std::string &p : it->second)
                if (!p.empty())
                    out.push_back(p);
        return out;
    }
    std::string last_on(const json &d, const char *key) const
    {
        std::vector<std::string> all = on(d, key);
        return all.empty() ? "" : all.back();
    }
};

std::string text_or(const json &d, const char *key, const char *fallback)
{
    auto k = d.find(key);
    return k != d.end() && k->is_string() ? k->get<std::string>() : fallback;
}

// The two templates the hub has ever used, as Jinja renders them; nullopt
// for any other (the judge cannot tell what it gives).
std::optional<std::string> rendered(const json &d, const std::string &payload)
{
    auto k = d.find("value_template");
    if (k == d.end())
        return payload;
    std::smatch m;
    std::string t = k->get<std::string>();
    static const std::regex field(R"(\{\{ value_json\.(\w+) \}\})");
    static const std::regex choice(R"(\{\{ '(\w*)' if value == '(\w*)' else '(\w*)' \}\})");
    if (std::regex_match(t, m, field)) {
        json j = json::parse(payload, nullptr, false);
        if (!j.is_object() || !j.contains(m[1].str()) || !j[m[1].str()].is_string())
            return std::nullopt;
        return j[m[1].str()].get<std::string>();
    }
    if (std::regex_match(t, m, choice))
        return payload == m[2].str() ? m[1].str() : m[3].str();
    return std::nullopt;
}

bool is_number(const std::string &p)
{
    return !p.empty() && p.size() <= 3 && p.find_first_not_of("0123456789") == std::string::npos;
}

// ISO 8601 with its offset: 2027-01-03T17:04:00+01:00 or ...Z.
bool iso_with_offset(const std::string &p)
{
    static const std::regex iso(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2}))");
    return std::regex_match(p, iso);
}

// Domoticz's label: the device's name, then the entity's own if it has one.
std::string domoticz_label(const json &d)
{
    std::string dev = d.contains("device") ? text_or(d["device"], "name", "") : "";
    std::string own = text_or(d, "name", "");
    return dev.empty() ? own : own.empty() ? dev : dev + " " + own;
}

using check = std::function<std::string(const capture::entity &, const capture &)>;
struct rule {
    const char *reader;
    const char *component; // "" any
    const char *requires_; // what the reader does with it
    check fault;           // "" when read right, else what goes wrong
};

const std::vector<std::string> COVER_STATES = {"state_open", "state_opening", "state_closed",
                                               "state_closing", "state_stopped"};
const char *const COVER_DEFAULTS[] = {"open", "opening", "closed", "closing", "stopped"};

std::string cover_state_fault(const capture::entity &e, const capture &c)
{
    std::set<std::string> known;
    for (size_t i = 0; i < COVER_STATES.size(); ++i)
        known.insert(text_or(e.d, COVER_STATES[i].c_str(), COVER_DEFAULTS[i]));
    for (const std::string &p : c.on(e.d, "state_topic"))
        if (known.count(p) == 0)
            return "état « " + p + " » inconnu";
    return "";
}

std::string position_fault(const capture::entity &e, const capture &c)
{
    for (const std::string &p : c.on(e.d, "position_topic"))
        if (!is_number(p) || std::stoi(p) > 100)
            return "position « " + p + " »";
    return "";
}

check device_named(const char *fault)
{
    return [fault](const capture::entity &e, const capture &) -> std::string {
        return e.d.contains("device") && text_or(e.d["device"], "name", "") != "" ? "" : fault;
    };
}

// A binary sensor's states, its template applied to every payload or, for
// a reader that only applies it to JSON, to JSON payloads only.
check on_or_off(bool template_on_json_only)
{
    return [template_on_json_only](const capture::entity &e, const capture &c) -> std::string {
        std::string on = text_or(e.d, "payload_on", "ON"), off = text_or(e.d, "payload_off", "OFF");
        for (const std::string &p : c.on(e.d, "state_topic")) {
            bool templated = !template_on_json_only || json::parse(p, nullptr, false).is_object();
            std::optional<std::string> v = templated ? rendered(e.d, p) : p;
            if (!v || (*v != on && *v != off))
                return "« " + p + " » ni on ni off";
        }
        return "";
    };
}

const std::vector<rule> RULES = {
    {"Home Assistant", "", "le device a un nom", device_named("device sans name")},
    {"Home Assistant", "", "origin a un nom",
     [](const capture::entity &e, const capture &) {
         return !e.d.contains("origin") || text_or(e.d["origin"], "name", "") != ""
                    ? ""
                    : "origin sans name";
     }},
    {"Home Assistant", "", "via_device nomme un autre device annoncé",
     [](const capture::entity &e, const capture &c) -> std::string {
         if (!e.d.contains("device") || !e.d["device"].contains("via_device"))
             return "";
         json via = e.d["device"]["via_device"];
         for (const capture::entity &o : c.entities)
             if (o.d.contains("device") && o.d["device"]["identifiers"].is_array())
                 for (const json &id : o.d["device"]["identifiers"])
                     if (id == via && o.d["device"]["identifiers"] != e.d["device"]["identifiers"])
                         return "";
         return "via_device " + via.dump() + " inconnu";
     }},
    {"Home Assistant", "", "disponibilité : payload_available / payload_not_available",
     [](const capture::entity &e, const capture &c) -> std::string {
         std::string on = text_or(e.d, "payload_available", "online"),
                     off = text_or(e.d, "payload_not_available", "offline");
         for (const std::string &p : c.on(e.d, "availability_topic"))
             if (p != on && p != off)
                 return "disponibilité « " + p + " »";
         return "";
     }},
    {"Home Assistant", "cover", "état parmi state_*", cover_state_fault},
    {"Home Assistant", "cover", "position entière dans 0..100", position_fault},
    {"Home Assistant", "cover", "état et position ne se contredisent pas",
     [](const capture::entity &e, const capture &c) -> std::string {
         std::string s = c.last_on(e.d, "state_topic"), p = c.last_on(e.d, "position_topic");
         if (s.empty() || p.empty() || !is_number(p))
             return "";
         bool open = s == text_or(e.d, "state_open", "open"),
              closed = s == text_or(e.d, "state_closed", "closed");
         if ((open && std::stoi(p) == 0) || (closed && std::stoi(p) != 0))
             return s + " à " + p + " %";
         return "";
     }},
    {"Home Assistant", "sensor", "timestamp : ISO 8601 avec son décalage",
     [](const capture::entity &e, const capture &c) -> std::string {
         if (text_or(e.d, "device_class", "") != "timestamp")
             return "";
         for (const std::string &p : c.on(e.d, "state_topic")) {
             std::optional<std::string> v = rendered(e.d, p);
             if (!v || !iso_with_offset(*v))
                 return "instant « " + p + " »";
         }
         return "";
     }},
    {"Home Assistant", "binary_sensor", "après le gabarit : payload_on ou payload_off",
     on_or_off(false)},
    {"Home Assistant", "button", "command_topic",
     [](const capture::entity &e, const capture &) {
         return text_or(e.d, "command_topic", "") != "" ? "" : "sans command_topic";
     }},
    {"openHAB", "", "le thing prend le nom du device",
     device_named("libellé du dernier message lu")},
    {"openHAB", "", "une seule disponibilité",
     [](const capture::entity &e, const capture &) {
         return !e.d.contains("availability") || e.d["availability"].size() <= 1
                    ? ""
                    : "plusieurs disponibilités";
     }},
    {"openHAB", "cover", "payload_* sont des textes",
     [](const capture::entity &e, const capture &) -> std::string {
         for (const char *k : {"payload_open", "payload_close", "payload_stop"})
             if (e.d.contains(k) && !e.d[k].is_string())
                 return std::string(k) + " " + e.d[k].dump() + " : volet non construit";
         return "";
     }},
    {"openHAB", "cover", "état parmi state_* (stopped compris)", cover_state_fault},
    {"openHAB", "cover", "position entière", position_fault},
    {"Domoticz", "", "noms distincts",
     [](const capture::entity &e, const capture &c) -> std::string {
         std::string mine = domoticz_label(e.d);
         for (const capture::entity &o : c.entities)
             if (o.topic != e.topic && domoticz_label(o.d) == mine)
                 return "« " + mine + " » aussi pour " + o.topic;
         return mine.empty() ? "sans nom" : "";
     }},
    {"Domoticz", "cover", "un nombre sur le sujet lu (position_topic, sinon state_topic)",
     [](const capture::entity &e, const capture &c) -> std::string {
         const char *read = e.d.contains("position_topic") ? "position_topic" : "state_topic";
         std::vector<std::string> seen = c.on(e.d, read);
         for (const std::string &p : seen)
             if (!is_number(p))
                 return std::string(read) + " « " + p + " » ignoré";
         return seen.empty() ? std::string("aucun état lu sur ") + read : "";
     }},
    {"Domoticz", "cover", "STOP offert seulement avec position_topic",
     [](const capture::entity &e, const capture &) {
         bool stop = !e.d.contains("payload_stop") || e.d["payload_stop"].is_string();
         return !stop || e.d.contains("position_topic") ? "" : "STOP absent";
     }},
    {"Domoticz", "binary_sensor", "gabarit sur le JSON seulement : payload_on ou payload_off",
     on_or_off(true)},
    {"Domoticz", "button", "payload_press",
     [](const capture::entity &e, const capture &) {
         return text_or(e.d, "payload_press", "PRESS") != "" ? "" : "payload_press vide";
     }},
};

// Every fault, one line each: reader, discovery topic, rule, what goes wrong.
std::vector<std::string> judge(const capture &c)
{
    std::vector<std::string> out;
    for (const capture::entity &e : c.entities) {
        if (!e.d.is_object()) {
            out.push_back("* " + e.topic + " : pas un objet JSON");
            continue;
        }
        for (const rule &r : RULES)
            if (r.component[0] == '\0' || e.component == r.component) {
                std::string f = r.fault(e, c);
                if (!f.empty())
                    out.push_back(std::string(r.reader) + " " + e.topic + " [" + r.requires_ +
                                  "] " + f);
            }
    }
    return out;
}

std::string lines(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &l : v)
        s += l + "\n";
    return s;
}

// A settings line with its own name.
std::string named(const std::string &settings_line, const std::string &name)
{
    return name + settings_line.substr(settings_line.find(' '));
}

struct readers_fixture : hub_fixture {
    std::string cle;
    void with_backup()
    {
        cle = inst.root + "/cle";
        ASSERT_EQ(mkdir(cle.c_str(), 0755), 0);
        extra_conf += "[auto]\nlat = 48.85\nlon = 2.35\n[backup]\ndir = \"" + cle + "\"\n";
    }
    // The broker's whole story so far, judged.
    std::vector<std::string> faults() const { return judge(capture(sub.messages())); }
    // Judged again until the hub's last words are in, or the bound.
    std::vector<std::string> settled_faults(const std::vector<std::string> &expected = {}) const
    {
        std::vector<std::string> f;
        wait_until([&] { return (f = faults()) == expected; });
        return f;
    }
    // The key pulled out, then an order: the backup's failure is told.
    void backup_fails(int n)
    {
        ASSERT_EQ(rename(cle.c_str(), (cle + ".ailleurs").c_str()), 0);
        publish(t(n, "set"), "OPEN");
        std::string cause;
        ASSERT_TRUE(wait_until([&] {
            return sub.last("ombrix/maison/backup", cause) && !cause.empty() && cause != "ok";
        })) << cause;
    }
};

} // namespace

// Three shutters (travel times and my_position, automatic stops, wired), a
// group over the three, [auto] and [backup]: at a first start, then with
// shutter 1 closed, the others open and the backup failing.
TEST_F(readers_fixture, EveryPayloadOfThreeShuttersAndAGroupIsReadByEachHomeSystem)
{
    inst.shutter(1, named(settings(ADDR1, TYPE_SOMFY), "salon"), "100");
    inst.shutter(2, named(settings(ADDR2, TYPE_SOMFY_STOP), "cuisine"), "200");
    inst.shutter(3, named(settings(4, TYPE_BUBENDORFF), "garage"), "5");
    extra_conf = "[shutter.1]\ntravel_up_s = 20\ntravel_down_s = 20\nmy_position = 50\n"
                 "[group.etage]\nname = \"Étage\"\nshutters = [1, 2, 3]\n";
    with_backup();
    start_hub();
    subscribe();
    const std::string group = "ombrix/maison/group/etage/";
    ASSERT_TRUE(sub.wait_last("ombrix/maison/backup", "ok"));
    EXPECT_TRUE(sub.wait_last("ombrix/maison/backup/problem", "OFF"));
    std::string p;
    EXPECT_FALSE(sub.last(group + "state", p) && !p.empty())
        << "no member's state is known yet: " << p;
    EXPECT_FALSE(sub.last(group + "position", p) && !p.empty()) << p;
    for (int n : {1, 2, 3})
        for (const char *leaf : {"state", "position"})
            EXPECT_FALSE(sub.last(t(n, leaf), p) && !p.empty()) << n << leaf << " " << p;

    publish(t(1, "set"), "CLOSE");
    publish(t(2, "set"), "OPEN");
    publish(t(3, "set"), "OPEN");
    ASSERT_TRUE(sub.wait_last(t(3, "state"), "open"));
    advance(25);
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "closed"));
    backup_fails(2);
    // Home Assistant's way of saying "no stop" is the one openHAB cannot
    // read: [mqtt] no_stop picks.
    const std::vector<std::string> only_no_stop = {
        "openHAB homeassistant/cover/maison/volet3/config [payload_* sont des textes] "
        "payload_stop null : volet non construit"};
    EXPECT_EQ(settled_faults(only_no_stop), only_no_stop) << lines(faults());
    EXPECT_TRUE(sub.wait_last(group + "state", "open"));
    EXPECT_TRUE(sub.wait_last(group + "position", "67"));
    EXPECT_TRUE(sub.wait_last("ombrix/maison/backup/problem", "ON"));
    std::string attributes;
    ASSERT_TRUE(sub.last("ombrix/maison/backup/attributes", attributes));
    EXPECT_NE(json::parse(attributes, nullptr, false).value("etat", "").find("absent"),
              std::string::npos)
        << attributes;
    stop_hub();
}

// 50 shutters of the three kinds (44 with travel times, 2 wired, 4 with
// automatic stops) in one group, no_stop = "STOP": not one fault for any of
// the three readers.
TEST_F(readers_fixture, FiftyShuttersWithoutNullAreReadByEachHomeSystem)
{
    std::string members;
    for (int n = 1; n <= 50; ++n) {
        std::string name = (n < 10 ? "volet0" : "volet") + std::to_string(n);
        bool wired = n == 45 || n == 46;
        int type = wired ? TYPE_BUBENDORFF : n < 45 ? TYPE_SOMFY : TYPE_SOMFY_STOP;
        inst.shutter(n, named(settings(wired ? (n == 45 ? 4 : 6) : 0x300000 + n, type), name),
                     "10");
        if (type == TYPE_SOMFY)
            extra_conf += "[shutter." + std::to_string(n) +
                          "]\ntravel_up_s = 20\n"
                          "travel_down_s = 20\n";
        members += (n > 1 ? ", " : "") + std::to_string(n);
    }
    extra_conf = "no_stop = \"STOP\"\n" + extra_conf + "[group.tout]\nname = \"Tout\"\n" +
                 "shutters = [" + members + "]\n";
    with_backup();
    // Listening before the hub starts: an unknown position is withdrawn
    // (an empty retained payload), which a later subscriber never hears.
    subscribe();
    start_hub();
    ASSERT_TRUE(sub.wait_last("ombrix/maison/backup", "ok"));
    publish("ombrix/maison/group/tout/set", "CLOSE");
    ASSERT_TRUE(sub.wait_last("ombrix/maison/group/tout/state", "closing", 20000ms));
    advance(120); // 48 trains one after the other, the travels, the automatic stops
    ASSERT_TRUE(sub.wait_last(t(44, "state"), "closed", 20000ms));
    ASSERT_TRUE(sub.wait_last(t(50, "state"), "open", 20000ms)) << "stopped on its way";
    // The automatic-stop shutters stopped where the hub cannot tell.
    ASSERT_TRUE(sub.wait_last("ombrix/maison/group/tout/position", ""));
    publish("ombrix/maison/group/tout/set", "OPEN");
    ASSERT_TRUE(sub.wait_last("ombrix/maison/group/tout/state", "opening", 20000ms));
    // Every train out, the last ones' automatic stops (15 s on) still to come.
    for (int step = 0; step < 200 && hub.output().find("volet 50 : montée") == std::string::npos;
         ++step) {
        advance(0.25);
        wait_until([&] { return hub.output().find("volet 50 : montée") != std::string::npos; },
                   100ms);
    }
    ASSERT_TRUE(sub.wait_last(t(50, "position"), "100"));
    std::string p;
    EXPECT_TRUE(wait_until([&] {
        return sub.last("ombrix/maison/group/tout/position", p) && !p.empty();
    })) << "every member's position known again";
    backup_fails(1);
    EXPECT_EQ(settled_faults(), std::vector<std::string>{}) << lines(faults());
    std::string wired;
    ASSERT_TRUE(sub.last("homeassistant/cover/maison/volet45/config", wired));
    EXPECT_EQ(json::parse(wired)["payload_stop"], "STOP");
    stop_hub();
}
