// Small helpers of the hub's two benchmarks.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "rts_trace.h"

inline int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline std::string slurp(const std::string &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string &p, const std::string &text) { std::ofstream(p) << text; }

// The hub measured: this tree's, or the one OMBRIX_BENCH_HUB names (the
// reference tree's, for scripts/bench.sh's comparison in the same run).
inline std::string hub_program(const char *built)
{
    const char *p = std::getenv("OMBRIX_BENCH_HUB");
    return p != nullptr && *p != '\0' ? p : built;
}

// A mosquitto on loopback that sends each packet as it comes: without, its
// order to the hub waits for the acknowledgement of its last reply (Nagle's
// rule against the hub's delayed ACK), 40 ms on Linux, whatever the hub does.
inline pid_t start_nodelay_broker(const std::string &root, int port)
{
    std::ofstream(root + "/broker.conf")
        << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
        << "set_tcp_nodelay true\nuser " << getpwuid(getuid())->pw_name << "\n";
    pid_t pid = spawn_logged({find_program("mosquitto"), "-c", root + "/broker.conf"},
                             root + "/mosquitto.log");
    wait_until([&] { return loopback_port_open(port); });
    return pid;
}

// Shutter n's rolling code as its counter file has it.
inline int counter(const std::string &dir, int n)
{
    return std::atoi(slurp(dir + "/" + std::to_string(n) + "_RLC").c_str());
}

// A process's user and system CPU, in clock ticks, from /proc/PID/stat.
inline long cpu_ticks(pid_t pid)
{
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string f;
    long t = 0;
    for (int i = 3; i <= 15 && in >> f; ++i)
        if (i == 14 || i == 15)
            t += std::stol(f);
    return t;
}

// The p-th percentile (0 to 100) of v.
inline double pct(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p / 100 * double(v.size())))];
}

// The end of a run: the last train's end in the trace, the client gone,
// the hub stopped (a status other than 0 said), the broker stopped; the
// trace the hub wrote.
inline rts_trace::vcd end_run(mosquitto *client, pid_t hub, pid_t broker, const std::string &root)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    if (int rc = stop_process(hub); rc != 0)
        std::printf("ÉCHEC : ombrix-hub a fini avec l'état %d\n", rc);
    stop_process(broker);
    return rts_trace::parse_vcd(slurp(root + "/trace.vcd"));
}
