// Test fixture: a throwaway install (the program beside its config/) and a
// runner that feeds standard input and captures both output streams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// A statically linked program takes no preloaded library (faketime's clock,
// the fsync shim): the tests that need one report themselves skipped.
#ifdef OMBRIX_STATIC_PROGRAMS
#define SKIP_WITHOUT_PRELOAD()                                                                     \
    GTEST_SKIP() << "programme lié statiquement : aucune bibliothèque préchargée"
#else
#define SKIP_WITHOUT_PRELOAD() (void)0
#endif

struct run_result {
    std::string out;
    std::string err;
    int status = -1; // exit status, or 128 + signal
};

// Runs prog with argv[0] = argv0 (prog when empty), in a process group of
// its own (so are the programs of start_program). The environment is the
// test's own without OMBRIX_* and PWD, plus OMBRIX_GPIO=sim,
// OMBRIX_GPIO_CLOCK=virtual, PWD=cwd, then env ("NAME=value", or "NAME" to
// remove it).
run_result run_program(const std::string &prog, const std::vector<std::string> &args,
                       const std::string &input = "", const std::vector<std::string> &env = {},
                       const std::string &cwd = "", const std::string &argv0 = "");
// A program started with its standard streams on pipes (this side's ends
// here), by posix_spawn: nothing of the test process runs in the child, so
// it is safe from a threaded test.
struct started_program {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};
// Same arguments as run_program; pid stays -1 when the program could not start.
started_program start_program(const std::string &prog, const std::vector<std::string> &args,
                              const std::vector<std::string> &env, const std::string &cwd,
                              const std::string &argv0 = "");
// Feeds each program its input (inputs[i], or nothing) and reads the outputs
// of all of them at once to the end, then reaps them. A program still running
// after deadline_s is killed, with a line saying so in its err.
std::vector<run_result> finish_programs(std::vector<started_program> &runs,
                                        const std::vector<std::string> &inputs = {},
                                        int deadline_s = 120);
// fork() for a test whose child runs the library's code itself: fails the
// test (returning -1) when the process has other threads, whose locks the
// child would inherit held.
pid_t fork_unthreaded();
// Ends what is still running below this process, given grace to end by
// itself first (the test process is a child subreaper: whatever a test
// started and orphaned is there too): each one killed with its process
// group and reaped. Its pid and command line for each; every test ends
// with it and fails on any.
std::vector<std::string> end_leftover_processes(int grace_ms);
// A program just started in a group of its own (pgid: its pid): what it
// leaves keeps that group once orphaned, which is how it is found where
// nothing makes this process a subreaper (qemu-user does not pass it on;
// the hub's tests, which start programs through spawn_logged too, do not
// run there).
void note_started_group(pid_t pgid);
// The environment run_program gives the program.
std::vector<std::string> program_env(const std::vector<std::string> &extra, const std::string &cwd);
// argv/envp for execve: pointers into v, then a null; v must outlive them.
std::vector<char *> c_strings(std::vector<std::string> &v);

struct install {
    std::string root; // temp directory, no trailing slash
    std::string prog; // root + "/ombrix"
    std::string dir;  // root + "/config/"

    // program: the build's ombrix, or OMBRIX_FAULTS_BIN for the power cuts.
    explicit install(const char *program = OMBRIX_BIN);
    ~install();
    install(const install &) = delete;
    install &operator=(const install &) = delete;

    void write(const std::string &name, const std::string &content) const; // in config/
    std::string read(const std::string &name) const;
    bool exists(const std::string &name) const;
    // A shutter's two files.
    void shutter(int n, const std::string &settings, const std::string &counter) const;
    run_result run(const std::vector<std::string> &args, const std::string &input = "",
                   const std::vector<std::string> &env = {}) const;
    // run with every write to a regular file failing (EFBIG), root or not;
    // pipes, such as a trace sent to /dev/stderr, are not limited.
    run_result run_with_failing_writes(const std::vector<std::string> &args,
                                       const std::vector<std::string> &env = {}) const;
};

// A settings line "volet ADDRESS TYPE SENSE 1 0 30 15 450 990".
std::string settings(int32_t address, int type, int sense = 0);

std::string read_file_text(const std::string &path);
void write_file_text(const std::string &path, const std::string &content);

// Sets the process time zone for a test and puts the old one back.
struct zone {
    std::string old;
    bool had;
    explicit zone(const char *tz)
    {
        const char *o = std::getenv("TZ");
        had = o != nullptr;
        old = had ? o : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    ~zone()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};
