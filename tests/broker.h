// Loopback ports, child processes and a mosquitto broker, shared by the
// hub's tests and its benchmarks (no test framework needed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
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
// What socket s gives until done(text), the peer closes or limit has
// passed; *closed, when given, tells whether the peer closed.
std::string read_until(int s, const std::function<bool(const std::string &)> &done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                       bool *closed = nullptr);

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
