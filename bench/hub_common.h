// Small helpers of the hub's two benchmarks.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
