// ombrix-hub's web side: its small parsers, the start-up refusals, and the
// REST API and event stream of a running web-only hub (no broker) on a
// throwaway config/ with simulated pins. Counter files and the pin trace
// show what went out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker.h"
#include "harness.h"
#include "hub/backup/backup.h"
#include "hub/hub.h"
#include "hub/texts.h"
#include "hub/web/parts.h"
#include "hub_clock.h"
#include "plan/plan.h"
#include "records/records.h"
#include "rtl_samples.h"
#include "rts_trace.h"
#include "tiny_fs.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;
using namespace ombrix::hub;
using namespace ombrix::plan;

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr int ADDR1 = 0x123456, ADDR3 = 0x654321;
const std::string TOKEN = "9fK2-jeton-de-test-Zq81";

struct reply {
    int status = 0;
    std::string head, body;
};

// One request as bytes, on its own connection, so that paths and headers
// go out exactly as written.
reply raw_request(int port, const std::string &bytes)
{
    reply r;
    int s = connect_loopback(port);
    if (s < 0)
        return r;
    if (write(s, bytes.data(), bytes.size()) < 0) {
        close(s);
        return r;
    }
    std::string text = read_until(s, [](const std::string &) { return false; });
    close(s);
    size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
        return r;
    r.status = std::stoi(text.substr(9, 3));
    r.head = text.substr(0, end);
    r.body = text.substr(end + 4);
    return r;
}

reply request(int port, const std::string &method, const std::string &path,
              const std::string &token = "", const std::string &body = "",
              const std::string &extra_headers = "")
{
    std::string bytes = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + extra_headers;
    if (!token.empty())
        bytes += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty())
        bytes +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    return raw_request(port, bytes + "\r\n" + body);
}

// A web-only hub on its own port, its journal in hub.log and its pin trace
// written when it stops.
struct web_hub {
    install inst;
    int port = 0;
    pid_t pid = -1;
    std::string token; // "" for a hub without one

    // travel: shutter 1's full travel each way; state: the saved positions
    // it starts from; env: more of the hub's environment.
    // extra: more of hub.toml, after shutter 1's section, @ROOT@ standing for
    // the install's directory; place_state: puts
    // something at the state file's path before the start.
    explicit web_hub(const std::string &with_token = "", int travel = 20,
                     const std::string &state = "", const std::vector<std::string> &env_more = {},
                     const std::string &extra = "",
                     const std::function<void(const std::string &)> &place_state = nullptr)
        : token(with_token)
    {
        inst.shutter(1, settings(ADDR1, TYPE_SOMFY), "7");
        inst.shutter(2, settings(4, TYPE_BUBENDORFF), "5");
        inst.shutter(3, settings(ADDR3, TYPE_SOMFY_STOP), "20");
        port = free_loopback_port();
        std::string http = "[http]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
        if (!token.empty()) {
            write_file_text(inst.root + "/jeton", token + "\n");
            chmod((inst.root + "/jeton").c_str(), 0600);
            http += "token_file = \"" + inst.root + "/jeton\"\n";
        }
        std::string t = std::to_string(travel), more_conf = extra;
        for (size_t at; (at = more_conf.find("@ROOT@")) != std::string::npos;)
            more_conf.replace(at, 6, inst.root);
        write_file_text(inst.root + "/hub.toml", "config = \"" + inst.dir + "\"\nstate_file = \"" +
                                                     inst.root + "/state.json\"\n" + http +
                                                     "[shutter.1]\ntravel_up_s = " + t +
                                                     "\ntravel_down_s = " + t + "\n" + more_conf);
        if (!state.empty())
            write_file_text(inst.root + "/state.json", state);
        if (place_state)
            place_state(inst.root + "/state.json");
        std::vector<std::string> more = {"OMBRIX_GPIO_TRACE=" + inst.root + "/hub.vcd",
                                         hub_clock_env(clock_socket())};
        more.insert(more.end(), env_more.begin(), env_more.end());
        pid = spawn_logged({OMBRIX_HUB_BIN, "--conf", inst.root + "/hub.toml"},
                           inst.root + "/hub.log", program_env(more, inst.root), true);
        wait_until([&] { return loopback_port_open(port); });
    }
    ~web_hub()
    {
        if (pid > 0)
            stop_process(pid, SIGKILL);
    }
    reply call(const std::string &method, const std::string &path, const std::string &body = "")
    {
        return request(port, method, path, token, body);
    }
    int counter(int n) const { return std::atoi(inst.read(std::to_string(n) + "_RLC").c_str()); }
    std::string clock_socket() const { return inst.root + "/clock.sock"; }
    // Virtual time: every timer due within s seconds has run.
    int64_t advance(double s) const { return hub_advance(clock_socket(), s); }
    std::string log() const { return read_file_text(inst.root + "/hub.log"); }
    // Stops the hub, expecting a clean exit, and reads back the pin trace.
    rts_trace::vcd stop()
    {
        EXPECT_EQ(stop_process(pid), 0) << log();
        pid = -1;
        return rts_trace::parse_vcd(read_file_text(inst.root + "/hub.vcd"));
    }
};

struct frame {
    int command, rolling_code, address;
    bool operator==(const frame &) const = default;
};

// One entry per command on the air (its first frame; the repeats match it).
std::vector<frame> commands_sent(const rts_trace::vcd &v)
{
    std::vector<frame> out;
    for (const auto &f : rts_trace::decode(rts_trace::runs_of(v, 29)))
        if (f.wakeup)
            out.push_back({f.command(), f.rolling_code(), f.address()});
    return out;
}

// Server-Sent Events as they arrive on one open stream.
struct event_stream {
    int s = -1;
    std::string text;

    event_stream(int port, const std::string &token = "")
    {
        s = connect_loopback(port);
        std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept: text/event-stream\r\n"
                          // as browsers send it: events must not wait in a compressor
                          "Accept-Encoding: gzip, deflate, br\r\n";
        if (!token.empty())
            req += "Authorization: Bearer " + token + "\r\n";
        req += "\r\n";
        if (s >= 0 && write(s, req.data(), req.size()) < 0) {
            close(s);
            s = -1;
        }
    }
    ~event_stream()
    {
        if (s >= 0)
            close(s);
    }
    // Waits for an event of shutter n for which want(event) holds, among
    // those received so far and those to come.
    bool wait_for(int n, const std::function<bool(const json &)> &want)
    {
        auto seen = [&](const std::string &t) {
            for (const json &e : events_in(t))
                if (e.is_object() && e.value("numero", -1) == n && want(e))
                    return true;
            return false;
        };
        auto seen_with = [&](const std::string &more) { return seen(text + more); };
        text += read_until(s, seen_with, 10000ms);
        return seen(text);
    }
    // The shutter states carried by the events of a stream's text. Each
    // event is written whole, so chunk framing never splits one.
    static std::vector<json> events_in(const std::string &t)
    {
        std::vector<json> out;
        const std::string mark = "event: volet\ndata: ";
        for (size_t at = 0; (at = t.find(mark, at)) != std::string::npos;) {
            size_t start = at + mark.size(), end = t.find('\n', start);
            if (end == std::string::npos)
                break;
            out.push_back(json::parse(t.substr(start, end - start), nullptr, false));
            at = end;
        }
        return out;
    }
};

std::string state_of(const json &e) { return e.value("etat", std::string()); }

} // namespace

// --- Parsers -----------------------------------------------------------------

TEST(WebParsers, ListenAddresses)
{
    struct row {
        const char *listen;
        bool ok;
        const char *host;
        int port;
        bool loopback;
    } rows[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
        {"127.1.2.3:1", true, "127.1.2.3", 1, true},
        {"localhost:65535", true, "localhost", 65535, true},
        {"[::1]:8080", true, "::1", 8080, true},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
        {"192.168.1.20:80", true, "192.168.1.20", 80, false},
        {"[::]:8080", true, "::", 8080, false},
        {"128.0.0.1:8080", true, "128.0.0.1", 8080, false},
        {"127.0.0.1", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {":8080", false, "", 0, false},
        {"127.0.0.1:0", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:99999999999", false, "", 0, false},
        {"127.0.0.1:-1", false, "", 0, false},
        {"127.0.0.1:80a", false, "", 0, false},
        {"::1:8080", false, "", 0, false},
        {"[::1]8080", false, "", 0, false},
        {"[nope]:8080", false, "", 0, false},
        {"", false, "", 0, false},
    };
    for (const row &r : rows) {
        std::string host;
        int port = 0;
        ASSERT_EQ(web_parse_listen(r.listen, host, port), r.ok) << r.listen;
        if (!r.ok)
            continue;
        EXPECT_EQ(host, r.host) << r.listen;
        EXPECT_EQ(port, r.port) << r.listen;
        EXPECT_EQ(web_is_loopback(host), r.loopback) << r.listen;
    }
}

TEST(WebParsers, PositionBodies)
{
    struct row {
        const char *body;
        int position; // -1: refused
    } rows[] = {
        {R"({"position": 0})", 0},
        {R"({"position":100})", 100},
        {" {\n\"position\" : 42 }\n", 42},
        {R"({"position": 101})", -1},
        {R"({"position": -1})", -1},
        {R"({"position": 50.5})", -1},
        {R"({"position": 5e1})", -1},
        {R"({"position": "50"})", -1},
        {R"({"position": null})", -1},
        {R"({"position": 50, "vite": true})", -1},
        {R"({"Position": 50})", -1},
        {R"([50])", -1},
        {R"(50)", -1},
        {R"({"position": 99999999999999999999})", -1},
        {R"({"position": 50})"
         " x",
         -1},
        {"", -1},
    };
    for (const row &r : rows) {
        int p = -7;
        EXPECT_EQ(web_parse_position(r.body, p), r.position >= 0) << r.body;
        EXPECT_EQ(p, r.position >= 0 ? r.position : -7) << r.body;
    }
}

TEST(WebParsers, Secrets)
{
    EXPECT_TRUE(web_same_secret("abc123", "abc123"));
    for (const char *given : {"", "abc12", "abc1234", "Abc123", "abc124", "abc123\n"})
        EXPECT_FALSE(web_same_secret(given, "abc123")) << given;
}

// --- Start-up ------------------------------------------------------------------

TEST(WebStart, RefusesUnsafeOrBrokenSettings)
{
    install inst;
    write_file_text(inst.root + "/ouvert", TOKEN + "\n");
    chmod((inst.root + "/ouvert").c_str(), 0644);
    write_file_text(inst.root + "/vide", "\n");
    chmod((inst.root + "/vide").c_str(), 0600);
    write_file_text(inst.root + "/espace", "deux mots\n");
    chmod((inst.root + "/espace").c_str(), 0600);
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof a;
    getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string busy_port = std::to_string(ntohs(a.sin_port));
    const std::string free = std::to_string(free_loopback_port());

    struct row {
        std::string http;
        int status;
        std::string message;
    } rows[] = {
        {"listen = \"0.0.0.0:" + free + "\"", 2,
         "n'est pas une adresse de cette machine seule : donnez un token_file"},
        {"listen = \"192.168.1.20\"", 2, "attendu hôte:port"},
        {"listen = \"127.0.0.1:" + free + "\"\ntoken_file = \"" + inst.root + "/ouvert\"", 2,
         "lisible par le groupe ou par tous"},
        {"listen = \"0.0.0.0:" + free + "\"\ntoken_file = \"" + inst.root + "/ouvert\"", 2,
         "lisible par le groupe ou par tous"},
        {"listen = \"127.0.0.1:" + free + "\"\ntoken_file = \"" + inst.root + "/vide\"", 2,
         "ne contient pas de jeton"},
        {"listen = \"127.0.0.1:" + free + "\"\ntoken_file = \"" + inst.root + "/espace\"", 2,
         "sans espace"},
        {"listen = \"127.0.0.1:" + busy_port + "\"", 1, "impossible d'écouter sur 127.0.0.1:"},
    };
    for (const row &r : rows) {
        write_file_text(inst.root + "/hub.toml",
                        "config = \"" + inst.dir + "\"\n[http]\n" + r.http + "\n");
        run_result res = run_program(OMBRIX_HUB_BIN, {"--conf", inst.root + "/hub.toml"});
        EXPECT_EQ(res.status, r.status) << r.http << "\n" << res.out << res.err;
        EXPECT_NE((res.out + res.err).find(r.message), std::string::npos) << r.http << "\n"
                                                                          << res.out << res.err;
        EXPECT_EQ((res.out + res.err).find(TOKEN), std::string::npos);
        EXPECT_EQ(res.out.find("démarré"), std::string::npos) << res.out; // it never was
    }
    close(busy);
}

// --- REST API ------------------------------------------------------------------

TEST(WebApi, ListsEveryShutterAndServesThePage)
{
    web_hub hub(TOKEN);
    reply list = hub.call("GET", "/api/volets");
    ASSERT_EQ(list.status, 200) << list.head;
    EXPECT_NE(list.head.find("Content-Type: application/json"), std::string::npos);
    json j = json::parse(list.body, nullptr, false);
    ASSERT_TRUE(j.is_array()) << list.body;
    ASSERT_EQ(j.size(), 3u);
    const char *types[] = {"somfy", "bubendorff", "somfy_stop"};
    const char *labels[] = {"Somfy", "Bubendorff", "Somfy + stop"};
    // What the page offers each: a wired shutter has no stop and nothing to
    // pair, one without travel times no position.
    const json takes[] = {
        {"up", "down", "stop", "position", "my", "prog", "unprog"},
        {"up", "down"},
        {"up", "down", "stop", "my", "prog", "unprog"},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(j[i]["numero"], i + 1);
        EXPECT_EQ(j[i]["nom"], "volet");
        EXPECT_EQ(j[i]["type"], types[i]);
        EXPECT_EQ(j[i]["libelle"], labels[i]);
        EXPECT_EQ(j[i]["capacites"], takes[i]) << j[i];
        EXPECT_EQ(j[i]["position"], -1); // nothing known yet
        EXPECT_TRUE(j[i]["etat"].is_string());
        EXPECT_EQ(j[i]["positionnable"], i == 0); // the only one with travel times
    }

    // The page itself needs no token and carries the dialogues' own texts.
    reply page = request(hub.port, "GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
    for (const char *text : {HUB_PAGE_PAIR, HUB_PAGE_UNPAIR}) {
        std::string escaped;
        for (char c : std::string(text))
            escaped += c == '\'' ? std::string("&#39;") : std::string(1, c);
        EXPECT_NE(page.body.find(escaped), std::string::npos) << text;
    }
    EXPECT_EQ(
        request(hub.port, "GET", "/api/volets", "", "", "Authorization: bearer " + TOKEN + "\r\n")
            .status,
        200);
    for (const char *file : {"/app.js", "/style.css", "/index.html"})
        EXPECT_EQ(request(hub.port, "GET", file).status, 200) << file;
}

// The page shows the backup's state, as the MQTT topic says it: the cause
// while the key is away, nothing once the copy follows.
TEST(WebApi, TheBackupsStateIsThereForThePage)
{
    web_hub hub("", 20, "", {}, "[backup]\ndir = \"@ROOT@/cle\"\n");
    auto state = [&] {
        json j = json::parse(hub.call("GET", "/api/sauvegarde").body, nullptr, false);
        return j.is_object() && j["etat"].is_string() ? j["etat"].get<std::string>() : "?";
    };
    std::string s;
    EXPECT_TRUE(wait_until([&] { return (s = state()).find("absent") != std::string::npos; })) << s;
    ASSERT_EQ(mkdir((hub.inst.root + "/cle").c_str(), 0755), 0);
    hub.advance(double(BACKUP.retry_ms) / 1000);
    EXPECT_TRUE(wait_until([&] { return (s = state()) == BACKUP_STATUS_OK; })) << s;
    EXPECT_EQ(read_file_text(hub.inst.root + "/cle/1_RLC"), "7");
    EXPECT_NE(request(hub.port, "GET", "/").body.find("id=\"sauvegarde\""), std::string::npos);
    EXPECT_NE(request(hub.port, "GET", "/app.js").body.find("/api/sauvegarde"), std::string::npos);
    EXPECT_EQ(hub.call("POST", "/api/sauvegarde").status, 405);
    hub.stop();
}

TEST(WebApi, OrdersGoOutUnderTheLockWithTheirCounters)
{
    web_hub hub;
    auto accepted = [&](int n, const std::string &order, const std::string &body = "") {
        reply r = hub.call("POST", "/api/volets/" + std::to_string(n) + "/" + order, body);
        EXPECT_EQ(r.status, 202) << order << " " << r.body;
        json j = json::parse(r.body, nullptr, false);
        EXPECT_EQ(j["numero"], n);
        EXPECT_EQ(j["ordre"], order);
    };
    accepted(1, "up");
    ASSERT_TRUE(wait_until([&] { return hub.counter(1) == 8; }));
    accepted(1, "prog");
    ASSERT_TRUE(wait_until([&] { return hub.counter(1) == 9; }));
    accepted(1, "unprog");
    ASSERT_TRUE(wait_until([&] { return hub.counter(1) == 10; }));
    accepted(3, "prog");
    ASSERT_TRUE(wait_until([&] { return hub.counter(3) == 21; }));
    accepted(2, "down");
    ASSERT_TRUE(wait_until([&] {
        return hub.log().find("volet 2 : descente") != std::string::npos;
    })) << hub.log();
    accepted(1, "down");
    ASSERT_TRUE(wait_until([&] { return hub.counter(1) == 11; }));
    accepted(1, "position", R"({"position": 50})");
    ASSERT_TRUE(wait_until([&] {
        return hub.log().find("volet 1 : position 50") != std::string::npos;
    })) << hub.log();

    rts_trace::vcd v = hub.stop();
    ASSERT_TRUE(v.ok);
    std::vector<frame> sent = commands_sent(v);
    ASSERT_GE(sent.size(), 6u);
    std::vector<frame> want = {
        {2, 7, ADDR1}, {8, 8, ADDR1}, {8, 9, ADDR1}, {8, 20, ADDR3}, {4, 10, ADDR1}};
    EXPECT_EQ(std::vector<frame>(sent.begin(), sent.begin() + 5), want);
    // The set position moves the shutter by radio from where it was assumed.
    EXPECT_EQ(sent[5].address, ADDR1);
    EXPECT_EQ(sent[5].rolling_code, 11);
    // The wired shutter: one pulse on its lowering pin, nothing on the other.
    std::vector<rts_trace::pin_write> down = rts_trace::writes_of(v, 5);
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(down.back().level, 0);
    EXPECT_NE(std::find_if(down.begin(), down.end(), [](auto &w) { return w.level == 1; }),
              down.end());
    for (const auto &w : rts_trace::writes_of(v, 4))
        EXPECT_EQ(w.level, 0);
    EXPECT_EQ(hub.counter(2), 5);
}

// Set positions with 2 s of travel each way: one train (0.503 s) is then a
// quarter of the travel, so where a stop can go out, and what it costs to
// send another movement, shows in the result. On virtual time, every
// landing is exact.
TEST(WebApi, SetPositionsLandAsNearAsTheTransmitterAllows)
{
    struct row {
        const char *what;
        std::vector<std::pair<std::string, double>> orders; // up or a position; s let pass after
        bool closed;                                        // starts closed (else unknown)
        int want;
        int commands; // sent in all
    };
    const std::string closed =
        R"({"shutters": {"1": {"key": "1_123456", "state": "closed", "position": 0}}})";
    const row rows[] = {
        // Already opening toward the target (35 at 0.70 s): the stop alone,
        // at its instant, 0.9 s after the up's first frame.
        {"devant", {{"up", 0.2}, {"45", 0}}, true, 45, 2},
        // Behind an opening shutter (50.1 at 1.00 s), nearer than half the
        // shortest movement: no landing is nearer than where a stop leaves it.
        {"derrière, proche", {{"up", 0.5}, {"45", 0}}, true, 50, 2},
        {"derrière, loin", {{"up", 0.5}, {"10", 0}}, true, 10, 3},
        // From unknown, a set position goes to an end first; an open order
        // meanwhile cancels its second leg.
        {"ouverture après une position", {{"60", 0.2}, {"up", 0}}, false, 100, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        web_hub hub("", 2, r.closed ? closed : "");
        for (const auto &[order, s] : r.orders) {
            reply res =
                std::isdigit(static_cast<unsigned char>(order[0]))
                    ? hub.call("POST", "/api/volets/1/position", R"({"position": )" + order + "}")
                    : hub.call("POST", "/api/volets/1/" + order);
            ASSERT_EQ(res.status, 202) << order << " " << res.body;
            hub.advance(s); // from the end of the order's frames
        }
        hub.advance(5);
        json j = json::parse(hub.call("GET", "/api/volets").body, nullptr, false);
        ASSERT_TRUE(j.is_array());
        EXPECT_EQ(j[0]["position"], r.want) << hub.log();
        EXPECT_TRUE(j[0]["etat"] == "stopped" || j[0]["etat"] == "open") << j[0];
        int sent = hub.counter(1) - 7;
        hub.advance(60); // and nothing more goes out
        EXPECT_EQ(hub.counter(1) - 7, sent);
        EXPECT_EQ(json::parse(hub.call("GET", "/api/volets").body, nullptr, false), j);
        EXPECT_EQ(sent, r.commands) << hub.log();
        hub.stop();
    }
}

// Each train of a virtual-clock trace on the transmitter pin, a new one at
// each wake-up: its first frame as decoded, how many frames carry exactly
// its bytes back to back (each repeat right after the gap of the one
// before), and when it starts.
struct train_seen {
    int command, rolling_code, address, frames;
    int64_t start_ns;
    bool operator==(const train_seen &) const = default;
};
std::ostream &operator<<(std::ostream &o, const train_seen &t)
{
    return o << "{cmd " << t.command << ", code " << t.rolling_code << ", addr " << t.address
             << ", " << t.frames << " frames, at " << t.start_ns << " ns}";
}
std::vector<train_seen> trains_in(const rts_trace::vcd &v)
{
    constexpr int64_t FIRST_US = 9415 + 89565 + 2 * 2 * 2560 + 4550 + 640 + 56 * 2 * 640 + 30415,
                      REPEAT_US = 7 * 2 * 2560 + 4550 + 640 + 56 * 2 * 640 + 30415;
    std::vector<train_seen> out;
    const rts_trace::frame_seen *first = nullptr;
    for (const rts_trace::frame_seen &f : rts_trace::decode(rts_trace::runs_of(v, 29))) {
        if (f.wakeup) {
            first = &f;
            out.push_back({f.command(), f.rolling_code(), f.address(), 0, f.start_ns});
        }
        if (first == nullptr || !f.checksum_ok() || !f.manchester_ok ||
            !std::equal(f.bytes, f.bytes + 7, first->bytes) || f.hw_syncs != (f.wakeup ? 2 : 7) ||
            f.start_ns !=
                first->start_ns +
                    (f.wakeup ? 0 : (FIRST_US + (out.back().frames - 1) * REPEAT_US) * 1000))
            continue; // counted nowhere: the train's count then falls short
        ++out.back().frames;
    }
    return out;
}

// [shutter.1] repeat = 2: two more repeats of each frame of the hub's
// trains, the rolling code moved once per train, the movement dated by the
// longer train; shutter 3 without the key, and ombrix from a shell on
// shutter 1, send the protocol's three frames.
TEST(WebApi, ARepeatOfTwoAddsTwoFramesToEachOfTheHubsTrains)
{
    constexpr int64_t S = 1000000000, L0 = 502755000;
    const std::string closed =
        R"({"shutters": {"1": {"key": "1_123456", "state": "closed", "position": 0}}})";
    web_hub hub("", 2, closed, {}, "repeat = 2\n");
    json j = json::parse(hub.call("GET", "/api/volets").body, nullptr, false);
    ASSERT_TRUE(j.is_array() && j.size() == 3u) << j;
    EXPECT_EQ(j[0]["repetitions"], 2);
    EXPECT_FALSE(j[1].contains("repetitions"));
    EXPECT_FALSE(j[2].contains("repetitions"));

    // Half of the 2 s travel: the stop leaves 1 s after the up's first frame.
    ASSERT_EQ(hub.call("POST", "/api/volets/1/position", R"({"position": 50})").status, 202);
    int64_t at3 = hub.advance(2);
    j = json::parse(hub.call("GET", "/api/volets").body, nullptr, false);
    EXPECT_EQ(j[0]["position"], 50) << hub.log();
    EXPECT_EQ(j[0]["etat"], "stopped");
    ASSERT_EQ(hub.call("POST", "/api/volets/3/down").status, 202);
    hub.advance(17); // its two automatic stops
    ASSERT_EQ(hub.counter(3), 23) << hub.log();
    std::string shell = hub.inst.root + "/shell.vcd";
    ASSERT_EQ(hub.inst.run({"1", "up"}, "", {"OMBRIX_GPIO_TRACE=" + shell}).status, 0);
    EXPECT_EQ(hub.counter(1), 10);

    rts_trace::vcd v = hub.stop();
    ASSERT_TRUE(v.ok);
    const int UP = 2, STOP = 1, DOWN = 4;
    EXPECT_EQ(trains_in(v), (std::vector<train_seen>{
                                {UP, 7, ADDR1, 5, 0},
                                {STOP, 8, ADDR1, 5, S},
                                {DOWN, 20, ADDR3, 3, at3},
                                {STOP, 21, ADDR3, 3, at3 + L0 + 15 * S},
                                {STOP, 22, ADDR3, 3, at3 + 2 * L0 + 16 * S},
                            }));
    EXPECT_EQ(trains_in(rts_trace::parse_vcd(read_file_text(shell))),
              (std::vector<train_seen>{{UP, 9, ADDR1, 3, 0}}));
}

TEST(WebApi, BadRequestsMoveNothingAndAreLoggedOnce)
{
    web_hub hub(TOKEN);
    const std::string t = TOKEN, json_type = "application/json";
    std::string many_headers; // each line short, all of them too long
    for (int i = 0; i < 2000; ++i)
        many_headers += "X-" + std::to_string(i) + ": " + std::string(40, 'a') + "\r\n";
    struct row {
        std::string method, path, token, body, type, headers;
        int status;
    } rows[] = {
        {"GET", "/api/volets", "", "", "", "", 401},
        {"POST", "/api/volets/1/up", "faux", "", "", "", 401},
        {"POST", "/api/volets/1/down", t.substr(0, t.size() - 1), "", "", "", 401},
        {"POST", "/api/volets/1/stop", "", "", "", "Authorization: Basic Zm9vOmJhcg==\r\n", 401},
        {"POST", "/api/volets/99/up", t, "", "", "", 404},
        {"POST", "/api/volets/99999999999/up", t, "", "", "", 404},
        {"POST", "/api/volets/un/up", t, "", "", "", 404},
        {"POST", "/api/volets/1/envol", t, "", "", "", 404},
        {"GET", "/api/rien", t, "", "", "", 404},
        {"GET", "/secret.txt", "", "", "", "", 404},
        {"GET", "/api/volets/1/up", t, "", "", "", 405},
        {"DELETE", "/api/volets", t, "", "", "", 405},
        {"POST", "/index.html", "", "", "", "", 405},
        {"POST", "/api/volets/1/position", t, R"({"position": 101})", json_type, "", 400},
        {"POST", "/api/volets/3/position", t, "pas du json", json_type, "", 400},
        {"POST", "/api/volets/1/position", t, R"({"position": 50})", "text/plain", "", 415},
        {"POST", "/api/volets/1/position", t, "{\"position\": 5" + std::string(300, ' ') + "}",
         json_type, "", 413},
        {"GET", "/api/../api/volets", t, "", "", "", 400},
        {"POST", "/api/volets/2/prog", t, "", "", "", 409},
        {"POST", "/api/volets/3/position", t, R"({"position": 50})", json_type, "", 409},
        // Beyond the journal's allowance of a minute: answered, not logged.
        {"POST", "/api/volets/1/up", t, "", "", "Origin: http://ailleurs.example\r\n", 403},
        {"GET", "/api/%2e%2e/volets", t, "", "", "", 400},
        {"GET", "/api/volets", t, "", "", "X-Long: " + std::string(20000, 'a') + "\r\n", 400},
        // Beyond what the server holds of one connection: its own answer.
        {"GET", "/api/volets", t, "", "", many_headers, 431},
    };
    for (const row &r : rows) {
        std::string bytes = r.method + " " + r.path +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(hub.port) +
                            "\r\nConnection: close\r\n" + r.headers;
        if (!r.token.empty())
            bytes += "Authorization: Bearer " + r.token + "\r\n";
        if (!r.body.empty())
            bytes += "Content-Type: " + r.type +
                     "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
        reply got = raw_request(hub.port, bytes + "\r\n" + r.body);
        EXPECT_EQ(got.status, r.status) << r.method << " " << r.path << "\n" << got.head;
        json j = json::parse(got.body, nullptr, false);
        EXPECT_TRUE(r.status == 431 ||
                    (j.is_object() && j.value("erreur", std::string()).size() > 0))
            << r.method << " " << r.path << ": " << got.body;
        if (r.status == 401) {
            EXPECT_NE(got.head.find("WWW-Authenticate: Bearer"), std::string::npos);
        }
        if (r.status == 405) {
            EXPECT_NE(got.head.find("Allow: "), std::string::npos);
        }
    }
    // Read once the hub has ended: its journal writes on a thread of its own.
    rts_trace::vcd v = hub.stop();
    std::string log = hub.log();
    EXPECT_TRUE(commands_sent(v).empty());
    EXPECT_TRUE(rts_trace::writes_of(v, 4).empty() && rts_trace::writes_of(v, 5).empty());
    EXPECT_EQ(hub.counter(1), 7);
    EXPECT_EQ(hub.counter(3), 20);
    EXPECT_EQ(log.find(TOKEN.substr(0, 8)), std::string::npos) << log;
    std::vector<std::string> refused;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("requête refusée (") != std::string::npos)
            refused.push_back(line);
    ASSERT_EQ(refused.size(), 20u) << log;
    for (size_t i = 0; i < refused.size(); ++i) {
        const row &r = rows[i];
        const std::string &line = refused[i];
        std::string tail = " : " + r.method + " " + r.path + " de 127.0.0.1";
        EXPECT_NE(line.find("(" + std::to_string(r.status) + " "), std::string::npos) << line;
        EXPECT_TRUE(line.size() > tail.size() &&
                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << line;
    }
}

TEST(WebApi, FloodIsRefused)
{
    web_hub hub;
    int refused = 0;
    for (int i = 0; i < 300 && refused == 0; ++i) {
        reply r = hub.call("GET", "/api/volets");
        if (r.status == 429) {
            ++refused;
            EXPECT_NE(r.body.find("\"erreur\""), std::string::npos);
        } else {
            ASSERT_EQ(r.status, 200);
        }
    }
    EXPECT_EQ(refused, 1);
}

// --- Event stream --------------------------------------------------------------

TEST(WebEvents, StreamFollowsTheHubAndOtherPrograms)
{
    web_hub hub(TOKEN);
    event_stream es(hub.port, TOKEN);
    // Everything as it stands first.
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(es.wait_for(n, [](const json &e) { return e.contains("etat"); })) << es.text;

    ASSERT_EQ(hub.call("POST", "/api/volets/3/up").status, 202);
    EXPECT_TRUE(es.wait_for(3, [](const json &e) {
        return state_of(e) == "opening" || state_of(e) == "open"; // no travel times
    })) << es.text;

    // A command of another program, as it tells the hub.
    ASSERT_TRUE(send_to_hub(hub.inst.dir, "1 down 7"));
    EXPECT_TRUE(es.wait_for(1, [](const json &e) { return state_of(e) == "closing"; }))
        << es.text << hub.log();

    // Shutters withdrawn from config/ and added to it.
    std::remove((hub.inst.dir + "2_config.txt").c_str());
    std::remove((hub.inst.dir + "2_RLC").c_str());
    EXPECT_TRUE(es.wait_for(2, [](const json &e) { return e.value("retire", false); })) << es.text;
    hub.inst.shutter(4, "grenier 4242 0 0 1 0 30 15 450 990", "3");
    EXPECT_TRUE(es.wait_for(4, [](const json &e) {
        return e.value("nom", "") == "grenier" && e.value("type", "") == "somfy";
    })) << es.text;

    // Without the token, no stream.
    event_stream anonymous(hub.port);
    std::string head = read_until(
        anonymous.s, [](const std::string &t) { return t.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(head.rfind("HTTP/1.1 401", 0), 0u) << head;
}

TEST(WebEvents, OpenStreamsAreBoundedAndDoNotHoldCommands)
{
    web_hub hub;
    std::vector<std::unique_ptr<event_stream>> open;
    for (int i = 0; i < 128; ++i) {
        open.push_back(std::make_unique<event_stream>(hub.port));
        ASSERT_TRUE(open.back()->wait_for(3, [](const json &) { return true; })) << i;
    }
    event_stream extra(hub.port);
    std::string head = read_until(
        extra.s, [](const std::string &t) { return t.find("}\n") != std::string::npos; });
    EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
    EXPECT_NE(head.find("\"erreur\""), std::string::npos);

    // Every stream open, a command still gets through and every stream sees it.
    ASSERT_EQ(hub.call("POST", "/api/volets/1/down").status, 202);
    for (auto &s : open)
        ASSERT_TRUE(s->wait_for(1, [](const json &e) { return state_of(e) == "closing"; }));
    EXPECT_TRUE(wait_until([&] { return hub.counter(1) == 8; }));

    // The hub stops cleanly with every page still open.
    hub.stop();
}

// Streams whose pages read nothing once open: a full table refuses a new
// one without the token until its oldest is WEB_STREAM_KEEP_S old on the
// hub's clock, then ends that one for it; with the token, at once.
TEST(WebEvents, AFullTableMakesRoomForTheOwnersStream)
{
    struct row {
        const char *what;
        std::string token;
        bool waits; // for the oldest to be old enough
    } rows[] = {{"sans jeton", "", true}, {"avec le jeton", TOKEN, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        web_hub hub(r.token);
        std::vector<std::unique_ptr<event_stream>> silent;
        for (int i = 0; i < WEB_STREAMS_MAX; ++i) {
            silent.push_back(std::make_unique<event_stream>(hub.port, r.token));
            ASSERT_TRUE(silent.back()->wait_for(3, [](const json &) { return true; })) << i;
        }
        auto refused = [&] {
            event_stream more(hub.port, r.token);
            std::string head = read_until(
                more.s, [](const std::string &t) { return t.find("}\n") != std::string::npos; });
            return head.rfind("HTTP/1.1 503", 0) == 0;
        };
        if (r.waits) {
            EXPECT_TRUE(refused());
            hub.advance(WEB_STREAM_KEEP_S - 1);
            EXPECT_TRUE(refused()) << "a stream younger than the bound";
            hub.advance(1);
        }
        event_stream owner(hub.port, r.token);
        EXPECT_TRUE(owner.wait_for(3, [](const json &) { return true; })) << owner.text;
        // The oldest ended, and it alone.
        bool closed = false;
        auto never = [](const std::string &) { return false; };
        read_until(silent[0]->s, never, 10000ms, &closed);
        EXPECT_TRUE(closed);
        ASSERT_EQ(hub.call("POST", "/api/volets/1/down").status, 202);
        for (size_t i = 1; i < silent.size(); ++i)
            EXPECT_TRUE(silent[i]->wait_for(1, [](const json &e) {
                return state_of(e) == "closing";
            })) << i;
        EXPECT_TRUE(owner.wait_for(1, [](const json &e) { return state_of(e) == "closing"; }));
        hub.stop();
    }
}

// Requests a server and a proxy in front could read two ways, and paths
// with a control byte, raw or encoded: refused, and nothing moves.
TEST(WebApi, AmbiguousRequestsMoveNothing)
{
    web_hub hub(TOKEN);
    const std::string head_end = "Host: 127.0.0.1:" + std::to_string(hub.port) +
                                 "\r\nConnection: close\r\nAuthorization: Bearer " + TOKEN + "\r\n";
    const std::string position = R"({"position": 50})",
                      json_type = "Content-Type: application/json\r\n";
    auto post = [&](const std::string &path) {
        return "POST " + path + " HTTP/1.1\r\n" + head_end;
    };
    struct row {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"NUL encodé", post("/api/volets/1/up%00x") + "\r\n"},
        {"NUL encodé en fin", post("/api/volets/1/up%00") + "\r\n"},
        {"saut de ligne encodé", post("/api/volets/1/up%0a") + "\r\n"},
        {"contrôle encodé dans le numéro", post("/api/volets/1%1F/up") + "\r\n"},
        {"DEL encodé", post("/api/volets/3/down%7f") + "\r\n"},
        {"contrôle brut", post("/api/volets/1/u\x01p") + "\r\n"},
        {"deux Content-Length égaux", post("/api/volets/1/position") + json_type +
                                          "Content-Length: 16\r\nContent-Length: 16\r\n\r\n" +
                                          position},
        {"deux Content-Length différents", post("/api/volets/1/position") + json_type +
                                               "Content-Length: 16\r\ncontent-length: 0\r\n\r\n" +
                                               position},
        {"Content-Length et Transfer-Encoding",
         post("/api/volets/1/position") + json_type +
             "Content-Length: 16\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + position +
             "\r\n0\r\n\r\n"},
    };
    for (const row &r : rows) {
        reply got = raw_request(hub.port, r.bytes);
        EXPECT_TRUE(got.status == 400 || got.status == 404) << r.what << ": " << got.status << "\n"
                                                            << got.head;
    }
    // The same orders, written plainly, go through.
    EXPECT_EQ(hub.call("POST", "/api/volets/1/up").status, 202);
    EXPECT_TRUE(wait_until([&] { return hub.counter(1) == 8; }));
    rts_trace::vcd v = hub.stop();
    EXPECT_EQ(commands_sent(v), (std::vector<frame>{{2, 7, ADDR1}})) << "only the plain order";
    EXPECT_EQ(hub.counter(3), 20);
}

// --- Faults ----------------------------------------------------------------------

// Whatever is found at the state file's path, the hub starts, says once
// that the positions are unreadable, and knows none.
TEST(HubFaults, BadStateFileCostsThePositionsNotTheStart)
{
    const std::string good =
        R"({"shutters": {"1": {"key": "1_123456", "state": "closed", "position": 0}}})";
    struct row {
        const char *what;
        std::function<void(const std::string &)> place;
    } rows[] = {
        {"types",
         [](const std::string &p) { write_file_text(p, R"({"shutters":{"1":{"key":5}}})"); }},
        {"position",
         [](const std::string &p) {
             write_file_text(
                 p, R"({"shutters":{"1":{"key":"1_123456","state":"closed","position":"0"}}})");
         }},
        {"entry", [](const std::string &p) { write_file_text(p, R"({"shutters":{"1":[1]}})"); }},
        {"truncated", [&](const std::string &p) { write_file_text(p, good.substr(0, 40)); }},
        {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"symlink",
         [&](const std::string &p) {
             write_file_text(p + ".real", good);
             ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
         }},
        {"directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        web_hub hub("", 20, "", {}, "", r.place);
        reply list = hub.call("GET", "/api/volets");
        ASSERT_EQ(list.status, 200) << hub.log();
        json j = json::parse(list.body, nullptr, false);
        ASSERT_TRUE(j.is_array() && j.size() == 3u) << list.body;
        for (const json &e : j)
            EXPECT_EQ(e["position"], -1) << e;
        hub.stop();
        std::string log = hub.log(); // whole once the hub has stopped
        size_t at = log.find("illisibles : ignorées");
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(at, log.rfind("illisibles : ignorées")) << log;
    }
}

// A flood of remote presses: the positions are written at the first change,
// then at most once a second of the hub's clock, and at the end.
TEST(HubFaults, StateSavesAreCoalesced)
{
    install scratch;
    std::string flood = scratch.root + "/flood.sh";
    write_file_text(flood, "i=0\nwhile [ $i -lt 3000 ]; do\n"
                           "  c='Up (2)'; [ $((i % 2)) = 1 ] && c='Down (4)'\n"
                           "  echo \"{\\\"model\\\": \\\"Somfy-RTS\\\", \\\"id\\\": 77, "
                           "\\\"control\\\": \\\"$c\\\", \\\"counter\\\": $i}\"\n"
                           "  i=$((i + 1)); [ $((i % 300)) = 0 ] && sleep 0.05\ndone\n"
                           "echo '{\"model\": \"Somfy-RTS\", \"id\": 78, \"control\": \"Up (2)\", "
                           "\"counter\": 1}'\nexec sleep 600\n");
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    std::string root;
    auto saves = [&] {
        static int count = 0;
        alignas(inotify_event) char buf[65536];
        ssize_t len;
        while ((len = read(watch, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < len;) {
                auto *e = reinterpret_cast<const inotify_event *>(buf + i);
                i += ssize_t(sizeof(inotify_event) + e->len);
                count += e->len > 0 && std::string(e->name) == "state.json";
            }
        return count;
    };
    web_hub hub("", 20, "", {},
                "remotes = [\"77\"]\n[shutter.3]\nremotes = [\"78\"]\n[radio]\nlisten = \"sh " +
                    flood + "\"\n",
                [&](const std::string &p) {
                    root = p.substr(0, p.rfind('/'));
                    inotify_add_watch(watch, root.c_str(), IN_MOVED_TO);
                });
    ASSERT_TRUE(wait_until(
        [&] {
            json j = json::parse(hub.call("GET", "/api/volets").body, nullptr, false);
            return j.is_array() && j.size() == 3u && j[2]["etat"] == "open";
        },
        20000ms))
        << hub.log();
    int during = saves();
    EXPECT_EQ(during, 1); // at the start, on virtual time that has not moved since
    hub.advance(1);       // the changes pause for a second: not yet
    EXPECT_FALSE(wait_until([&] { return saves() > 1; }, 300ms)) << saves();
    hub.advance(1); // two seconds: the flood's changes in one save
    EXPECT_TRUE(wait_until([&] { return saves() == 2; })) << saves();
    hub.stop();
    EXPECT_EQ(saves(), 3);
    close(watch);
}

// Once a stop signal came, the hub takes no more orders, however long its
// rooms take to end (here a radio listener that ignores SIGTERM).
TEST(HubFaults, NoOrderOnceStopping)
{
    web_hub hub(
        "", 20, "", {},
        "[radio]\nlisten = \"trap '' TERM; echo $$ >@ROOT@/deaf; while :; do sleep 1; done\"\n");
    ASSERT_EQ(hub.call("POST", "/api/volets/1/up").status, 202);
    ASSERT_TRUE(wait_until([&] { return hub.counter(1) == 8; }));
    // A listener still starting would end at the signal, and the hub with it.
    pid_t deaf = 0;
    ASSERT_TRUE(wait_until(
        [&] { return (deaf = std::atoi(read_file_text(hub.inst.root + "/deaf").c_str())) > 0; }));
    ASSERT_EQ(kill(hub.pid, SIGTERM), 0);
    reply r;
    int raced = 0; // taken before the signal was, if any
    ASSERT_TRUE(wait_until([&] {
        r = hub.call("POST", "/api/volets/1/down");
        raced += r.status == 202;
        return r.status != 202;
    })) << r.status;
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_NE(r.body.find("arrêt en cours"), std::string::npos) << r.body;
    EXPECT_LE(raced, 1);
    for (int i = 0; i < 3; ++i) // and so it stays
        EXPECT_EQ(hub.call("POST", "/api/volets/3/up").status, 409);
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(hub.counter(1), 8 + raced);
    EXPECT_EQ(hub.counter(3), 20);
    // The listener's group ended here rather than after the hub's grace;
    // the hub, which waits for it, then ends by itself.
    ASSERT_EQ(kill(-deaf, SIGKILL), 0);
    int status = -1;
    ASSERT_EQ(waitpid(hub.pid, &status, 0), hub.pid);
    hub.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << hub.log();
}

// Events lost to a full inotify queue: config/ is read again whole.
TEST(HubFaults, InotifyOverflowRescansConfig)
{
    web_hub hub;
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    long max_events = 0;
    limit >> max_events;
    if (max_events <= 0 || max_events > 200000)
        GTEST_SKIP() << "max_queued_events " << max_events;
    ASSERT_EQ(kill(hub.pid, SIGSTOP), 0);
    for (long i = 0; i < max_events / 2 + 100; ++i) // a creation and a close each
        write_file_text(hub.inst.dir + "junk-" + std::to_string(i), "");
    hub.inst.shutter(4, "grenier 4242 0 0 1 0 30 15 450 990", "3");
    ASSERT_EQ(kill(hub.pid, SIGCONT), 0);
    EXPECT_TRUE(wait_until([&] {
        json j = json::parse(hub.call("GET", "/api/volets").body, nullptr, false);
        return j.is_array() && j.size() == 4u && j[3]["nom"] == "grenier";
    })) << hub.log();
}

// The socket's path taken by something else (a file, a live socket of
// another hub): left as it is, said once, and the hub runs on.
TEST(HubFaults, SocketPathTakenIsLeftAlone)
{
    std::string config;
    web_hub hub("", 20, "", {}, "", [&](const std::string &state) {
        config = state.substr(0, state.rfind('/')) + "/config/";
        write_file_text(config + ".ombrix-hub.sock", "à moi\n");
    });
    ASSERT_EQ(hub.call("GET", "/api/volets").status, 200) << hub.log();
    // The journal writes its lines on a thread of its own: they follow.
    EXPECT_TRUE(wait_until([&] {
        return hub.log().find("prise " + config + ".ombrix-hub.sock inutilisable") !=
               std::string::npos;
    })) << hub.log();
    ASSERT_EQ(hub.call("POST", "/api/volets/1/up").status, 202);
    EXPECT_TRUE(wait_until([&] { return hub.counter(1) == 8; }));
    hub.stop();
    EXPECT_EQ(read_file_text(config + ".ombrix-hub.sock"), "à moi\n");
}

// A member of the group that may write config/ plants a link where the
// hub's counter write would put its temporary file: root's order still
// advances the counter, and the file the link names keeps its text, mode
// and owner.
TEST(HubFaults, ALinkPlantedInConfigIsNeverFollowed)
{
    web_hub hub;
    std::string victim = hub.inst.root + "/victim";
    write_file_text(victim, "secret");
    chmod(victim.c_str(), 0600);
    chmod((hub.inst.dir + "1_RLC").c_str(), 0666);
    for (const char *name : {".1_RLC.tmp", ".1_RLC.tmp."})
        symlink(victim.c_str(), (hub.inst.dir + name + std::to_string(hub.pid)).c_str());
    ASSERT_EQ(hub.call("POST", "/api/volets/1/up").status, 202);
    EXPECT_TRUE(wait_until([&] { return hub.counter(1) == 8; })) << hub.log();
    hub.stop();
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(read_file_text(victim), "secret");
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// config/ read-only: the counter cannot be advanced, so no frame goes out
// and the order is reported failed with the state as it was; once the
// directory is writable again the same code goes out, once.
TEST(HubFaults, OrderNotSentLeavesTheStateAsItWas)
{
    std::unique_ptr<tiny_fs> fs;
    std::string why;
    web_hub hub("", 20, "", {}, "", [&](const std::string &state) {
        std::string dir = state.substr(0, state.rfind('/') + 1) + "config/";
        std::string s1 = read_file_text(dir + "1_config.txt");
        fs = std::make_unique<tiny_fs>(dir);
        why = fs->why;
        if (fs->mounted) {
            write_file_text(dir + "1_config.txt", s1);
            write_file_text(dir + "1_RLC", "7");
        }
    });
    if (!fs->mounted)
        GTEST_SKIP() << why;
    ASSERT_TRUE(wait_until([&] { return hub.log().find("démarré") != std::string::npos; }));
    ASSERT_TRUE(fs->read_only());
    EXPECT_EQ(hub.call("POST", "/api/volets/1/up").status, 202);
    ASSERT_TRUE(wait_until([&] {
        return hub.log().find("volet 1 : montée impossible, état inchangé") != std::string::npos;
    })) << hub.log();
    json j = json::parse(hub.call("GET", "/api/volets").body, nullptr, false);
    ASSERT_TRUE(j.is_array() && !j.empty());
    EXPECT_EQ(j[0]["position"], -1) << j[0];
    EXPECT_NE(j[0]["etat"], "opening") << j[0];
    EXPECT_EQ(hub.counter(1), 7);

    ASSERT_TRUE(fs->recover());
    EXPECT_EQ(hub.call("POST", "/api/volets/1/up").status, 202);
    ASSERT_TRUE(wait_until([&] { return hub.counter(1) == 8; })) << hub.log();
    rts_trace::vcd v = hub.stop();
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(commands_sent(v), (std::vector<frame>{{2, 7, ADDR1}}))
        << "nothing went out while the counter could not be written";
}

// The my key: one stop frame at rest too; the model follows the receiver to
// the favourite position when the file names it, else loses the position.
TEST(WebApi, MyKeySendsItsStopFrameAtRestAndTheModelFollows)
{
    const std::string closed =
        R"({"shutters": {"1": {"key": "1_123456", "state": "closed", "position": 0}}})";
    struct row {
        const char *what;
        std::string extra;
        int position;
    } rows[] = {
        {"favourite position known", "my_position = 60\n", 60},
        {"favourite position not given", "", -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        web_hub hub("", 20, closed, {}, r.extra);
        EXPECT_EQ(hub.call("POST", "/api/volets/2/my").status, 409) << "a wired shutter has no my";
        reply res = hub.call("POST", "/api/volets/1/my");
        ASSERT_EQ(res.status, 202) << res.body;
        EXPECT_EQ(json::parse(res.body, nullptr, false)["ordre"], "my");
        hub.advance(6); // half way from 0 to 60 over 12 s
        json j = json::parse(hub.call("GET", "/api/volets").body, nullptr, false);
        ASSERT_TRUE(j.is_array());
        EXPECT_EQ(j[0]["etat"], r.position < 0 ? "stopped" : "opening") << j[0];
        hub.advance(60);
        j = json::parse(hub.call("GET", "/api/volets").body, nullptr, false);
        EXPECT_EQ(j[0]["position"], r.position) << hub.log();
        EXPECT_EQ(j[0]["etat"], "stopped") << j[0];
        rts_trace::vcd v = hub.stop();
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(commands_sent(v), (std::vector<frame>{{1, 7, ADDR1}})) << "the stop frame";
    }
}

// A group: each member's own order in turn, in the group's order, with its
// kind's rules; its state and position made of theirs.
TEST(WebApi, GroupOrdersGoToEveryMemberInTurn)
{
    web_hub hub("", 20, "", {}, "[group.etage]\nname = \"Étage\"\nshutters = [3, 1, 2]\n");
    json g = json::parse(hub.call("GET", "/api/groupes").body, nullptr, false);
    ASSERT_TRUE(g.is_array() && g.size() == 1u) << g;
    EXPECT_EQ(g[0]["id"], "etage");
    EXPECT_EQ(g[0]["nom"], "Étage");
    EXPECT_EQ(g[0]["volets"], json::array({3, 1, 2}));
    EXPECT_EQ(g[0]["position"], -1);

    reply r = hub.call("POST", "/api/groupes/etage/down");
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"groupe", "etage"}, {"ordre", "down"}}));
    hub.advance(1);
    g = json::parse(hub.call("GET", "/api/groupes").body, nullptr, false);
    EXPECT_EQ(g[0]["etat"], "closing") << g;
    EXPECT_EQ(hub.call("POST", "/api/groupes/etage/stop").status, 202);
    hub.advance(1);
    for (const char *bad : {"/api/groupes/cave/up", "/api/groupes/etage/my", "/api/groupes/etage"})
        EXPECT_EQ(hub.call("POST", bad).status, 404) << bad;

    rts_trace::vcd v = hub.stop();
    ASSERT_TRUE(v.ok);
    // Down to 3 then 1 (the wired 2 pulses meanwhile), then the stop to 3
    // and 1: the wired member has none.
    EXPECT_EQ(commands_sent(v),
              (std::vector<frame>{{4, 20, ADDR3}, {4, 7, ADDR1}, {1, 21, ADDR3}, {1, 8, ADDR1}}));
    EXPECT_FALSE(rts_trace::writes_of(v, 5).empty()) << "the wired member's lowering pin";
}

TEST(WebStart, AGroupMemberMissingFromConfigStopsTheStart)
{
    install inst;
    inst.shutter(1, settings(ADDR1, TYPE_SOMFY), "7");
    write_file_text(inst.root + "/hub.toml",
                    "config = \"" + inst.dir +
                        "\"\n[http]\nlisten = \"127.0.0.1:" + std::to_string(free_loopback_port()) +
                        "\"\n[group.etage]\nshutters = [1, 9]\n");
    run_result r = run_program(OMBRIX_HUB_BIN, {"--conf", inst.root + "/hub.toml"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("[group.etage] : le volet 9 n'existe pas"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("démarré"), std::string::npos) << r.out;
}

// The plan's next movement on the card, as ombrix-auto would make it.
TEST(WebApi, ListShowsEachShuttersNextMovement)
{
    web_hub hub("", 20, "", {}, "[auto]\nlat = 48.85\nlon = 2.35\n");
    volet_settings s;
    ASSERT_EQ(read_settings_file(1, hub.inst.dir, s), FILE_READ);
    auto line_at = [&](time_t t) {
        std::optional<next_move> m = next_movement(s, t, auto_place{48.85, 2.35});
        return m ? format_next_line(*m, t) : std::string();
    };
    std::string before = line_at(std::time(nullptr));
    json j = json::parse(hub.call("GET", "/api/volets").body, nullptr, false);
    std::string after = line_at(std::time(nullptr));
    ASSERT_TRUE(j.is_array() && j.size() == 3u) << j;
    ASSERT_FALSE(before.empty()) << "shutter 1's rules give a movement every day in Paris";
    EXPECT_TRUE(j[0]["prochain"] == before || j[0]["prochain"] == after) << j[0];
    EXPECT_EQ(before.rfind("Prochain : ", 0), 0u) << before;
}

// --- What the radio hears ------------------------------------------------------

// The real rtl_433 plays a remote listed in shutter 1's remotes and the
// hub's own frame: both on the stream as they come, then in the API's
// ring, newest first, behind the token.
TEST(WebApi, RadioFramesOnTheStreamAndTheApi)
{
    int decoder = rtl433_somfy_decoder();
    if (decoder < 0)
        GTEST_SKIP() << "rtl_433 sans décodeur Somfy RTS";
    const uint32_t remote = 0xfe0f0c; // 0x0c0ffe, as rtl_433 prints it
    web_hub hub(
        TOKEN, 20, "", {},
        "remotes = [\"" + std::to_string(remote) + "\"]\n[radio]\nlisten = \"" +
            rtl433_listen(decoder, "@ROOT@", {"remote.ook", "own.ook"}, "test -e @ROOT@/go") +
            "\"\n");
    event_stream events(hub.port, TOKEN);
    ASSERT_TRUE(events.wait_for(1, [](const json &) { return true; })) << hub.log();
    ASSERT_TRUE(rtl433_sample(hub.inst.root, "remote.ook", 0x0c0ffe, 300, "up"));
    ASSERT_TRUE(rtl433_sample(hub.inst.root, "own.ook", ADDR1, 41, "stop"));
    write_file_text(hub.inst.root + "/go", "");
    auto radio_events = [](const std::string &t) {
        std::vector<json> out;
        const std::string mark = "event: radio\ndata: ";
        for (size_t at = 0; (at = t.find(mark, at)) != std::string::npos; at += mark.size()) {
            size_t start = at + mark.size();
            out.push_back(
                json::parse(t.substr(start, t.find('\n', start) - start), nullptr, false));
        }
        return out;
    };
    events.text += read_until(
        events.s,
        [&](const std::string &more) { return radio_events(events.text + more).size() >= 6; },
        10000ms);
    std::vector<json> live = radio_events(events.text);
    ASSERT_EQ(live.size(), 6u) << events.text << hub.log();
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(live[i].dump());
        EXPECT_EQ(live[i]["n"], i + 1);
        EXPECT_EQ(live[i]["source"], i < 3 ? "telecommande" : "volet");
        EXPECT_EQ(live[i]["commande"], i < 3 ? "up" : "my");
        EXPECT_EQ(live[i]["code"], i < 3 ? 300 : 41);
        EXPECT_EQ(live[i]["volets"], json::array({1}));
    }

    EXPECT_EQ(request(hub.port, "GET", "/api/radio").status, 401);
    reply r = hub.call("GET", "/api/radio");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.head.find("no-store"), std::string::npos);
    json j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j["ecoute"], true) << j;
    ASSERT_EQ(j["trames"].size(), 6u) << j;
    for (size_t i = 0; i < 6; ++i) {
        json want = live[5 - i];
        json got = j["trames"][i];
        want.erase("age_ms");
        got.erase("age_ms");
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(hub.call("POST", "/api/radio").status, 405);
}

// Without a listener the answer says why, in one line.
TEST(WebApi, RadioWithoutListenerSaysWhy)
{
    web_hub hub;
    json j = json::parse(hub.call("GET", "/api/radio").body, nullptr, false);
    EXPECT_EQ(j["ecoute"], false) << j;
    EXPECT_EQ(j["raison"], HUB_RADIO_NONE);
    EXPECT_EQ(j["trames"], json::array());
}

// Every room's thread says which room it is (ps, top, /proc).
TEST(HubThreads, EachRoomsThreadIsNamed)
{
    web_hub hub;
    const std::set<std::string> want = {"hub-worker", "hub-notifier", "hub-watcher",
                                        "hub-clock",  "hub-journal",  "hub-web-ticker"};
    std::set<std::string> names;
    auto read_names = [&] {
        names.clear();
        std::string task = "/proc/" + std::to_string(hub.pid) + "/task";
        for (const auto &e : std::filesystem::directory_iterator(task)) {
            std::string comm = read_file_text(e.path().string() + "/comm");
            if (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            names.insert(comm);
        }
        return std::includes(names.begin(), names.end(), want.begin(), want.end());
    };
    // The journal's thread starts with the first line, the last of the start.
    EXPECT_TRUE(wait_until(read_names)) << ::testing::PrintToString(names);
    EXPECT_EQ(names.count("ombrix-hub"), 1u) << ::testing::PrintToString(names);
}

// Standard output a full pipe that nobody reads: the journal waits, the
// orders do not; what waited is written once the pipe is read.
TEST(HubThreads, AStalledJournalStopsNoOrder)
{
    int reader = -1;
    web_hub hub("", 20, "", {}, "", [&](const std::string &state) {
        std::string log = state.substr(0, state.rfind('/')) + "/hub.log";
        ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
        reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int writer = open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_GE(writer, 0);
        std::string fill(4096, '#');
        while (write(writer, fill.data(), fill.size()) > 0)
            ;
        EXPECT_EQ(errno, EAGAIN);
        close(writer);
    });
    ASSERT_GE(reader, 0);
    EXPECT_EQ(hub.call("POST", "/api/volets/1/up").status, 202);
    EXPECT_TRUE(wait_until([&] { return hub.counter(1) == 8; }));
    EXPECT_EQ(hub.call("POST", "/api/volets/3/down").status, 202);
    EXPECT_TRUE(wait_until([&] { return hub.counter(3) == 21; }));

    std::string out;
    std::thread drain([&] {
        fcntl(reader, F_SETFL, 0);
        char buf[4096];
        for (ssize_t got; (got = read(reader, buf, sizeof buf)) > 0;)
            out.append(buf, size_t(got));
    });
    EXPECT_EQ(stop_process(hub.pid), 0);
    hub.pid = -1;
    drain.join();
    close(reader);
    out.erase(0, out.find_first_not_of('#'));
    size_t start = out.find("ombrix-hub démarré"), up = out.find("volet 1 : montée\n"),
           down = out.find("volet 3 : descente\n");
    // The start's line may follow the first order: the page serves first.
    EXPECT_NE(start, std::string::npos) << out;
    EXPECT_NE(down, std::string::npos) << out;
    EXPECT_LT(up, down) << out;
    EXPECT_NE(out.find("ombrix-hub arrêté\n"), std::string::npos) << out;
}
