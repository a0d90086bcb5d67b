// A program run step by step: answers written while it runs, its output
// watched as it comes, signals sent at a chosen moment, and a deadline after
// which it is killed, so that a program that hangs fails its test instead
// of stopping the suite.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

struct session {
    pid_t pid = -1;
    int in_fd = -1, out_fd = -1, err_fd = -1;
    std::string out, err;
    bool timed_out = false;

    // out_closed: standard output is a pipe nobody reads, closed from the start.
    session(const std::string &prog, const std::vector<std::string> &args,
            const std::vector<std::string> &env, const std::string &cwd,
            const std::string &argv0 = "", bool out_closed = false)
    {
        started_program p = start_program(prog, args, env, cwd, argv0);
        pid = p.pid;
        in_fd = p.in;
        out_fd = p.out;
        err_fd = p.err;
        if (out_closed) {
            close(out_fd);
            out_fd = -1;
        }
    }
    ~session()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {in_fd, out_fd, err_fd})
            if (fd >= 0)
                close(fd);
    }
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    void send(const std::string &text)
    {
        if (in_fd >= 0)
            (void)!write(in_fd, text.data(), text.size()); // answers are small
    }
    void close_input()
    {
        if (in_fd >= 0)
            close(in_fd);
        in_fd = -1;
    }
    void close_output()
    {
        if (out_fd >= 0)
            close(out_fd);
        out_fd = -1;
    }

    // Reads until the output holds text (after position from), or the
    // program ends, or timeout_ms pass. True when the text came.
    bool wait_for(const std::string &text, int timeout_ms = 10000, size_t from = 0)
    {
        int64_t end = now_ms() + timeout_ms;
        while (out.find(text, from) == std::string::npos) {
            int64_t left = end - now_ms();
            if (left <= 0 || !pump(int(left)))
                return false;
        }
        return true;
    }

    // Closes the input, reads to the end and returns the exit status
    // (128 + signal); kills the program after timeout_ms.
    int finish(int timeout_ms = 10000)
    {
        close_input();
        int64_t end = now_ms() + timeout_ms;
        while (out_fd >= 0 || err_fd >= 0) {
            int64_t left = end - now_ms();
            if (left <= 0) {
                timed_out = true;
                kill(pid, SIGKILL);
                break;
            }
            pump(int(left));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    bool reaped = false;

    static int64_t now_ms()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    // One poll round over both outputs; false when nothing is left to read.
    bool pump(int timeout_ms)
    {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (out_fd < 0 && err_fd < 0)
            return false;
        if (poll(fds, 2, timeout_ms) <= 0)
            return true;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out : err).append(buf, size_t(n));
                continue;
            }
            close(fds[i].fd);
            (i == 0 ? out_fd : err_fd) = -1;
        }
        return true;
    }
};
