// ombrix-hub web benchmark (scripts/bench.sh runs it): a web-only hub on
// simulated pins with the real clock. N commands, one at a time, sent as
// POST /api/volets/N/up|down, first with no page open, then with 100 open
// event streams: from the request to its answer, to the first edge on the
// transmitter pin, and to the moment every stream has the new state. Then
// M orders with the token (default 10), from the request to its answer,
// on a hub with a token: alone, then while 50 addresses hold 80 connections
// each that never finish their head (each one cut opened again at once).
//   web_bench DIR [N [M]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "hub_common.h"
#include "rts/rts.h"
#include "rts_trace.h"

using namespace ombrix::rts;

namespace {

using namespace std::chrono_literals;

// Commands rotate over these shutters, and the order flips after each round: commands 0 to 4 are
// down, 5 to 9 up. No shutter gets the same order twice in a row.
constexpr int SHUTTERS = 5;
constexpr int STREAMS = 100;

// One write, true only when the whole text was taken. The requests are short, and the sockets are
// still blocking when it is called.
bool send_all(int s, const std::string &text)
{
    return write(s, text.data(), text.size()) == ssize_t(text.size());
}

// The lists can differ in length: a refused command adds nothing, streams_ms needs open streams
// that all got the state, and edge_ms is filled only when trains and commands match in number.
struct figures {
    std::vector<double> answer_ms, edge_ms, streams_ms;
};

// A fresh web-only hub in root on simulated pins and the real clock,
// SHUTTERS radio shutters at code 1000; token: "" for none. Its port, or 0
// when it does not listen (said).
int start_hub(const std::string &root, const std::string &token, pid_t &hub)
{
    const std::string dir = root + "/config";
    std::system(("rm -rf '" + root + "' && mkdir -p '" + dir + "'").c_str());
    for (int n = 1; n <= SHUTTERS; ++n) {
        spit(dir + "/" + std::to_string(n) + "_config.txt", "volet" + std::to_string(n) + " " +
                                                                std::to_string(0x100000 + n) +
                                                                " 0 0 1 0 30 15 450 990");
        spit(dir + "/" + std::to_string(n) + "_RLC", "1000");
    }
    const int port = free_loopback_port();
    std::string http = "[http]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
    if (!token.empty()) {
        spit(root + "/jeton", token + "\n");
        chmod((root + "/jeton").c_str(), 0600);
        http += "token_file = \"" + root + "/jeton\"\n";
    }
    spit(root + "/hub.toml",
         "config = \"" + dir + "\"\nstate_file = \"" + root + "/state.json\"\n" + http);
    hub = spawn_logged(
        {hub_program(OMBRIX_HUB_BIN), "--conf", root + "/hub.toml"}, root + "/hub.log",
        {"OMBRIX_GPIO=sim", "OMBRIX_GPIO_CLOCK=real", "OMBRIX_GPIO_TRACE=" + root + "/trace.vcd"});
    int probe = -1;
    for (int i = 0; i < 500 && probe < 0; ++i) {
        std::this_thread::sleep_for(10ms);
        probe = connect_loopback(port);
    }
    if (probe < 0) {
        std::printf("ÉCHEC : le hub n'écoute pas\n%s", slurp(root + "/hub.log").c_str());
        return 0;
    }
    close(probe);
    return port;
}

// Order i of a run (shutter 1 + i % SHUTTERS, down then up in turns of
// SHUTTERS) on a connection of its own, with more headers: whether it was
// accepted (else said), when it went and when its answer came.
bool post_order(int port, int i, const std::string &headers, int64_t &t0, int64_t &t_answer)
{
    const int n = 1 + i % SHUTTERS;
    const std::string order = i % (2 * SHUTTERS) < SHUTTERS ? "down" : "up";
    int c = connect_loopback(port);
    t0 = now_ns();
    send_all(c, "POST /api/volets/" + std::to_string(n) + "/" + order +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
                    "Connection: close\r\n\r\n");
    std::string answer;
    char buf[1024];
    ssize_t got;
    while ((got = read(c, buf, sizeof buf)) > 0)
        answer.append(buf, size_t(got));
    t_answer = now_ns();
    close(c);
    if (answer.rfind("HTTP/1.1 202", 0) == 0)
        return true;
    std::printf("ÉCHEC : commande %d refusée : %s\n", i, answer.c_str());
    return false;
}

// One run: a fresh hub, `streams` pages open, `count` commands.
int run(const std::string &root, int streams, int count, figures &out)
{
    const std::string dir = root + "/config";
    pid_t hub = -1;
    const int port = start_hub(root, "", hub);
    if (port == 0)
        return 1;

    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // With no page open, the benchmark's own stream tells each train's end
    // (the hub's state after the frames), so no command waits behind the last.
    std::vector<int> open_streams;
    for (int i = 0; i < std::max(streams, 1); ++i) {
        int s = connect_loopback(port);
        if (s < 0 || !send_all(s, "GET /api/events HTTP/1.1\r\n" + host + "\r\n")) {
            std::printf("ÉCHEC : flux %d\n", i);
            return 1;
        }
        fcntl(s, F_SETFL, O_NONBLOCK);
        open_streams.push_back(s);
        // Paced like pages opening, under the per-address request rate.
        std::this_thread::sleep_for(25ms);
    }
    std::this_thread::sleep_for(300ms);
    auto drain = [](int s, std::string *keep) {
        char buf[8192];
        ssize_t n;
        while ((n = read(s, buf, sizeof buf)) > 0)
            if (keep != nullptr)
                keep->append(buf, size_t(n));
    };
    for (int s : open_streams)
        drain(s, nullptr);

    std::vector<int64_t> sent;
    int fails = 0;
    for (int i = 0; i < count; ++i) {
        const int n = 1 + i % SHUTTERS;
        const int before = counter(dir, n);
        int64_t t0 = 0, t_answer = 0;
        if (!post_order(port, i, "Content-Length: 0\r\n", t0, t_answer)) {
            ++fails;
            continue;
        }
        sent.push_back(t0);
        out.answer_ms.push_back(double(t_answer - t0) / 1e6);

        // Every stream receives the new state of shutter n.
        const std::string mark = "\"numero\":" + std::to_string(n) + ",";
        std::vector<std::string> seen(open_streams.size());
        std::vector<bool> done(open_streams.size(), false);
        size_t left = open_streams.size();
        int64_t deadline = t0 + 5'000'000'000;
        while (left > 0 && now_ns() < deadline) {
            std::vector<pollfd> p;
            for (size_t k = 0; k < open_streams.size(); ++k)
                if (!done[k])
                    p.push_back({open_streams[k], POLLIN, 0});
            if (poll(p.data(), p.size(), 100) <= 0)
                continue;
            for (size_t k = 0; k < open_streams.size(); ++k) {
                if (done[k])
                    continue;
                drain(open_streams[k], &seen[k]);
                if (seen[k].find(mark) != std::string::npos) {
                    done[k] = true;
                    --left;
                }
            }
        }
        if (left > 0) {
            std::printf("ÉCHEC : %zu flux sans l'état du volet %d\n", left, n);
            ++fails;
        } else if (streams > 0) {
            out.streams_ms.push_back(double(now_ns() - t0) / 1e6);
        }
        auto end = std::chrono::steady_clock::now() + 3s;
        while (counter(dir, n) != before + 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        if (counter(dir, n) != before + 1) {
            std::printf("ÉCHEC : commande %d perdue\n", i);
            ++fails;
        }
        for (int s : open_streams)
            drain(s, nullptr);
    }
    for (int s : open_streams)
        close(s);
    if (int status = stop_process(hub); status != 0) {
        std::printf("ÉCHEC : ombrix-hub a fini avec l'état %d\n", status);
        ++fails;
    }
    rts_trace::vcd v = rts_trace::parse_vcd(slurp(root + "/trace.vcd"));
    std::vector<int64_t> edges;
    for (const auto &r : rts_trace::runs_of(v, TRANSMITTER_PIN))
        if (r.level == 1 && r.ns > 9000 * rts_trace::US && r.ns < 10000 * rts_trace::US)
            edges.push_back(v.t0_monotonic_ns + r.start_ns);
    if (edges.size() != sent.size()) {
        std::printf("ÉCHEC : %zu trains pour %zu commandes\n", edges.size(), sent.size());
        return 1;
    }
    for (size_t i = 0; i < sent.size(); ++i)
        out.edge_ms.push_back(double(edges[i] - sent[i]) / 1e6);
    return fails == 0 ? 0 : 1;
}

constexpr int ATTACK_ADDRESSES = 50, ATTACK_EACH = 80;
const char TOKEN[] = "jeton-du-banc-de-la-table-0123";

// The owner's orders on a hub with a token, under the attack or not: the
// time from each request to its answer; reopened: the attack's connections
// cut and opened again meanwhile.
int run_table(const std::string &root, bool attacked, int count, std::vector<double> &answer_ms,
              int &reopened)
{
    pid_t hub = -1;
    const int port = start_hub(root, TOKEN, hub);
    if (port == 0)
        return 1;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string slow_head = "GET /api/volets HTTP/1.1\r\n" + host + "X-Lent: ";
    std::unique_ptr<slow_flood> attack;
    if (attacked) {
        attack = std::make_unique<slow_flood>(port, ATTACK_ADDRESSES, ATTACK_EACH, slow_head);
        std::this_thread::sleep_for(1s); // the table full
    }
    int fails = 0;
    for (int i = 0; i < count; ++i) {
        int64_t t0 = 0, t_answer = 0;
        if (!post_order(port, i, "Authorization: Bearer " + std::string(TOKEN) + "\r\n", t0,
                        t_answer)) {
            ++fails;
            continue;
        }
        answer_ms.push_back(double(t_answer - t0) / 1e6);
        std::this_thread::sleep_for(600ms);
    }
    if (attack) {
        reopened = attack->reopened();
        attack.reset();
    }
    if (int status = stop_process(hub); status != 0) {
        std::printf("ÉCHEC : ombrix-hub a fini avec l'état %d\n", status);
        ++fails;
    }
    return fails == 0 ? 0 : 1;
}

void report(const char *what, const std::vector<double> &ms)
{
    // pct needs at least one sample; with no streams open, the third line of the report is left
    // out.
    if (ms.empty())
        return;
    std::printf("  %-44s p50 %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", what, pct(ms, 50),
                pct(ms, 90), pct(ms, 100));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage : web_bench RÉPERTOIRE [N [M]]\n", stderr);
        return 2;
    }
    int count = argc > 2 ? std::atoi(argv[2]) : 30;
    int rc = 0;
    for (int streams : {0, STREAMS}) {
        figures f;
        rc |= run(std::string(argv[1]) + "/web-" + std::to_string(streams), streams, count, f);
        std::printf("page web, %d commandes, %d flux d'événements ouverts :\n", count, streams);
        report("requête -> réponse 202", f.answer_ms);
        report("requête -> premier front broche 29", f.edge_ms);
        report("requête -> nouvel état reçu par chaque flux", f.streams_ms);
    }
    const int orders = argc > 3 ? std::atoi(argv[3]) : 10;
    if (!raise_file_limit(2 * ATTACK_ADDRESSES * ATTACK_EACH)) {
        std::printf("ÉCHEC : trop peu de descripteurs permis pour l'attaque\n");
        return 1;
    }
    std::printf("page web avec jeton, %d commandes du propriétaire, %d adresses de %d connexions "
                "lentes sans jeton :\n",
                orders, ATTACK_ADDRESSES, ATTACK_EACH);
    for (bool attacked : {false, true}) {
        std::vector<double> ms;
        int reopened = 0;
        rc |= run_table(std::string(argv[1]) + "/table-" + (attacked ? "attaque" : "seul"),
                        attacked, orders, ms, reopened);
        report(attacked ? "requête -> réponse 202, pendant l'attaque"
                        : "requête -> réponse 202, seul",
               ms);
        if (attacked)
            std::printf("  connexions de l'attaque coupées et rouvertes : %d\n", reopened);
    }
    return rc;
}
