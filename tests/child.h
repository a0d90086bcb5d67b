// A background program of a hub test, its output in a file, killed at the
// end of the test whatever happened.
#pragma once

#include <string>
#include <vector>

#include "broker.h"
#include "harness.h"

// A background process whose output goes to a file.
struct child {
    pid_t pid = -1;
    std::string log;

    void start(const std::vector<std::string> &argv, const std::string &log_path,
               const std::vector<std::string> &env = {}, const std::string &cwd = "/")
    {
        log = log_path;
        pid = spawn_logged(argv, log_path, program_env(env, cwd), true, cwd);
    }
    // Exit status after SIGTERM (or 128 + signal).
    int stop(int sig = SIGTERM)
    {
        int rc = stop_process(pid, sig);
        pid = -1;
        return rc;
    }
    std::string output() const { return read_file_text(log); }
    ~child()
    {
        if (pid > 0)
            stop(SIGKILL);
    }
};
