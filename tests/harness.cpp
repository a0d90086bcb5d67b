#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace fs = std::filesystem;

// Entries in extra are applied after the defaults, so they can replace them. An entry with an
// equals sign sets a variable, while a bare name removes it: "OMBRIX_GPIO" leaves the child
// without that variable.
std::vector<std::string> program_env(const std::vector<std::string> &extra, const std::string &cwd)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string v(*e);
        // The caller's own OMBRIX_ settings are dropped so that they cannot alter a test's result,
        // and PWD is dropped because the child gets another directory.
        if (v.rfind("OMBRIX_", 0) != 0 && v.rfind("PWD=", 0) != 0)
            env.push_back(v);
    }
    env.push_back("OMBRIX_GPIO=sim");
    env.push_back("OMBRIX_GPIO_CLOCK=virtual");
    env.push_back("PWD=" + cwd);
    for (const std::string &x : extra) {
        std::string name = x.substr(0, x.find('='));
        // The equals sign is part of the prefix compared, so removing OMBRIX_GPIO leaves
        // OMBRIX_GPIO_CLOCK in place.
        std::erase_if(env, [&](const std::string &v) { return v.rfind(name + "=", 0) == 0; });
        if (x.find('=') != std::string::npos)
            env.push_back(x);
    }
    return env;
}

// The pointers refer to the strings held in v, which must outlive the result and stay unmodified
// while it is used. The closing null is the terminator that exec-style calls require.
std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (std::string &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

started_program start_program(const std::string &prog, const std::vector<std::string> &args,
                              const std::vector<std::string> &env, const std::string &cwd,
                              const std::string &argv0)
{
    std::string dir = cwd.empty() ? fs::path(prog).parent_path().string() : cwd;
    std::vector<std::string> argv{argv0.empty() ? prog : argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = program_env(env, dir);
    std::vector<char *> cargv = c_strings(argv), cenv = c_strings(envv);

    // Close-on-exec: a program started meanwhile by another thread must not
    // keep these ends open, or this one would never see the end of its input.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        throw std::runtime_error("pipe");
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    // The child starts with the default dispositions a shell gives.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own group, which the end of the test kills if anything is left in it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    started_program p;
    if (posix_spawn(&p.pid, prog.c_str(), &fa, &attr, cargv.data(), cenv.data()) != 0)
        p.pid = -1;
    else
        note_started_group(p.pid);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    p.in = in[1];
    p.out = out[0];
    p.err = err[0];
    return p;
}

namespace {

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The descriptor becomes -1, which marks the stream as finished: the poll loop skips it and a
// second call does nothing.
void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

// The deadline is shared by all the runs and counted from this call. Results keep the order of
// runs, and a run with no input, or an empty one, sees end of file at once.
std::vector<run_result> finish_programs(std::vector<started_program> &runs,
                                        const std::vector<std::string> &inputs, int deadline_s)
{
    std::vector<run_result> results(runs.size());
    std::vector<size_t> sent(runs.size(), 0);
    for (size_t i = 0; i < runs.size(); ++i)
        if (i >= inputs.size() || inputs[i].empty())
            close_fd(runs[i].in);
    const int64_t end = now_ms() + int64_t(deadline_s) * 1000;
    bool late = false;
    for (;;) {
        // Slot k of fds is run k / 3, stream k % 3 (out, err, in).
        std::vector<pollfd> fds;
        // Closed streams are left out of fds, so positions shift and owner keeps the link: a value
        // of 7 means run 2, stream 1, its standard error.
        std::vector<size_t> owner;
        for (size_t i = 0; i < runs.size(); ++i) {
            for (int s = 0; s < 3; ++s) {
                int fd = s == 0 ? runs[i].out : s == 1 ? runs[i].err : runs[i].in;
                if (fd >= 0) {
                    fds.push_back({fd, short(s == 2 ? POLLOUT : POLLIN), 0});
                    owner.push_back(i * 3 + size_t(s));
                }
            }
        }
        bool reading = false;
        for (size_t k = 0; k < fds.size(); ++k)
            reading = reading || owner[k] % 3 != 2;
        // Unsent input alone does not keep the loop going, since a program may end without reading
        // it all.
        if (!reading)
            break;
        int64_t left = end - now_ms();
        if (left <= 0) {
            late = true;
            break;
        }
        if (poll(fds.data(), fds.size(), int(std::min<int64_t>(left, 1000))) < 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            size_t i = owner[k] / 3;
            int s = int(owner[k] % 3);
            if (fds[k].revents == 0)
                continue;
            if (s < 2) {
                char buf[4096];
                ssize_t n = read(fds[k].fd, buf, sizeof buf);
                // End of file and a read error both finish the stream.
                if (n <= 0)
                    close_fd(s == 0 ? runs[i].out : runs[i].err);
                else
                    (s == 0 ? results[i].out : results[i].err).append(buf, size_t(n));
                continue;
            }
            const std::string &input = inputs[i];
            // No more than a pipe takes at once once it polls writable: a
            // larger write would block while this program's output fills up.
            ssize_t n = write(runs[i].in, input.data() + sent[i],
                              std::min(input.size() - sent[i], size_t(PIPE_BUF)));
            if (n > 0)
                sent[i] += size_t(n);
            // Closing after the last byte gives the child its end of input; a failed write means
            // it no longer reads.
            if (n <= 0 || sent[i] == input.size())
                close_fd(runs[i].in);
        }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        for (int *fd : {&runs[i].in, &runs[i].out, &runs[i].err})
            close_fd(*fd);
        if (runs[i].pid <= 0) {
            results[i].status = 127;
            continue;
        }
        if (late && waitpid(runs[i].pid, nullptr, WNOHANG) == 0) {
            kill(runs[i].pid, SIGKILL);
            results[i].err +=
                "[harness : programme tué après " + std::to_string(deadline_s) + " s]\n";
        }
        int status = 0;
        waitpid(runs[i].pid, &status, 0);
        runs[i].pid = -1;
        // Death by a signal is reported as a shell does: SIGTERM, 15, gives 143.
        results[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return results;
}

run_result run_program(const std::string &prog, const std::vector<std::string> &args,
                       const std::string &input, const std::vector<std::string> &env,
                       const std::string &cwd, const std::string &argv0)
{
    std::vector<started_program> one{start_program(prog, args, env, cwd, argv0)};
    return finish_programs(one, {input}).front();
}

namespace {

size_t task_count()
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Before any test: under qemu-user the process already holds the emulator's
// own threads, which the child's code never meets.
const size_t threads_at_start = task_count();

} // namespace

// Only the calling thread exists in the child, so a lock held by another would never be released
// there. Extra threads fail the test and return -1, as a failed fork does.
pid_t fork_unthreaded()
{
    size_t threads = task_count();
    if (threads != threads_at_start) {
        ADD_FAILURE() << "fork() dans un processus de " << threads
                      << " fils d'exécution : l'enfant hériterait de leurs verrous";
        return -1;
    }
    // Unflushed stdio text would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    return fork();
}

install::install(const char *program)
{
    char tmpl[] = "/tmp/ombrix-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp");
    root = tmpl;
    prog = root + "/ombrix";
    dir = root + "/config/";
    fs::create_directory(dir);
    fs::copy_file(program, prog);
}

install::~install()
{
    std::error_code ec;
    // A test may have taken permissions away, which would block the removal. The root comes first
    // because dir is reached through it, and the error codes keep the destructor from throwing.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}

void install::write(const std::string &name, const std::string &content) const
{
    write_file_text(dir + name, content);
}

std::string install::read(const std::string &name) const { return read_file_text(dir + name); }

bool install::exists(const std::string &name) const { return fs::exists(dir + name); }

void install::shutter(int n, const std::string &settings, const std::string &counter) const
{
    write(std::to_string(n) + "_config.txt", settings);
    write(std::to_string(n) + "_RLC", counter);
}

run_result install::run(const std::vector<std::string> &args, const std::string &input,
                        const std::vector<std::string> &env) const
{
    return run_program(prog, args, input, env, root);
}

std::string settings(int32_t address, int type, int sense)
{
    return "volet " + std::to_string(address) + " " + std::to_string(type) + " " +
           std::to_string(sense) + " 1 0 30 15 450 990";
}

// A file that cannot be opened reads as an empty string, just like an empty file; install::exists
// tells them apart.
std::string read_file_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file_text(const std::string &path, const std::string &content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

run_result install::run_with_failing_writes(const std::vector<std::string> &args,
                                            const std::vector<std::string> &env) const
{
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit none = old;
    // Only the soft limit drops, so it can be raised again afterwards. The child inherits it along
    // with the ignored SIGXFSZ, so growing a regular file fails with an error instead of killing
    // it, while its output pipes are unaffected.
    none.rlim_cur = 0;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &none);
    run_result r = run(args, "", env);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    return r;
}

namespace {

struct process {
    pid_t pid, pgid;
};

std::mutex groups_mu;
std::vector<pid_t> started_groups; // of the test under way

// The processes below this one that are neither dead nor on their way out.
std::vector<process> running_below()
{
    constexpr unsigned PF_EXITING = 0x4; // include/linux/sched.h
    struct entry {
        pid_t pid, ppid, pgid;
        bool running;
    };
    std::vector<entry> all;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file_text(it->path().string() + "/stat");
        size_t comm_end = stat.rfind(')');
        char state = 0;
        int ppid = 0, pgid = 0;
        unsigned flags = 0;
        // After the command: state ppid pgrp session tty_nr tpgid flags.
        if (comm_end == std::string::npos ||
            std::sscanf(stat.c_str() + comm_end + 1, " %c %d %d %*d %*d %*d %u", &state, &ppid,
                        &pgid, &flags) != 4)
            continue; // gone meanwhile
        all.push_back({std::atoi(name.c_str()), ppid, pgid,
                       state != 'Z' && state != 'X' && (flags & PF_EXITING) == 0});
    }
    std::vector<process> out;
    std::vector<pid_t> parents{getpid()}, below;
    while (!parents.empty()) {
        pid_t parent = parents.back();
        parents.pop_back();
        for (const entry &e : all)
            if (e.ppid == parent) {
                parents.push_back(e.pid);
                below.push_back(e.pid);
                if (e.running)
                    out.push_back({e.pid, e.pgid});
            }
    }
    std::lock_guard g(groups_mu);
    for (const entry &e : all)
        if (e.running && e.pid != getpid() &&
            std::find(started_groups.begin(), started_groups.end(), e.pgid) !=
                started_groups.end() &&
            std::find(below.begin(), below.end(), e.pid) == below.end())
            out.push_back({e.pid, e.pgid}); // orphaned, and no subreaper took it
    return out;
}

void reap_children()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        ;
}

std::string command_line(pid_t pid)
{
    std::string text = read_file_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace

void note_started_group(pid_t pgid)
{
    std::lock_guard g(groups_mu);
    started_groups.push_back(pgid);
}

std::vector<std::string> end_leftover_processes(int grace_ms)
{
    using steady = std::chrono::steady_clock;
    auto deadline = steady::now() + std::chrono::milliseconds(grace_ms);
    std::vector<process> left;
    for (;;) {
        reap_children();
        left = running_below();
        if (left.empty() || steady::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> named;
    for (const process &p : left)
        named.push_back(std::to_string(p.pid) + " " + command_line(p.pid));
    // SIGKILL cannot be refused; what the killed ones orphan comes here.
    std::vector<pid_t> killed;
    for (auto end = steady::now() + std::chrono::seconds(30); !left.empty() && steady::now() < end;
         left = running_below()) {
        for (const process &p : left) {
            if (p.pgid != getpgrp())
                kill(-p.pgid, SIGKILL);
            kill(p.pid, SIGKILL);
            killed.push_back(p.pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reap_children();
    }
    // One still exiting is no longer counted as running but is not yet a
    // zombie to reap: wait for each of ours; one that is not (orphaned to
    // init) until it is gone.
    for (pid_t pid : killed) {
        int rc;
        while ((rc = waitpid(pid, nullptr, 0)) < 0 && errno == EINTR)
            ;
        for (auto end = steady::now() + std::chrono::seconds(10);
             rc < 0 && kill(pid, 0) == 0 && steady::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reap_children();
    {
        std::lock_guard g(groups_mu);
        started_groups.clear();
    }
    return named;
}

namespace {

// A test leaves nothing running behind it: what is left is named in a
// failure of that test, then ended, so that the next test starts clean.
class leftover_check : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override
    {
        // Time for what was told to stop (a hub's listener at its parent's
        // end, a killed group's members) to finish.
        for (const std::string &p : end_leftover_processes(10000))
            ADD_FAILURE() << "processus laissé par le test : " << p;
    }
};

const bool leftovers_checked = [] {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing::UnitTest::GetInstance()->listeners().Append(new leftover_check);
    return true;
}();

} // namespace
