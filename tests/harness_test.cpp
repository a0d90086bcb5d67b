// The runner the other tests rely on: programs read side by side, a program
// that outlives its deadline killed with a line saying so, and the guard that
// keeps library code out of the child of a threaded process.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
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

} // namespace
