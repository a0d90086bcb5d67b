// ombrix-hub benchmark (scripts/bench.sh runs it), on simulated pins with
// the real clock, against a real mosquitto on a free loopback port:
//   latency  N commands, one at a time (the transmitter free): from the
//            MQTT publish to the first edge on the transmitter pin;
//   burst    100 commands over 10 shutters published at once: every counter
//            exact, every train whole and none overlapping another.
//   hub_bench DIR [N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

using namespace ombrix::rts;

namespace {

using namespace std::chrono_literals;

// Commands take turns over these shutters, so with the 600 ms pause after each one, a given
// shutter gets a command at most about every 3 s.
constexpr int LATENCY_SHUTTERS = 5;

// Real-clock runs snapped to the lengths the transmitter makes, so that the
// exact decoder of the tests reads them; long lows are kept as they are.
std::vector<rts_trace::run> snapped(std::vector<rts_trace::run> runs)
{
    // In microseconds. A run snaps when it is less than a sixth away: 640 takes 534 to 746, 1280
    // takes 1067 to 1493. The windows do not meet, so a run already snapped cannot match a later
    // length.
    const int64_t lengths[] = {640, 1280, 2560, 4550, 9415, 89565};
    for (auto &r : runs) {
        // This test has to come before the snapping: a 75 ms run is within a sixth of 89565 us and
        // would otherwise be stretched to it.
        if (r.ns > 20000 * rts_trace::US && r.ns < 80000 * rts_trace::US)
            continue;
        for (int64_t l : lengths)
            if (std::llabs(r.ns - l * rts_trace::US) < l * rts_trace::US / 6)
                r.ns = l * rts_trace::US;
    }
    return runs;
}

struct hub_run {
    std::string root, dir;
    int port = 0;
    pid_t broker = -1, hub = -1;
    mosquitto *client = nullptr;
    std::mutex mu;
    std::map<std::string, int> states; // state topic -> messages received

    int state_count(int n)
    {
        std::lock_guard g(mu);
        return states["ombrix/bench/" + std::to_string(n) + "/state"];
    }

    void start(int shutters)
    {
        dir = root + "/config";
        std::system(("rm -rf '" + root + "' && mkdir -p '" + dir + "'").c_str());
        for (int n = 1; n <= shutters; ++n) {
            spit(dir + "/" + std::to_string(n) + "_config.txt", "volet" + std::to_string(n) + " " +
                                                                    std::to_string(0x100000 + n) +
                                                                    " 0 0 1 0 30 15 450 990");
            spit(dir + "/" + std::to_string(n) + "_RLC", "1000");
        }
        port = free_loopback_port();
        broker = start_nodelay_broker(root, port);
        spit(root + "/hub.toml", "config = \"" + dir + "\"\nstate_file = \"" + root +
                                     "/state.json\"\n[mqtt]\nport = " + std::to_string(port) +
                                     "\nnode = \"bench\"\n");
        hub = spawn_logged({hub_program(OMBRIX_HUB_BIN), "--conf", root + "/hub.toml"},
                           root + "/hub.log",
                           {"OMBRIX_GPIO=sim", "OMBRIX_GPIO_CLOCK=real",
                            "OMBRIX_GPIO_TRACE=" + root + "/trace.vcd"});
        wait_until([&] { return slurp(root + "/hub.log").find("connecté") != std::string::npos; },
                   5000ms, 1ms);
        mosquitto_lib_init();
        client = mosquitto_new("bench", true, this);
        // The hub's state messages: each after its train, the end waited for.
        mosquitto_message_callback_set(client,
                                       [](mosquitto *, void *obj, const mosquitto_message *m) {
                                           auto *h = static_cast<hub_run *>(obj);
                                           std::lock_guard g(h->mu);
                                           ++h->states[m->topic];
                                       });
        mosquitto_connect(client, "127.0.0.1", port, 30);
        mosquitto_subscribe(client, nullptr, "ombrix/bench/+/state", 0);
        mosquitto_loop_start(client);
        std::this_thread::sleep_for(200ms);
    }
    void publish(int n, const char *payload)
    {
        std::string t = "ombrix/bench/" + std::to_string(n) + "/set";
        mosquitto_publish(client, nullptr, t.c_str(), int(std::strlen(payload)), payload, 1, false);
    }
    rts_trace::vcd finish() { return end_run(client, hub, broker, root); }
};

int latency(const std::string &base, int count)
{
    hub_run h;
    h.root = base + "/latency";
    h.start(LATENCY_SHUTTERS);
    std::vector<int64_t> sent;
    for (int i = 0; i < count; ++i) {
        int n = 1 + i % LATENCY_SHUTTERS; // each well under the per-shutter rate
        int before = counter(h.dir, n), told = h.state_count(n);
        sent.push_back(now_ns());
        h.publish(n, i % 2 ? "CLOSE" : "OPEN");
        // The counter, then the hub's state message after the train: the
        // next command finds the transmitter free, never queued behind it.
        if (!wait_until([&] { return counter(h.dir, n) == before + 1; }, 3000ms, 1ms) ||
            !wait_until([&] { return h.state_count(n) > told; }, 3000ms, 1ms)) {
            std::printf("ÉCHEC : commande %d perdue\n", i);
            h.finish();
            return 1;
        }
    }
    rts_trace::vcd v = h.finish();
    std::vector<int64_t> edges;
    for (const auto &r : rts_trace::runs_of(v, TRANSMITTER_PIN))
        if (r.level == 1 && r.ns > 9000 * rts_trace::US && r.ns < 10000 * rts_trace::US)
            edges.push_back(v.t0_monotonic_ns + r.start_ns);
    if (edges.size() != sent.size()) {
        std::printf("ÉCHEC : %zu trains pour %zu commandes\n", edges.size(), sent.size());
        return 1;
    }
    std::vector<double> ms;
    for (size_t i = 0; i < sent.size(); ++i)
        ms.push_back(double(edges[i] - sent[i]) / 1e6);
    std::printf("latence publication MQTT -> premier front broche 29, %d commandes :\n"
                "  p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms (objectif p99 <= 20 ms ; "
                "ombrix-hub : %s)\n",
                count, pct(ms, 50), pct(ms, 90), pct(ms, 99), pct(ms, 100),
                hub_program(OMBRIX_HUB_BIN).c_str());
    return 0;
}

int burst(const std::string &base)
{
    hub_run h;
    h.root = base + "/burst";
    const int shutters = 10, each = 10;
    h.start(shutters);
    int64_t t0 = now_ns();
    for (int i = 0; i < each; ++i)
        for (int n = 1; n <= shutters; ++n)
            h.publish(n, i % 2 ? "CLOSE" : "OPEN");
    bool all = wait_until(
        [&] {
            for (int n = 1; n <= shutters; ++n)
                if (counter(h.dir, n) != 1000 + each)
                    return false;
            return true;
        },
        120000ms, 1ms);
    double took = double(now_ns() - t0) / 1e9;
    // The measured time ends with the counters; this pause leaves the last train time to finish
    // before the hub is stopped.
    std::this_thread::sleep_for(500ms);
    rts_trace::vcd v = h.finish();
    int fails = 0;
    // Read again after the hub has exited: a command counted twice late would show here as 1011,
    // after the wait had already seen 1010.
    for (int n = 1; n <= shutters; ++n)
        if (counter(h.dir, n) != 1000 + each) {
            std::printf("ÉCHEC : volet %d, compteur %d au lieu de %d\n", n, counter(h.dir, n),
                        1000 + each);
            ++fails;
        }
    // Every command's train: its wake-up pulse, no train begun before the
    // previous one's three frames are over. The frames read back (those the
    // machine's load did not blur) carry, per address, increasing codes
    // each sent once.
    const int64_t train_ns = int64_t(RTS.wakeup_high_us + RTS.wakeup_low_us) * 1000 +
                             (RTS.repeats + 1) * int64_t(56 * 2 * RTS.half_bit_us) * 1000;
    // Starts come from the measured runs, not the snapped ones, so rounding cannot hide an
    // overlap.
    std::vector<int64_t> starts;
    for (const auto &r : rts_trace::runs_of(v, TRANSMITTER_PIN))
        if (r.level == 1 && r.ns > 9000 * rts_trace::US && r.ns < 10000 * rts_trace::US)
            starts.push_back(r.start_ns);
    bool overlap = false;
    for (size_t i = 1; i < starts.size(); ++i)
        overlap = overlap || starts[i] - starts[i - 1] < train_ns;
    std::map<int, std::vector<int>> codes;
    size_t whole = 0;
    for (const auto &f : rts_trace::decode(snapped(rts_trace::runs_of(v, TRANSMITTER_PIN)))) {
        if (!f.manchester_ok || !f.checksum_ok())
            continue;
        ++whole;
        auto &list = codes[f.address()];
        // The repeats of a train carry one code: 1004, 1004, 1004, 1005 is kept as 1004, 1005. A
        // code that comes back later is added again and fails the order check below.
        if (list.empty() || list.back() != f.rolling_code())
            list.push_back(f.rolling_code());
    }
    // Frames carry the counter before its increment, hence 1000 to 1009 while the file ends at
    // 1010. A gap such as 1003, 1005 passes, since blurred frames are not read back.
    for (auto &[address, list] : codes)
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] < 1000 || list[i] >= 1000 + each || (i > 0 && list[i] <= list[i - 1])) {
                std::printf("ÉCHEC : adresse %d, code %d hors de l'ordre\n", address, list[i]);
                ++fails;
                break;
            }
    std::printf("rafale de %d commandes sur %d volets : %s en %.1f s ; %zu trains (attendus : "
                "%d), %s ; %zu trames relues sans défaut (%d prévues, plus les répétitions "
                "ajoutées quand la machine était en retard), codes croissants\n",
                shutters * each, shutters, all ? "tous les compteurs exacts" : "COMPTEURS FAUX",
                took, starts.size(), shutters * each,
                overlap ? "TRAINS ENTREMÊLÉS" : "aucun train entremêlé", whole,
                shutters * each * 3);
    if (starts.size() != size_t(shutters * each) || overlap)
        ++fails;
    // The number of whole frames is only printed: load can blur frames, so it does not decide the
    // result.
    return fails == 0 && all ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage : hub_bench RÉPERTOIRE [N]\n", stderr);
        return 2;
    }
    int n = argc > 2 ? std::atoi(argv[2]) : 50;
    // N sets the latency run only. Both runs take place, and a failure of either gives exit status
    // 1.
    int rc = latency(argv[1], n);
    rc |= burst(argv[1]);
    return rc;
}
