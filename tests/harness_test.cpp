// The runner the other tests rely on: programs read side by side, a program
// that outlives its deadline killed with a line saying so, the guard that
// keeps library code out of the child of a threaded process, and what a
// test leaves running.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

TEST(Harness, ProgramsReadTogetherKeepTheirOwnStreams)
{
    std::vector<started_program> runs;
    std::vector<std::string> inputs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(start_program(
            "/bin/sh",
            {"-c", "cat; echo e" + std::to_string(i) + " >&2; exit " + std::to_string(i)}, {},
            "/"));
        // Larger than a pipe's buffer, so that writes and reads interleave.
        inputs.push_back(std::string(200000, char('a' + i)));
    }
    std::vector<run_result> r = finish_programs(runs, inputs);
    ASSERT_EQ(r.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r[size_t(i)].out, inputs[size_t(i)]) << i;
        EXPECT_EQ(r[size_t(i)].err, "e" + std::to_string(i) + "\n");
        EXPECT_EQ(r[size_t(i)].status, i);
    }
}

TEST(Harness, ProgramOutlivingItsDeadlineIsKilledAndSaysSo)
{
    std::vector<started_program> runs{start_program("/bin/sleep", {"30"}, {}, "/")};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<run_result> r = finish_programs(runs, {}, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(r[0].status, 128 + SIGKILL);
    EXPECT_NE(r[0].err.find("tué après 1 s"), std::string::npos) << r[0].err;
}

std::mutex held;
std::condition_variable go;
bool done = false;

TEST(Harness, ForkRefusedBesideAnotherThread)
{
    std::thread other([] {
        std::unique_lock<std::mutex> l(held);
        go.wait(l, [] { return done; });
    });
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(fork_unthreaded(), -1), "fils d'exécution");
    {
        std::lock_guard<std::mutex> l(held);
        done = true;
    }
    go.notify_one();
    other.join();
}

// What a test leaves running is found even once orphaned, named, and
// ended; a child that is only dead and not reaped is no leftover.
TEST(Harness, LeftoverProcessesAreNamedAndEnded)
{
    run_result r =
        run_program("/bin/sh", {"-c", "(trap '' TERM; exec sleep 300) >/dev/null 2>&1 & echo $!"});
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t orphan = std::atoi(r.out.c_str());
    ASSERT_GT(orphan, 0);
    // Named as what it runs once the subshell has become it.
    std::string cmdline = "/proc/" + std::to_string(orphan) + "/cmdline";
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         read_file_text(cmdline).rfind("sleep", 0) != 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(read_file_text(cmdline).rfind("sleep", 0), 0u) << read_file_text(cmdline);
    started_program dead = start_program("/bin/true", {}, {}, "/");
    for (int fd : {dead.in, dead.out, dead.err})
        close(fd);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(dead.pid), &info, WEXITED | WNOWAIT), 0);
    std::vector<std::string> left = end_leftover_processes(0);
    ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
    EXPECT_EQ(left[0], std::to_string(orphan) + " sleep 300");
    EXPECT_NE(kill(orphan, 0), 0);
    EXPECT_NE(waitpid(dead.pid, nullptr, WNOHANG), dead.pid); // reaped with the rest
}

} // namespace
