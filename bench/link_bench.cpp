// ombrix-hub's MQTT link, over TCP and over TLS (a CA made here with
// openssl): the time from the broker's return to the hub's connection
// after a 3 s restart, and the CPU the hub uses while the broker is away
// (3 s restarts and one 15 s absence). Against the targets: 2 s and 5 %
// of one core.
//   link_bench OUT_DIR [RESTARTS]
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "broker.h"
#include "hub_common.h"

using namespace std::chrono_literals;

namespace {

// Connections are counted from the hub's log. Callers compare two counts: a higher one means a new
// connection since the first.
size_t connections(const std::string &log)
{
    std::string text = slurp(log);
    size_t k = 0;
    for (size_t at = text.find("connecté au courtier"); at != std::string::npos;
         at = text.find("connecté au courtier", at + 1))
        ++k;
    return k;
}

// The port is chosen once, when the struct is built, and kept over every broker restart, because
// the hub reads it from a file written once.
struct run {
    std::string dir;
    bool tls;
    int port = free_loopback_port();
    pid_t broker = -1, hub = -1;

    void start_broker()
    {
        std::ofstream c(dir + "/broker.conf");
        // mosquitto started as root switches to its own user unless one is named; naming the
        // current user keeps the key and certificates readable.
        c << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\nuser "
          << getpwuid(getuid())->pw_name << "\n";
        if (tls)
            c << "cafile " << dir << "/ca.crt\ncertfile " << dir << "/server.crt\nkeyfile " << dir
              << "/server.key\n";
        c.close();
        broker = spawn_logged({find_program("mosquitto"), "-c", dir + "/broker.conf"},
                              dir + "/mosquitto.log");
        // Returning once the port accepts lets the caller time the hub from that moment.
        wait_until([&] { return loopback_port_open(port); });
    }
    double cpu_percent(std::chrono::duration<double> span, long ticks) const
    {
        // Share of one core: 15 ticks at 100 per second over 3 s give 5 %.
        return 100.0 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / span.count();
    }
};

// "median / max" of v with its unit.
std::string summary(const std::vector<double> &v, const char *unit)
{
    // With the default three restarts the median is the middle sample, index 1, and the maximum is
    // index 2.
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f%s / %.2f%s", pct(v, 50), unit, pct(v, 100), unit);
    return buf;
}

bool make_certificates(const std::string &dir)
{
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string cmd = "cd " + dir + " && openssl req -x509" + ec +
                      "-keyout ca.key -out ca.crt -days 2 -subj /CN=bench-ca && openssl req" + ec +
                      "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
                      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req "
                      "-in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
                      "-days 2 -extfile san.ext >openssl.log 2>&1";
    return std::system(cmd.c_str()) == 0;
}

void bench(const std::string &out, bool tls, int restarts)
{
    run r{out + (tls ? "/tls" : "/tcp"), tls};
    if (std::system(("mkdir -p " + r.dir + "/config").c_str()) != 0)
        return;
    if (tls && !make_certificates(r.dir)) {
        std::printf("openssl : certificats impossibles (%s)\n", r.dir.c_str());
        return;
    }
    spit(r.dir + "/config/1_config.txt", "salon 1193046 0 0 1 0 30 15 450 990");
    spit(r.dir + "/config/1_RLC", "100");
    spit(r.dir + "/hub.toml", "config = \"" + r.dir + "/config\"\n[mqtt]\nhost = \"127.0.0.1\"\n" +
                                  "port = " + std::to_string(r.port) + "\nnode = \"banc\"\n" +
                                  (tls ? "cafile = \"" + r.dir + "/ca.crt\"\n" : ""));
    r.start_broker();
    std::string log = r.dir + "/hub.log";
    r.hub = spawn_logged({OMBRIX_HUB_BIN, "--conf", r.dir + "/hub.toml"}, log,
                         {"OMBRIX_GPIO=sim", "OMBRIX_GPIO_CLOCK=virtual"});
    wait_until([&] { return connections(log) == 1; });
    std::vector<double> back_s, cpu;
    for (int i = 0; i < restarts; ++i) {
        std::this_thread::sleep_for(6s); // a connection that lasted
        size_t before = connections(log);
        long t0 = cpu_ticks(r.hub);
        auto down = std::chrono::steady_clock::now();
        stop_process(r.broker);
        std::this_thread::sleep_for(3s);
        // Read before the broker returns, so the cost of reconnecting stays out of the figure.
        cpu.push_back(
            r.cpu_percent(std::chrono::steady_clock::now() - down, cpu_ticks(r.hub) - t0));
        r.start_broker();
        // The clock starts with the port already open, leaving the hub's retry wait and handshake.
        // A hub not back within 40 s is recorded as about 40 s.
        int64_t back = now_ns();
        wait_until([&] { return connections(log) > before; }, 40000ms, 5ms);
        back_s.push_back(double(now_ns() - back) / 1e9);
    }
    std::this_thread::sleep_for(6s);
    long t0 = cpu_ticks(r.hub);
    auto down = std::chrono::steady_clock::now();
    stop_process(r.broker);
    std::this_thread::sleep_for(15s);
    double long_cpu = r.cpu_percent(std::chrono::steady_clock::now() - down, cpu_ticks(r.hub) - t0);
    stop_process(r.hub);
    std::printf("| %s | %s | %s | %.2f %% |\n", tls ? "TLS" : "TCP", summary(back_s, " s").c_str(),
                summary(cpu, " %").c_str(), long_cpu);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage : link_bench DOSSIER [REDÉMARRAGES]\n");
        return 2;
    }
    int restarts = argc > 2 ? std::atoi(argv[2]) : 3;
    std::printf("| lien | retour du courtier -> connecté, médiane / max (cible 2 s) | "
                "CPU, courtier absent 3 s | CPU, absent 15 s (cible 5 %%) |\n|---|---|---|---|\n");
    // With three restarts each link takes about 48 s, 3 x 9 s plus 21 s, and the time to
    // reconnect.
    bench(argv[1], false, restarts);
    bench(argv[1], true, restarts);
    return 0;
}
