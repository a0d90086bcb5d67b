// Loopback ports, child processes and a mosquitto broker, shared by the
// hub's tests and its benchmarks (no test framework needed).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Polls cond every step until it holds or limit has passed; its last answer.
bool wait_until(const std::function<bool()> &cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// A loopback TCP port free at the time of asking.
int free_loopback_port();
// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(int port);
bool loopback_port_open(int port);
// A socket from 127.x.y.z (host: the address's last 24 bits) to
// 127.0.0.1:port, or -1.
int connect_from(uint32_t host, int port);
// Whether the peer ended s (closed or reset); what it sent is read and dropped.
bool peer_ended(int s);
// This process's limit of open files raised to at least n, if it may be.
bool raise_file_limit(size_t n);

// Slow clients: `each` connections from each of `addresses` addresses of
// 127/8 (hosts 0x200 on), every one of which sends `head_start` and then a
// byte a second, never ending its head; each one the server cuts is opened
// again at once.
class slow_flood {
  public:
    slow_flood(int port, int addresses, int each, const std::string &head_start);
    ~slow_flood();
    size_t opened() const { return conns_.size(); } // at the start
    // Connections the server has not ended: now, and the most seen since
    // the last call of most_held.
    int held();
    int most_held();
    int reopened() const { return reopened_; }

  private:
    struct conn {
        uint32_t from;
        int s;
    };
    int port_;
    std::string head_;
    std::mutex m_;
    std::vector<conn> conns_;
    std::atomic<bool> done_{false};
    std::atomic<int> reopened_{0}, most_{0};
    std::thread keeper_;
};
// What socket s gives until done(text), the peer closes or limit has
// passed; *closed, when given, tells whether the peer closed.
std::string read_until(int s, const std::function<bool(const std::string &)> &done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                       bool *closed = nullptr);

// GET path from 127.0.0.1:port without a token: the body of a 200 answer,
// "" for any other.
std::string loopback_get(int port, const std::string &path);

// The first of /usr/sbin, /usr/bin, /sbin, /bin that has it; "" when none.
std::string find_program(const char *name);

// Starts argv with both output streams appended to log. env: "NAME=value"
// entries added to this process's environment, or the whole environment
// when whole_env. cwd: its working directory ("" this one's).
pid_t spawn_logged(const std::vector<std::string> &argv, const std::string &log,
                   const std::vector<std::string> &env = {}, bool whole_env = false,
                   const std::string &cwd = "");
// Sends sig and waits: the exit status, or 128 + signal.
int stop_process(pid_t pid, int sig = SIGTERM);

// mosquitto on 127.0.0.1:port with its files in dir, running as this user
// (as root it would become "mosquitto" and lose them), anonymous clients
// refused when passwd_file is set; waits up to 5 s for the port to answer.
pid_t start_mosquitto(const std::string &dir, int port, const std::string &passwd_file = "");
