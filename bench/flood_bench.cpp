// ombrix-hub under a flood of Home Assistant's birth messages, on simulated
// pins with the real clock, against a real mosquitto on loopback that queues
// every message for the hub (none dropped there): 10 shutters, GROUPS groups,
// BIRTHS births at QoS 1 with an order published half-way. Against the
// reference of the same run (the same hub at rest as long, an order with no
// flood): its memory before and after, its peak, its CPU, the order's time
// to the pin and how many times the discovery went out again.
//   flood_bench DIR [BIRTHS] [GROUPS]
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "broker.h"
#include "hub_common.h"

using namespace std::chrono_literals;

namespace {

constexpr int SHUTTERS = 10;

long status_kb(pid_t pid, const char *field)
{
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line, f = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(f, 0) == 0)
            return std::atol(line.c_str() + f.size());
    return -1;
}

double cpu_s(pid_t pid) { return double(cpu_ticks(pid)) / double(sysconf(_SC_CLK_TCK)); }

struct run {
    std::string root, dir;
    int port = free_loopback_port();
    pid_t broker = -1, hub = -1, sub = -1;

    void start(int groups)
    {
        dir = root + "/config";
        if (std::system(("rm -rf '" + root + "' && mkdir -p '" + dir + "'").c_str()) != 0)
            std::exit(1);
        for (int n = 1; n <= SHUTTERS; ++n) {
            spit(dir + "/" + std::to_string(n) + "_config.txt", "volet" + std::to_string(n) + " " +
                                                                    std::to_string(0x100000 + n) +
                                                                    " 0 0 1 0 30 15 450 990");
            spit(dir + "/" + std::to_string(n) + "_RLC", "1000");
        }
        std::ofstream(root + "/broker.conf")
            << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
            << "max_queued_messages 0\nuser " << getpwuid(getuid())->pw_name << "\n";
        broker = spawn_logged({find_program("mosquitto"), "-c", root + "/broker.conf"},
                              root + "/mosquitto.log");
        wait_until([&] { return loopback_port_open(port); });
        std::string conf = "config = \"" + dir + "\"\nstate_file = \"" + root +
                           "/state.json\"\n[mqtt]\nport = " + std::to_string(port) +
                           "\nnode = \"banc\"\n";
        for (int g = 0; g < groups; ++g)
            conf += "[group.g" + std::to_string(g) + "]\nname = \"Groupe " + std::to_string(g) +
                    "\"\nshutters = [" + std::to_string(1 + g % SHUTTERS) + ", " +
                    std::to_string(1 + (g + 1) % SHUTTERS) + "]\n";
        spit(root + "/hub.toml", conf);
        sub = spawn_logged({find_program("mosquitto_sub"), "-p", std::to_string(port), "-t",
                            "homeassistant/binary_sensor/banc/hub/config", "-F", "%r"},
                           root + "/sub.txt");
        hub = spawn_logged({OMBRIX_HUB_BIN, "--conf", root + "/hub.toml"}, root + "/hub.log",
                           {"OMBRIX_GPIO=sim", "OMBRIX_GPIO_CLOCK=real"});
        wait_until([&] { return slurp(root + "/hub.log").find("connecté") != std::string::npos; },
                   30000ms);
    }
    // The board's discovery sent live (after the subscriber's start).
    size_t republishes() const
    {
        std::string s = slurp(root + "/sub.txt");
        size_t k = 0;
        for (size_t at = s.find("0\n"); at != std::string::npos; at = s.find("0\n", at + 1))
            k += at == 0 || s[at - 1] == '\n';
        return k;
    }
    void births(int n) const
    {
        std::string file = root + "/births.txt";
        std::ofstream out(file);
        for (int i = 0; i < n; ++i)
            out << "online\n";
        out.close();
        std::string cmd = "mosquitto_pub -p " + std::to_string(port) +
                          " -t homeassistant/status -q 1 -l < " + file;
        if (std::system(cmd.c_str()) != 0)
            std::printf("mosquitto_pub : échec\n");
    }
    // From the publish to the counter's change, in seconds; -1 after 120 s.
    double order(int n) const
    {
        int before = counter(dir, n);
        int64_t t0 = now_ns();
        std::string cmd = "mosquitto_pub -p " + std::to_string(port) + " -t ombrix/banc/" +
                          std::to_string(n) + "/set -q 1 -m OPEN";
        if (std::system(cmd.c_str()) != 0)
            return -1;
        if (!wait_until([&] { return counter(dir, n) > before; }, 120000ms, 2ms))
            return -1;
        return double(now_ns() - t0) / 1e9;
    }
    // Until the hub's CPU stays still for 3 s.
    void settle() const
    {
        double last = cpu_s(hub);
        for (int still = 0; still < 30;) {
            std::this_thread::sleep_for(100ms);
            double c = cpu_s(hub);
            still = c == last ? still + 1 : 0;
            last = c;
        }
    }
    void stop()
    {
        for (pid_t p : {hub, sub, broker})
            if (p > 0)
                stop_process(p);
    }
};

void row(const char *what, long rss0, long rss1, long peak, double cpu, double span_s,
         double order_s, size_t republished)
{
    std::printf("| %s | %.1f Mo | %.1f Mo | %.1f Mo | %.2f s en %.1f s | %.3f s | %zu |\n", what,
                double(rss0) / 1024, double(rss1) / 1024, double(peak) / 1024, cpu, span_s, order_s,
                republished);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage : flood_bench DOSSIER [NAISSANCES] [GROUPES]\n");
        return 2;
    }
    int births = argc > 2 ? std::atoi(argv[2]) : 10000;
    int groups = argc > 3 ? std::atoi(argv[3]) : 1000;
    run r;
    r.root = argv[1];
    r.start(groups);
    r.settle();
    std::printf("| %d groupes, %d volets | RSS avant | RSS après | pic (VmHWM) | CPU du hub | "
                "ordre -> broche | republications |\n|---|---|---|---|---|---|---|\n",
                groups, SHUTTERS);

    // The reference: the same hub at rest, an order.
    constexpr double REST_S = 10;
    long rss0 = status_kb(r.hub, "VmRSS");
    double cpu0 = cpu_s(r.hub);
    size_t sent0 = r.republishes();
    double rest_order = r.order(1);
    std::this_thread::sleep_for(std::chrono::duration<double>(REST_S));
    row("référence : au repos, un ordre", rss0, status_kb(r.hub, "VmRSS"),
        status_kb(r.hub, "VmHWM"), cpu_s(r.hub) - cpu0, REST_S, rest_order,
        r.republishes() - sent0);

    // The flood, an order half-way, then until the hub is quiet again.
    long rss1 = status_kb(r.hub, "VmRSS");
    double cpu1 = cpu_s(r.hub);
    sent0 = r.republishes();
    int64_t t0 = now_ns();
    r.births(births / 2);
    double flood_order = r.order(2);
    r.births(births - births / 2);
    std::this_thread::sleep_for(6s); // past the last window's end
    r.settle();
    char what[96];
    std::snprintf(what, sizeof what, "%d naissances, un ordre au milieu", births);
    row(what, rss1, status_kb(r.hub, "VmRSS"), status_kb(r.hub, "VmHWM"), cpu_s(r.hub) - cpu1,
        double(now_ns() - t0) / 1e9, flood_order, r.republishes() - sent0);
    std::printf("courtier : %s\n",
                slurp(r.root + "/mosquitto.log").find("Dropping") == std::string::npos
                    ? "aucun message écarté"
                    : "messages écartés");
    r.stop();
    return 0;
}
