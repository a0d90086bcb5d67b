// The radio listener: runs the [radio] listen command (rtl_433 -F json) and
// turns the Somfy RTS presses it prints into movements of the shutters whose
// original remotes they come from. The command is started again, with a
// bounded back-off, whenever it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "hub/core/loop.h"
#include "hub/core/rooms.h"
#include "hub/hub.h"
#include "hub/texts.h"
#include "rts/rts.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;

extern char **environ;

namespace ombrix::hub {

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t LINE_MAX_BYTES = 4096; // rtl_433's Somfy lines are about 150
constexpr int BACKOFF_MIN_S = 1;
constexpr int BACKOFF_MAX_S = 60;          // a command that ran a while, then ended
constexpr int BACKOFF_AT_ONCE_MAX_S = 600; // one that cannot start (no receiver)
constexpr double FAILED_AT_ONCE_S = 5;
constexpr int64_t FAILED_AT_ONCE_NS = int64_t(FAILED_AT_ONCE_S) * NS_PER_S;
constexpr double STEADY_RUN_S = 60; // resets the back-off
constexpr auto STOP_GRACE = std::chrono::seconds(2);
constexpr auto REAP_STEP = std::chrono::milliseconds(20);
constexpr size_t ERR_KEPT_BYTES = 2048; // of the command's error output
constexpr size_t ERR_SHOWN_BYTES = 200;
// What rtl_433 prints when no receiver is plugged in.
constexpr const char *NO_DONGLE_SIGN = "No supported devices";
constexpr double LEVEL_MAX_DB = 200; // beyond, not a level

// What is left of the command's error output for the journal: its last
// line, bounded, without control characters.
std::string last_line(const std::string &err)
{
    size_t end = err.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return "";
    size_t start = err.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = err.substr(start, std::min(end + 1 - start, ERR_SHOWN_BYTES));
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return line;
}

int command_code(const nlohmann::json &control)
{
    if (!control.is_string())
        return 0;
    std::string c = control.get<std::string>();
    // "Up (2)": the code in brackets when there is one, else the word.
    size_t open = c.find('(');
    if (open != std::string::npos) {
        long code = std::strtol(c.c_str() + open + 1, nullptr, 10); // atoi may overflow
        if (code == RTS_STOP || code == RTS_UP || code == RTS_DOWN || code == RTS_PROG)
            return code;
        return 0;
    }
    std::string word = c.substr(0, c.find(' '));
    if (word == "Up")
        return RTS_UP;
    if (word == "Down")
        return RTS_DOWN;
    if (word == "My" || word == "Stop")
        return RTS_STOP;
    if (word == "Prog")
        return RTS_PROG;
    return 0;
}

// A level of rtl_433 -M level in tenths of a dB, or INT16_MIN.
int16_t level_of(const nlohmann::json &j, const char *key)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_number())
        return INT16_MIN;
    double db = it->get<double>(); // NaN fails both tests
    if (!(db >= -LEVEL_MAX_DB && db <= LEVEL_MAX_DB))
        return INT16_MIN;
    return int16_t(std::lround(db * 10));
}

} // namespace

struct radio_listener::impl {
    std::string command;
    hub_port &port;
    hub_clock &clock;
    std::thread thread;
    room_loop rl; // the command's output, its retries and the hub's stop

    // One run of the command, from its start to its end or the hub's stop.
    struct run {
        bool stopping = false;
        int status = 0; // exit status, or 128 + signal
        double ran_s = 0;
        int64_t ended = 0; // on the hub's clock, where the back-off starts
        std::string err;   // the end of its error output
    };

    impl(const hub_config &cfg, hub_port &p, hub_clock &c)
        : command(cfg.radio_listen), port(p), clock(c), rl(c)
    {
    }

    // Until t on the hub's clock; true when the hub stops first.
    bool woken_before(int64_t t)
    {
        int timer = rl.at(t, [] {});
        while (clock.now() < t)
            if (!rl.pass()) {
                rl.cancel(timer);
                return true;
            }
        rl.cancel(timer);
        return false;
    }

    // Everything the child needs is ready before fork: between fork and
    // exec it makes system calls only (prctl and close_range are plain ones).
    pid_t spawn(unique_fd &out_fd, unique_fd &err_fd)
    {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0)
            return -1;
        unique_fd out[2] = {unique_fd(o[0]), unique_fd(o[1])};
        if (pipe2(e, O_CLOEXEC) != 0)
            return -1;
        unique_fd err[2] = {unique_fd(e[0]), unique_fd(e[1])};
        unique_fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
        std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
        char *argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
        char **envp = environ;
        sigset_t none;
        sigemptyset(&none);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        pid_t hub = getpid();
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0); // its own group: rtl_433 under sh ends with it
            // A hub killed outright must not leave the receiver's device held
            // by an orphaned listener that the next hub cannot open.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != hub)
                _exit(127);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            sigaction(SIGPIPE, &dfl, nullptr); // the hub ignores it
            setpriority(PRIO_PROCESS, 0, 0);   // the decoder is ordinary work

            dup2(out[1].get(), STDOUT_FILENO);
            dup2(err[1].get(), STDERR_FILENO);
            if (null)
                dup2(null.get(), STDIN_FILENO);
            // Nor keep the hub's broker and web sockets: an orphan would hold
            // the port, and the listener has no business with them.
            close_range(3, ~0U, 0);
            execve(argv[0], argv, envp);
            _exit(127);
        }
        if (pid > 0)
            setpgid(pid, pid);
        if (pid < 0) {
            int e = errno;
            for (unique_fd *fd : {&out[0], &out[1], &err[0], &err[1], &null})
                fd->reset();
            errno = e;
            return -1;
        }
        out_fd = std::move(out[0]);
        err_fd = std::move(err[0]);
        return pid;
    }

    // SIGTERM to the command's group, its grace, then SIGKILL: a listener
    // that ignores SIGTERM must not keep the hub from stopping.
    void terminate(pid_t pid)
    {
        kill(-pid, SIGTERM);
        auto deadline = steady::now() + STOP_GRACE;
        bool reaped = false;
        while (steady::now() < deadline) {
            if (!reaped && waitpid(pid, nullptr, WNOHANG) == pid)
                reaped = true;
            if (reaped && kill(-pid, 0) != 0)
                return; // the whole group is gone
            std::this_thread::sleep_for(REAP_STEP);
        }
        hub_log(HUB_LOG_RADIO_KILLED, int(std::chrono::seconds(STOP_GRACE).count()));
        kill(-pid, SIGKILL);
        if (!reaped)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
                ;
    }

    void line_in(const std::string &line)
    {
        rtl_press p;
        if (parse_rtl433_line(line, p))
            port.radio_heard(p);
    }

    // Reads a chunk of the command's output into its lines; false at its end.
    bool read_out(int fd, std::string &line, bool &too_long)
    {
        char buf[4096];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (got <= 0)
            return false;
        for (ssize_t i = 0; i < got; ++i) {
            if (buf[i] == '\n') {
                if (too_long)
                    hub_log(HUB_LOG_RADIO_LONG, LINE_MAX_BYTES);
                else
                    line_in(line);
                line.clear();
                too_long = false;
            } else if (line.size() >= LINE_MAX_BYTES) {
                too_long = true;
            } else {
                line += buf[i];
            }
        }
        return true;
    }

    // Keeps the end of the error output: said once, not forwarded line by
    // line into the journal (rtl_433 writes a banner at every start).
    static bool read_err(int fd, std::string &kept)
    {
        char buf[1024];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (got <= 0)
            return false;
        kept.append(buf, size_t(got));
        if (kept.size() > ERR_KEPT_BYTES)
            kept.erase(0, kept.size() - ERR_KEPT_BYTES);
        return true;
    }

    // announce: the start is written once the command has lasted (after
    // failures told once, so that its recovery shows in the journal).
    run run_once(bool announce)
    {
        run r;
        unique_fd out, err;
        int64_t began = clock.now();
        pid_t pid = spawn(out, err);
        if (pid < 0) {
            r.status = 127;
            r.err = hub_errno_text(errno);
            r.ended = began;
            return r;
        }
        std::string line;
        bool too_long = false;
        int open = 2, out_fd = out.get(), err_fd = err.get();
        int out_id = 0, err_id = 0;
        out_id = rl.watch(std::move(out), POLLIN, [&](short) {
            if (!read_out(out_fd, line, too_long)) {
                rl.forget(out_id);
                --open;
            }
        });
        err_id = rl.watch(std::move(err), POLLIN, [&](short) {
            if (!read_err(err_fd, r.err)) {
                rl.forget(err_id);
                --open;
            }
        });
        int timer = -1;
        if (announce)
            timer = rl.at(began + FAILED_AT_ONCE_NS, [&] {
                port.radio_status("");
                hub_log(HUB_LOG_RADIO_BACK, command.c_str());
            });
        while (open > 0)
            if (!rl.pass()) {
                r.stopping = true;
                break;
            }
        rl.cancel(timer);
        rl.forget(out_id);
        rl.forget(err_id);
        if (r.stopping) {
            terminate(pid);
            return r;
        }
        // Its output closed: wait for its end, still ready to stop.
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (!rl.pass(NO_TIME, int(REAP_STEP.count()))) {
                r.stopping = true;
                terminate(pid);
                return r;
            }
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.ended = clock.now();
        r.ran_s = double(r.ended - began) / NS_PER_S;
        return r;
    }

    void loop()
    {
        int backoff = 0;
        std::string told; // the failure last written, so that it is written once
        for (bool quiet = false;;) {
            if (!quiet)
                hub_log(HUB_LOG_RADIO_START, command.c_str());
            run r = run_once(quiet);
            if (r.stopping)
                return;
            backoff = radio_next_backoff_s(backoff, r.ran_s);
            quiet = r.ran_s < FAILED_AT_ONCE_S;
            if (!quiet) {
                hub_log(HUB_LOG_RADIO_ENDED, r.status, backoff);
                told.clear();
            } else if (r.err.find(NO_DONGLE_SIGN) != std::string::npos) {
                port.radio_status(HUB_RADIO_NO_DONGLE);
                if (told != NO_DONGLE_SIGN)
                    hub_log(HUB_LOG_RADIO_NO_DONGLE, backoff, BACKOFF_AT_ONCE_MAX_S / 60);
                told = NO_DONGLE_SIGN;
            } else {
                std::string said = last_line(r.err);
                std::string cause = std::to_string(r.status) + said;
                char why[256];
                std::snprintf(why, sizeof why, HUB_RADIO_FAILING, r.status);
                port.radio_status(why);
                if (told != cause) {
                    char part[ERR_SHOWN_BYTES + 64] = "";
                    if (!said.empty())
                        std::snprintf(part, sizeof part, HUB_LOG_RADIO_SAID, said.c_str());
                    hub_log(HUB_LOG_RADIO_FAILED, r.status, part, backoff,
                            BACKOFF_AT_ONCE_MAX_S / 60);
                }
                told = cause;
            }
            if (woken_before(r.ended + int64_t(backoff) * NS_PER_S))
                return;
        }
    }
};

bool parse_rtl433_line(const std::string &line, rtl_press &out)
{
    if (line.size() > LINE_MAX_BYTES)
        return false;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return false;
    auto model = j.find("model");
    auto id = j.find("id");
    auto counter = j.find("counter");
    if (model == j.end() || !model->is_string() ||
        model->get<std::string>().rfind("Somfy", 0) != 0 || id == j.end() ||
        !id->is_number_integer() || counter == j.end() || !counter->is_number_integer())
        return false;
    long long i = id->get<long long>(), c = counter->get<long long>();
    if (i < 0 || i > 0xFFFFFF || c < 0 || c > 0xFFFF)
        return false;
    auto control = j.find("control");
    if (control == j.end())
        control = j.find("command");
    int code = control == j.end() ? 0 : command_code(*control);
    if (code == 0)
        return false;
    out.id = uint32_t(i);
    out.counter = int(c);
    out.command = code;
    auto again = j.find("retransmission");
    out.repeat = again != j.end() && again->is_number() && again->get<double>() != 0;
    out.rssi = level_of(j, "rssi");
    out.snr = level_of(j, "snr");
    out.noise = level_of(j, "noise");
    return true;
}

void hub_port::radio_heard(const rtl_press &p) { radio_press(p.id, p.counter, p.command); }

int radio_next_backoff_s(int previous_s, double ran_s)
{
    if (ran_s >= STEADY_RUN_S)
        return BACKOFF_MIN_S;
    int cap = ran_s < FAILED_AT_ONCE_S ? BACKOFF_AT_ONCE_MAX_S : BACKOFF_MAX_S;
    if (previous_s < BACKOFF_MIN_S)
        return BACKOFF_MIN_S;
    return previous_s >= cap / 2 ? cap : previous_s * 2;
}

radio_listener::radio_listener(const hub_config &cfg, hub_port &port, hub_clock &clock)
    : p_(std::make_unique<impl>(cfg, port, clock))
{
}
radio_listener::~radio_listener() { stop(); }

hub_result radio_listener::start()
{
    if (p_->command.empty() || p_->thread.joinable())
        return {};
    if (p_->rl.error() != 0)
        return {1, hub_errno_text(p_->rl.error())};
    p_->rl.starting();
    p_->thread = std::thread([this] {
        name_this_thread("hub-radio");
        p_->loop();
    });
    return {};
}

void radio_listener::stop()
{
    if (!p_->thread.joinable())
        return;
    p_->rl.stop();
    p_->thread.join();
}

} // namespace ombrix::hub
