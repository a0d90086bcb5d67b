// ombrix-hub at the scale of a large house (scripts/bench.sh runs it, once
// with this tree's hub and once with the reference's, in the same run), on
// simulated pins with the real clock, against a real mosquitto on loopback:
//   scale  2,000 shutters in 100 groups of 20, every other one with travel
//          times, a place for the next movements: the CPU to announce them
//          all, the CPU at rest over a window, an order's latency from the
//          MQTT publish to the first edge on the transmitter pin, the state
//          file's size, and the bytes written and CPU of one group movement;
//   small  10 shutters: the order's latency alone.
// Each order waits for the end of the previous train (the hub's state
// message for it), so that no figure is a command queued behind another.
// The last line is the figures as key=value, for bench.sh's comparison.
//   scale_bench HUB DIR scale|small [ORDERS] [IDLE_S]
#include <mosquitto.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "hub_common.h"
#include "rts/rts.h"
#include "rts_trace.h"

namespace {

using namespace std::chrono_literals;

constexpr int GROUP_SIZE = 20;

double cpu_s(pid_t pid) { return double(cpu_ticks(pid)) / double(sysconf(_SC_CLK_TCK)); }

// Bytes the process handed to write(2) and its kin, from /proc/PID/io.
long long written(pid_t pid)
{
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/io"));
    std::string key;
    long long v = 0;
    while (in >> key >> v)
        if (key == "wchar:")
            return v;
    return -1;
}

// Every message the broker sends us, counted by topic; the last payload kept.
struct listener {
    std::mutex mu;
    std::map<std::string, std::pair<int, std::string>> seen;
    std::atomic<long> total{0};
    std::atomic<int64_t> last_ns{0};

    int count(const std::string &t)
    {
        std::lock_guard g(mu);
        auto it = seen.find(t);
        return it == seen.end() ? 0 : it->second.first;
    }
    std::string payload(const std::string &t)
    {
        std::lock_guard g(mu);
        auto it = seen.find(t);
        return it == seen.end() ? "" : it->second.second;
    }
};

struct hub_run {
    std::string bin, root, dir;
    int port = 0, shutters = 0, groups = 0;
    bool timed = false; // every other shutter with travel times
    pid_t broker = -1, hub = -1;
    mosquitto *client = nullptr;
    listener heard;

    std::string base() const { return "ombrix/banc/"; }

    void write_config()
    {
        dir = root + "/config";
        if (std::system(("rm -rf '" + root + "' && mkdir -p '" + dir + "'").c_str()) != 0)
            std::exit(1);
        std::string toml = "config = \"" + dir + "\"\nstate_file = \"" + root +
                           "/state.json\"\n[auto]\nlat = 48.85\nlon = 2.35\n[mqtt]\nport = " +
                           std::to_string(port) + "\nnode = \"banc\"\n";
        // Every shutter where a house's would be after a day: closed, saved.
        std::string saved = "{\"shutters\": {";
        for (int n = 1; n <= shutters; ++n) {
            // The rules of a group's members alike, each group's its own.
            int g = (n - 1) / GROUP_SIZE;
            spit(dir + "/" + std::to_string(n) + "_config.txt",
                 "volet" + std::to_string(n) + " " + std::to_string(0x100000 + n) + " 0 0 1 0 " +
                     std::to_string(g % 60) + " " + std::to_string(g / 60) + " 450 990");
            char key[32];
            std::snprintf(key, sizeof key, "%d_%x", n, 0x100000 + n);
            bool travel = timed && n % 2 == 1;
            saved += std::string(n > 1 ? "," : "") + "\"" + std::to_string(n) + "\": {\"key\": \"" +
                     key + "\", \"state\": \"closed\", \"position\": " + (travel ? "0" : "-1") +
                     "}";
            spit(dir + "/" + std::to_string(n) + "_RLC", "1000");
            if (travel)
                toml += "[shutter." + std::to_string(n) + "]\ntravel_up_s = 2\ntravel_down_s = 2\n";
        }
        spit(root + "/state.json", saved + "}}\n");
        for (int g = 0; g < groups; ++g) {
            toml += "[group.g" + std::to_string(g) + "]\nname = \"Groupe " + std::to_string(g) +
                    "\"\nshutters = [";
            for (int i = 0; i < GROUP_SIZE; ++i)
                toml += (i ? ", " : "") + std::to_string(g * GROUP_SIZE + i + 1);
            toml += "]\n";
        }
        spit(root + "/hub.toml", toml);
    }

    // The hub started and everything it announces received; its CPU then.
    double start()
    {
        port = free_loopback_port();
        write_config();
        broker = start_nodelay_broker(root, port);
        mosquitto_lib_init();
        client = mosquitto_new("banc", true, &heard);
        mosquitto_message_callback_set(
            client, [](mosquitto *, void *obj, const mosquitto_message *m) {
                auto *l = static_cast<listener *>(obj);
                std::lock_guard g(l->mu);
                auto &e = l->seen[m->topic];
                ++e.first;
                e.second.assign(static_cast<const char *>(m->payload), size_t(m->payloadlen));
                ++l->total;
                l->last_ns = now_ns();
            });
        mosquitto_connect(client, "127.0.0.1", port, 30);
        mosquitto_subscribe(client, nullptr, "#", 0);
        mosquitto_loop_start(client);
        std::this_thread::sleep_for(200ms);
        hub = spawn_logged({bin, "--conf", root + "/hub.toml"}, root + "/hub.log",
                           {"OMBRIX_GPIO=sim", "OMBRIX_GPIO_CLOCK=real",
                            "OMBRIX_GPIO_TRACE=" + root + "/trace.vcd"});
        // Announced: the last cover's and the last group's topics are in, and
        // nothing more came for a second.
        std::string last = groups > 0 ? base() + "group/g" + std::to_string(groups - 1) + "/state"
                                      : base() + std::to_string(shutters) + "/state";
        wait_until([&] { return heard.count(last) > 0; }, 600000ms, 5ms);
        wait_until([&] { return now_ns() - heard.last_ns > 1000000000; }, 600000ms, 5ms);
        return cpu_s(hub);
    }
    void publish(const std::string &t, const char *payload)
    {
        mosquitto_publish(client, nullptr, t.c_str(), int(std::strlen(payload)), payload, 1, false);
    }
    rts_trace::vcd finish() { return end_run(client, hub, broker, root); }
};

// The trains' first edges (their wake-up pulses), on the monotonic clock.
std::vector<int64_t> train_starts(const rts_trace::vcd &v)
{
    std::vector<int64_t> edges;
    for (const auto &r : rts_trace::runs_of(v, ombrix::rts::TRANSMITTER_PIN))
        if (r.level == 1 && r.ns > 9000 * rts_trace::US && r.ns < 10000 * rts_trace::US)
            edges.push_back(v.t0_monotonic_ns + r.start_ns);
    return edges;
}

// ORDERS orders one at a time, each after the previous train's end; the
// publish instants, or empty when one was lost.
std::vector<int64_t> orders(hub_run &h, int count)
{
    std::vector<int64_t> sent;
    for (int i = 0; i < count; ++i) {
        // Spread over the house, each well under the per-shutter rate.
        int n = 1 + (i * 97) % h.shutters;
        std::string state = h.base() + std::to_string(n) + "/state";
        int before = h.heard.count(state);
        sent.push_back(now_ns());
        // Each shutter's orders alternate, so that every one sends a train.
        bool close = (i / std::min(count, h.shutters)) % 2 == 1;
        h.publish(h.base() + std::to_string(n) + "/set", close ? "CLOSE" : "OPEN");
        if (!wait_until([&] { return h.heard.count(state) > before; }, 10000ms, 1ms)) {
            std::printf("ÉCHEC : commande %d (volet %d) sans réponse\n", i, n);
            return {};
        }
        if (const char *z = std::getenv("BENCH_PAUSE_MS"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(z)));
    }
    return sent;
}

// The latencies in ms, or empty when the trains do not match the orders.
std::vector<double> latencies(const std::vector<int64_t> &sent, const std::vector<int64_t> &edges,
                              size_t skip)
{
    if (edges.size() < skip + sent.size()) {
        std::printf("ÉCHEC : %zu trains pour %zu commandes\n", edges.size() - skip, sent.size());
        return {};
    }
    std::vector<double> ms;
    for (size_t i = 0; i < sent.size(); ++i)
        ms.push_back(double(edges[skip + i] - sent[i]) / 1e6);
    return ms;
}

int scale(hub_run &h, int count, int idle_s)
{
    h.shutters = 2000;
    h.groups = 100;
    h.timed = true;
    double announce = h.start();
    long messages = h.heard.total;
    std::printf("annonce de %d volets en %d groupes : %.2f s de CPU, %ld messages\n", h.shutters,
                h.groups, announce, messages);

    double c0 = cpu_s(h.hub);
    int64_t t0 = now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    double idle = 100.0 * (cpu_s(h.hub) - c0) / (double(now_ns() - t0) / 1e9);
    std::printf("au repos %d s : %.2f %% d'un cœur\n", idle_s, idle);

    std::vector<int64_t> sent = orders(h, count);
    if (sent.empty()) {
        h.finish();
        return 1;
    }

    // One group movement: every member's train, the timed ones' travel,
    // then the state file's coalesced save.
    std::this_thread::sleep_for(3s);
    long long w0 = written(h.hub);
    double g0 = cpu_s(h.hub);
    std::string gstate = h.base() + "group/g0/state",
                last = h.base() + std::to_string(GROUP_SIZE) + "/state";
    int before = h.heard.count(last);
    h.publish(h.base() + "group/g0/set", "OPEN");
    bool moved = wait_until([&] { return h.heard.count(last) > before; }, 120000ms, 5ms) &&
                 wait_until([&] { return h.heard.payload(gstate) == "open"; }, 20000ms, 5ms);
    std::this_thread::sleep_for(5s);
    long long group_bytes = written(h.hub) - w0;
    double group_cpu = cpu_s(h.hub) - g0;
    size_t state_bytes = slurp(h.root + "/state.json").size();

    rts_trace::vcd v = h.finish();
    std::vector<double> ms = latencies(sent, train_starts(v), 0);
    if (ms.empty() || !moved) {
        if (!moved)
            std::printf("ÉCHEC : le groupe g0 n'a pas fini ouvert\n");
        return 1;
    }
    std::printf("latence publication MQTT -> premier front, %d commandes : p50 %.2f ms, p99 %.2f "
                "ms, max %.2f ms\n",
                count, pct(ms, 50), pct(ms, 99), pct(ms, 100));
    std::printf("fichier d'état %zu octets ; un mouvement de groupe : %lld octets écrits, %.2f s "
                "de CPU\n",
                state_bytes, group_bytes, group_cpu);
    std::printf("RESULT announce_cpu_s=%.3f idle_cpu_pct=%.3f p50_ms=%.2f p99_ms=%.2f "
                "state_bytes=%zu group_written_bytes=%lld group_cpu_s=%.3f\n",
                announce, idle, pct(ms, 50), pct(ms, 99), state_bytes, group_bytes, group_cpu);
    return 0;
}

int small(hub_run &h, int count)
{
    h.shutters = 10;
    h.start();
    std::vector<int64_t> sent = orders(h, count);
    if (sent.empty()) {
        h.finish();
        return 1;
    }
    std::vector<double> ms = latencies(sent, train_starts(h.finish()), 0);
    if (ms.empty())
        return 1;
    std::printf("10 volets, latence publication MQTT -> premier front, %d commandes : p50 %.2f ms, "
                "p99 %.2f ms, max %.2f ms\n",
                count, pct(ms, 50), pct(ms, 99), pct(ms, 100));
    std::printf("RESULT p50_ms=%.2f p99_ms=%.2f\n", pct(ms, 50), pct(ms, 99));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fputs("usage : scale_bench HUB RÉPERTOIRE scale|small [COMMANDES] [REPOS_S]\n",
                   stderr);
        return 2;
    }
    hub_run h;
    h.bin = argv[1];
    h.root = argv[2];
    int count = argc > 4 ? std::atoi(argv[4]) : 75;
    int idle_s = argc > 5 ? std::atoi(argv[5]) : 65;
    if (std::strcmp(argv[3], "scale") == 0)
        return scale(h, count, idle_s);
    return small(h, count);
}
