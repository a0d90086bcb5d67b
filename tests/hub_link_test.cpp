// ombrix-hub's MQTT link against a real mosquitto on loopback, in TCP and
// in TLS (a CA and a server certificate made here with openssl): what the
// journal says when the broker refuses or is away, how often it is tried
// (on the hub's virtual clock: each step returns once the attempts due by
// then are over), and the Home Assistant conventions (birth message, node
// change, board device, states replayed as they were read live).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker.h"
#include "child.h"
#include "harness.h"
#include "hub_clock.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;

using namespace std::chrono_literals;
using json = nlohmann::json;
using steady = std::chrono::steady_clock;

namespace {

// These two go into the broker's password file, the hub's configuration and the mosquitto clients,
// so all sides agree unless a test changes its password.
const char *USER = "hub";
const char *PASS = "s3cr3t-mot-de-passe";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t k = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++k;
    return k;
}

// User and system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::string s = read_file_text("/proc/" + std::to_string(pid) + "/stat");
    // Starts just after the command name, which may hold spaces that would shift the words; the
    // first word read is then the state, field 3 of the line.
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    // i follows the field numbers of /proc/pid/stat, where utime is the 14th and stime the 15th.
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14)
            utime = std::stol(f);
        if (i == 15)
            stime = std::stol(f);
    }
    return utime + stime;
}

// A CA and a certificate for 127.0.0.1 signed by it; a second CA that did
// not sign it.
void make_certificates(const std::string &dir)
{
    // -nodes leaves the keys without a passphrase, so the broker can start with nobody there to
    // type one.
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The clients connect to an address, not a name, and TLS checks an address against the
    // certificate's subjectAltName; hence the IP entry in san.ext. The steps are chained with &&,
    // so a failed one stops the rest.
    std::string cmd = "cd " + dir + " && openssl req -x509" + ec +
                      "-keyout ca.key -out ca.crt -days 2 -subj /CN=ombrix-test-ca && "
                      "openssl req -x509" +
                      ec +
                      "-keyout other.key -out other.crt -days 2 -subj /CN=autre-ca && "
                      "openssl req" +
                      ec +
                      "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
                      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
                      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                      "-out server.crt -days 2 -extfile san.ext";
    ASSERT_EQ(std::system((cmd + " >openssl.log 2>&1").c_str()), 0)
        << read_file_text(dir + "/openssl.log");
}

struct broker {
    std::string dir;
    int port = 0;
    bool tls = false, auth = true;
    child proc;

    void start()
    {
        std::string conf = dir + "/broker.conf";
        std::ofstream out(conf);
        out << "listener " << port << " 127.0.0.1\npersistence false\nuser "
            << getpwuid(getuid())->pw_name << "\n";
        // The defaults, and each subscription: a subscriber is ready once logged.
        for (const char *type : {"error", "warning", "notice", "information", "subscribe"})
            out << "log_type " << type << "\n";
        if (auth)
            out << "allow_anonymous false\npassword_file " << dir << "/passwd\n";
        else
            out << "allow_anonymous true\n";
        if (tls)
            out << "cafile " << dir << "/ca.crt\ncertfile " << dir << "/server.crt\nkeyfile " << dir
                << "/server.key\n";
        out.close();
        // Told by its log, not by a connection: the tests count the ones it took.
        std::string log = dir + "/mosquitto.log";
        size_t before = count_of(read_file_text(log), " running");
        proc.start({find_program("mosquitto"), "-c", conf}, log);
        ASSERT_TRUE(wait_until([&] { return count_of(read_file_text(log), " running") > before; }))
            << read_file_text(log);
    }
    std::vector<std::string> client_args() const
    {
        std::vector<std::string> a = {"-h", "127.0.0.1", "-p", std::to_string(port),
                                      "-u", USER,        "-P", PASS};
        if (tls)
            a.insert(a.end(), {"--cafile", dir + "/ca.crt"});
        return a;
    }
};

struct subscriber {
    child proc;
    std::string path;

    // Once the broker has logged the subscription: what is published from
    // then on reaches it.
    void start(const broker &b, const std::string &filter, const std::string &file)
    {
        path = file;
        // The test's own directory and file: a name no other client has.
        std::string id = file.substr(file.rfind('/', file.rfind('/') - 1) + 1);
        std::vector<std::string> a = {find_program("mosquitto_sub")};
        for (const auto &s : b.client_args())
            a.push_back(s);
        a.insert(a.end(), {"-i", id, "-t", filter, "-F", "%r|%t|%p"});
        proc.start(a, file);
        std::string logged = id + " 0 " + filter + "\n", log = b.dir + "/mosquitto.log";
        ASSERT_TRUE(wait_until([&] { return count_of(read_file_text(log), logged) > 0; }))
            << read_file_text(log);
    }
    // (retained, payload) of every message on a topic.
    std::vector<std::pair<bool, std::string>> on(const std::string &topic) const
    {
        std::vector<std::pair<bool, std::string>> out;
        std::istringstream in(read_file_text(path));
        std::string line;
        while (std::getline(in, line)) {
            size_t a = line.find('|'), b = line.find('|', a + 1);
            if (a != std::string::npos && b != std::string::npos &&
                line.substr(a + 1, b - a - 1) == topic)
                out.emplace_back(line[0] == '1', line.substr(b + 1));
        }
        return out;
    }
    bool wait_last(const std::string &topic, const std::string &want,
                   std::chrono::milliseconds limit = 5000ms) const
    {
        return wait_until(
            [&] {
                auto m = on(topic);
                return !m.empty() && m.back().second == want;
            },
            limit);
    }
};

struct link_fixture : ::testing::Test {
    install inst;
    broker mq;
    child hub;
    std::string node = "maison", host = "127.0.0.1", extra, cafile;
    std::string password = PASS;
    int sub_count = 0, hub_count = 0;
    bool virtual_clock = false; // the link's waits stepped by advance()

    void SetUp() override
    {
        mq.dir = inst.root;
        mq.port = free_loopback_port();
        run_program(find_program("mosquitto_passwd"),
                    {"-b", "-c", inst.root + "/passwd", USER, PASS});
        chmod((inst.root + "/passwd").c_str(), 0600);
        inst.shutter(1, settings(0x123456, TYPE_SOMFY), "100");
    }
    void start_hub(bool wait_connected = true)
    {
        write_file_text(inst.root + "/mqtt.pass", password + "\n");
        chmod((inst.root + "/mqtt.pass").c_str(), 0600);
        std::string conf = "config = \"" + inst.dir + "\"\nstate_file = \"" + inst.root +
                           "/hub.state\"\n[mqtt]\nhost = \"" + host +
                           "\"\nport = " + std::to_string(mq.port) + "\nnode = \"" + node +
                           "\"\nusername = \"" + USER + "\"\npassword_file = \"" + inst.root +
                           "/mqtt.pass\"\n" +
                           (cafile.empty() ? "" : "cafile = \"" + cafile + "\"\n") + extra;
        write_file_text(inst.root + "/hub.toml", conf);
        std::vector<std::string> env;
        if (virtual_clock)
            env.push_back(hub_clock_env(clock_socket()));
        hub.start({OMBRIX_HUB_BIN, "--conf", inst.root + "/hub.toml"},
                  inst.root + "/hub-" + std::to_string(hub_count++) + ".log", env);
        if (wait_connected) {
            ASSERT_TRUE(wait_until([&] { return connections() > 0; })) << hub.output();
        }
    }
    size_t connections() const { return count_of(hub.output(), "connecté au courtier"); }
    // Attempts the broker took, each logged when it is accepted, before
    // the attempt can end: as a new connection, or as one that failed
    // already when the client's TLS alert came within that same call.
    size_t attempts() const
    {
        std::string log = read_file_text(mq.dir + "/mosquitto.log");
        return count_of(log, "New connection from") + count_of(log, "Client connection from");
    }
    std::string clock_socket() const { return inst.root + "/clock.sock"; }
    // Every wait of the hub due within s seconds over; the hub's instant.
    int64_t advance(double s) const { return hub_advance(clock_socket(), s); }
    void subscribe(subscriber &s, const std::string &filter = "#")
    {
        s.start(mq, filter, inst.root + "/sub-" + std::to_string(sub_count++) + ".txt");
    }
    void publish(const std::string &topic, const std::string &payload)
    {
        std::vector<std::string> a = mq.client_args();
        a.insert(a.end(), {"-t", topic, "-m", payload, "-q", "1"});
        run_result r = run_program(find_program("mosquitto_pub"), a);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string t(int n, const char *leaf) const
    {
        return "ombrix/" + node + "/" + std::to_string(n) + "/" + leaf;
    }
    int counter(int n) const { return std::stoi(inst.read(std::to_string(n) + "_RLC")); }
};

} // namespace

// --- The connection -------------------------------------------------------

// After a first attempt (or a loss) at 0, the waits are 1, 1, 2, 4 s ...
// (±10 %) on the hub's clock, each at most 1.1 times the time away so far:
// the next attempts fall within
//   1st [0.9, 1.1]  2nd [1.8, 2.31]  3rd [3.42, 4.86]  4th [6.49, 10.2]
//   5th [12.3, 21.4]  6th after 23.4

TEST_F(link_fixture, TlsBrokerRestartIsCaughtSoonAndCostsLittle)
{
    make_certificates(inst.root);
    mq.tls = true;
    mq.start();
    cafile = inst.root + "/ca.crt";
    virtual_clock = true;
    start_hub();
    subscriber sub;
    subscribe(sub, "ombrix/#");
    ASSERT_TRUE(sub.wait_last("ombrix/maison/status", "online"));
    ASSERT_GE(advance(5.5), 0); // a connection that lasted: the back-off starts over

    mq.proc.stop();
    ASSERT_TRUE(wait_until([&] {
        return hub.output().find("connexion perdue") != std::string::npos;
    })) << hub.output();
    long ticks0 = cpu_ticks(hub.pid);
    auto down = steady::now();
    ASSERT_GE(advance(3.2), 0); // the 1st and 2nd attempts since the loss, refused
    EXPECT_EQ(count_of(hub.output(), "connexion refusée"), 1u) << hub.output();
    std::this_thread::sleep_for(500ms); // the link asleep until its next attempt
    long away_ticks = cpu_ticks(hub.pid) - ticks0;
    double away_s = std::chrono::duration<double>(steady::now() - down).count();
    double cpu = double(away_ticks) / double(sysconf(_SC_CLK_TCK)) / away_s;
    std::printf("TLS : %.1f %% d'un cœur pendant l'absence du courtier (%ld ticks en %.1f s)\n",
                cpu * 100, away_ticks, away_s);
    RecordProperty("cpu_away_percent", std::to_string(cpu * 100));
    // A spinning loop holds a whole core; a sleeping one almost nothing.
    EXPECT_LT(cpu, 0.5);

    mq.start();
    EXPECT_EQ(connections(), 1u); // asleep: the broker's return is seen at the next attempt
    ASSERT_GE(advance(1.7), 0);   // 4.9 s after the loss: the 3rd attempt is over
    EXPECT_TRUE(wait_until([&] { return connections() == 2; }, 2000ms)) << hub.output();
    std::string log = hub.output();
    EXPECT_EQ(count_of(log, "connexion perdue"), 1u) << log;
    EXPECT_EQ(count_of(log, "connexion refusée"), 1u) << log;
    subscriber fresh;
    subscribe(fresh, "ombrix/#");
    EXPECT_TRUE(fresh.wait_last("ombrix/maison/status", "online"));
}

// Each refusal once, naming its fix, however many attempts the broker saw:
// the same cause every time, whichever of the library's calls met it.
TEST_F(link_fixture, EachRefusalIsToldOnceWithItsFix)
{
    struct row {
        const char *name;
        std::function<void(link_fixture &)> setup;
        const char *said;
        bool broker; // the attempts are counted by the broker's log
    };
    const row rows[] = {
        {"autorité inconnue",
         [](link_fixture &f) {
             make_certificates(f.inst.root);
             f.mq.tls = true;
             f.mq.start();
             f.cafile = f.inst.root + "/other.crt";
         },
         "vérifiez cafile", true},
        {"mauvais mot de passe",
         [](link_fixture &f) {
             f.mq.start();
             f.password = "faux";
         },
         "vérifiez username (« hub ») et le mot de passe de password_file", true},
        {"pas de courtier", [](link_fixture &) {}, "connexion refusée (rien n'écoute", false},
        {"nom inconnu", [](link_fixture &f) { f.host = "courtier.invalid"; }, "nom introuvable",
         false},
    };
    virtual_clock = true;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        link_fixture &f = *this;
        r.setup(f);
        start_hub(false);
        ASSERT_TRUE(wait_until([&] { return hub.output().find(r.said) != std::string::npos; }))
            << hub.output();
        long ticks0 = cpu_ticks(hub.pid);
        ASSERT_GE(advance(23), 0); // five more attempts, six in all
        long ticks = cpu_ticks(hub.pid) - ticks0;
        std::string log = hub.output();
        EXPECT_EQ(count_of(log, r.said), 1u) << log;
        EXPECT_EQ(count_of(log, "courtier MQTT"), 1u) << log; // and nothing else
        // An attempt that spins holds a core until its time-out (10 s).
        EXPECT_LT(double(ticks) / double(sysconf(_SC_CLK_TCK)), 1.0) << "CPU de 5 essais";
        if (r.broker) {
            EXPECT_TRUE(wait_until([&] { return attempts() >= 6; }, 2000ms));
            EXPECT_EQ(attempts(), 6u) << read_file_text(mq.dir + "/mosquitto.log") << log;
        }
        EXPECT_EQ(log.find(PASS), std::string::npos);
        EXPECT_EQ(hub.stop(), 0) << log;
        if (mq.proc.pid > 0)
            mq.proc.stop();
        unlink((mq.dir + "/mosquitto.log").c_str());
        mq.tls = false;
        cafile.clear();
        password = PASS;
        host = "127.0.0.1";
    }
}

TEST_F(link_fixture, ACauseIsToldAgainWhenItChangesAndConnectedAlways)
{
    virtual_clock = true;
    start_hub(false);
    auto refused = [&] { return count_of(hub.output(), "refusée (rien"); };
    ASSERT_TRUE(wait_until([&] { return refused() == 1; })) << hub.output();
    mq.start();
    ASSERT_GE(advance(1.2), 0); // the 2nd attempt
    ASSERT_TRUE(wait_until([&] { return connections() == 1; }, 2000ms)) << hub.output();
    mq.proc.stop();
    ASSERT_TRUE(wait_until([&] {
        return hub.output().find("connexion perdue") != std::string::npos;
    })) << hub.output();
    // Away for 1.2 s when lost: the next attempt within [2.28, 2.52], the
    // one after it not before 4.3 s.
    ASSERT_GE(advance(1.4), 0);
    EXPECT_EQ(refused(), 2u) << hub.output();
    mq.start();
    // Within a minute of the first: a journal merging identical lines hid it.
    ASSERT_GE(advance(2.8), 0); // 5.4 s: the attempt after it, at most 5.29 s
    EXPECT_TRUE(wait_until([&] { return connections() == 2; }, 2000ms)) << hub.output();
    EXPECT_EQ(refused(), 2u) << hub.output();
}

// A broker that takes each connection and drops it at once: such a
// connection does not last, so the waits keep doubling.
TEST_F(link_fixture, BackOffDoublesWhileConnectionsDoNotLast)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(mq.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 8), 0);
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        while (!done) {
            pollfd p = {ls, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                int c = accept(ls, nullptr, nullptr);
                ++accepted; // before the close that ends the attempt
                close(c);
            }
        }
    });
    virtual_clock = true;
    start_hub(false);
    ASSERT_TRUE(wait_until([&] {
        return hub.output().find("avant sa réponse") != std::string::npos;
    })) << hub.output();
    // (instant, attempts over by then, the first included) from the bounds
    // above: a wait of 1 s each time would make 4 by 3.4 s, no wait at all
    // many more.
    const std::pair<double, int> steps[] = {{0.85, 1}, {1.15, 2}, {1.75, 2}, {2.35, 3},
                                            {3.4, 3},  {4.9, 4},  {6.45, 4}, {10.3, 5}};
    int64_t t0 = hub_clock_call(clock_socket(), "now"), now = t0;
    ASSERT_GE(t0, 0);
    for (auto [at, want] : steps) {
        now = advance(at - double(now - t0) / 1e9);
        ASSERT_GE(now, 0);
        EXPECT_EQ(accepted.load(), want) << "à " << at << " s";
    }
    done = true;
    acceptor.join();
    close(ls);
    EXPECT_EQ(count_of(hub.output(), "fermée par le courtier avant sa réponse"), 1u)
        << hub.output();
}

// --- Home Assistant conventions --------------------------------------------

TEST_F(link_fixture, BirthMessageGetsDiscoveryAndStatesAgain)
{
    mq.start();
    start_hub();
    subscriber sub;
    subscribe(sub);
    std::string config = "homeassistant/cover/maison/volet1/config";
    ASSERT_TRUE(wait_until([&] { return sub.on(config).size() == 1; }));
    publish("homeassistant/status", "offline");
    std::this_thread::sleep_for(300ms);
    // Home Assistant going away must not set off a new round; its return is what does.
    EXPECT_EQ(sub.on(config).size(), 1u);
    publish("homeassistant/status", "online");
    ASSERT_TRUE(wait_until([&] { return sub.on(config).size() == 2; })) << hub.output();
    // An empty retained payload on a discovery topic removes the entity, so the second message has
    // to carry the full configuration.
    EXPECT_FALSE(sub.on(config).back().second.empty());
    EXPECT_TRUE(wait_until([&] { return sub.on("ombrix/maison/status").size() == 2; }));
}

TEST_F(link_fixture, ANewNodeWithdrawsTheOldOnesRetainedTopics)
{
    mq.start();
    start_hub();
    publish(t(1, "set"), "CLOSE");
    subscriber before;
    subscribe(before);
    ASSERT_TRUE(before.wait_last(t(1, "state"), "closed"));
    ASSERT_EQ(hub.stop(), 0);
    node = "atelier"; // the board renamed
    start_hub();
    subscriber after;
    ASSERT_TRUE(wait_until([&] {
        subscriber probe;
        subscribe(probe);
        // The retained topics come after the subscription, the new node's among them.
        if (!wait_until(
                [&] { return !probe.on("homeassistant/cover/atelier/volet1/config").empty(); },
                1000ms))
            return false;
        return probe.on("homeassistant/cover/maison/volet1/config").empty() &&
               probe.on("ombrix/maison/status").empty() &&
               probe.on("ombrix/maison/1/state").empty();
    })) << hub.output();
    subscribe(after);
    std::this_thread::sleep_for(300ms);
    for (const char *gone : {"homeassistant/cover/maison/volet1/config",
                             "homeassistant/binary_sensor/maison/hub/config",
                             "ombrix/maison/status", "ombrix/maison/1/state"})
        EXPECT_TRUE(after.on(gone).empty()) << gone;
    EXPECT_EQ(read_file_text(inst.root + "/hub.state.node"), "atelier\nhomeassistant\n");
    EXPECT_EQ(hub.stop(), 0);
    // Started again under the same name: nothing of its own is withdrawn.
    start_hub();
    subscriber again;
    subscribe(again);
    EXPECT_TRUE(
        again.wait_last("homeassistant/cover/atelier/volet1/config",
                        after.on("homeassistant/cover/atelier/volet1/config").back().second));
}

TEST_F(link_fixture, TheBoardIsADeviceEachShutterHangsFrom)
{
    mq.start();
    int http_port = free_loopback_port();
    extra = "[http]\nlisten = \"127.0.0.1:" + std::to_string(http_port) + "\"\n";
    start_hub();
    subscriber sub;
    subscribe(sub, "homeassistant/#");
    ASSERT_TRUE(wait_until([&] {
        return !sub.on("homeassistant/binary_sensor/maison/hub/config").empty() &&
               !sub.on("homeassistant/cover/maison/volet1/config").empty();
    }));
    json board = json::parse(sub.on("homeassistant/binary_sensor/maison/hub/config")[0].second);
    json cover = json::parse(sub.on("homeassistant/cover/maison/volet1/config")[0].second);
    EXPECT_EQ(board["device"]["identifiers"][0], "ombrix_maison");
    EXPECT_EQ(board["device"]["name"], "maison");
    EXPECT_EQ(board["device"]["sw_version"], "1.0.0");
    EXPECT_TRUE(board["device"]["model"].is_string());
    // The address comes from the [http] listen entry written above, not from a fixed value.
    EXPECT_EQ(board["device"]["configuration_url"],
              "http://127.0.0.1:" + std::to_string(http_port) + "/");
    EXPECT_EQ(board["state_topic"], "ombrix/maison/status");
    // Must equal the board's own identifier, as this is how Home Assistant ties the two devices
    // together.
    EXPECT_EQ(cover["device"]["via_device"], "ombrix_maison");
    for (const json &j : {board, cover}) {
        EXPECT_EQ(j["origin"]["name"], "ombrix-hub");
        EXPECT_EQ(j["origin"]["sw_version"], "1.0.0");
        EXPECT_EQ(j["origin"]["support_url"], "https://github.com/ombrix/ombrix#readme");
    }
}

// Home Assistant reads "stopped" by the state it had (closed after closing),
// which a replay of the retained topics does not have: live and replayed
// must read the same.
TEST_F(link_fixture, AStoppedShutterWithoutPositionIsOpenLiveAndOnReplay)
{
    mq.start();
    start_hub();
    subscriber live;
    subscribe(live, "ombrix/#");
    publish(t(1, "set"), "CLOSE");
    ASSERT_TRUE(live.wait_last(t(1, "state"), "closed"));
    publish(t(1, "set"), "STOP"); // within a minute of the move: sent
    // 100 plus the close and the stop: the stop really used a code, so the state checked next
    // follows an order that was sent.
    ASSERT_TRUE(wait_until([&] { return counter(1) == 102; }));
    EXPECT_TRUE(live.wait_last(t(1, "state"), "open")) << read_file_text(live.path);
    subscriber replay;
    subscribe(replay, "ombrix/#");
    EXPECT_TRUE(replay.wait_last(t(1, "state"), "open"));
    EXPECT_TRUE(replay.on(t(1, "state")).back().first); // retained
}

TEST_F(link_fixture, StopAtRestRepublishesTheState)
{
    mq.start();
    // Half a second of travel each way, so the shutter reaches its end and comes to rest quickly.
    extra = "[shutter.1]\ntravel_up_s = 0.5\ntravel_down_s = 0.5\n";
    start_hub();
    subscriber sub;
    subscribe(sub, "ombrix/#");
    publish(t(1, "set"), "OPEN");
    ASSERT_TRUE(sub.wait_last(t(1, "position"), "100"));
    ASSERT_TRUE(sub.wait_last(t(1, "state"), "open"));
    // Lets late messages of the move arrive first, so that the one counted below can only be the
    // answer to the stop.
    std::this_thread::sleep_for(300ms);
    size_t states = sub.on(t(1, "state")).size();
    publish(t(1, "set"), "STOP");
    ASSERT_TRUE(wait_until([&] { return sub.on(t(1, "state")).size() == states + 1; }))
        << hub.output();
    EXPECT_EQ(sub.on(t(1, "state")).back().second, "open");
    // 100 plus the opening alone.
    EXPECT_EQ(counter(1), 101); // no stop sent
}
