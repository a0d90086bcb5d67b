// ombrix-auto --run: waits for each movement of the day and has ombrix make it.
//
// The plan is worked out again at every whole minute from the files, so a
// new day, a clock set by hand or by NTP, a DST change and an edited shutter
// are all taken in without a special path. Each movement of a day is made at
// most once, whatever the clock does.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "auto/auto.h"
#include "auto/auto_texts.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::plan;

namespace ombrix::autoprog {

namespace {

// Runs the service loop that follows the clock and starts ombrix for each movement that falls due.
// Each pass of run_daemon reloads the shutters, plans yesterday, today and tomorrow, and gives
// run_due the window since the previous pass. The set of keys in done carries over between passes
// and stops a movement from being made twice. Time comes only through auto_clock, either real or
// virtual. SIGTERM and SIGINT must be blocked with block_stop_signals first, because the code
// looks for them as pending signals instead of handling them.
sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// sigpending looks without consuming, so a signal seen here is still there for the next
// sleep_until, which then ends the loop.
bool stop_pending()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

bool parse_local_minute(const std::string &text, time_t &out)
{
    auto_date d;
    if (text.size() != 16 || text[10] != 'T' || text[13] != ':' ||
        !parse_date(text.substr(0, 10), d))
        return false;
    for (size_t i : {11, 12, 14, 15})
        if (text[i] < '0' || text[i] > '9')
            return false;
    int h = (text[11] - '0') * 10 + (text[12] - '0'), m = (text[14] - '0') * 10 + (text[15] - '0');
    if (h > 23 || m > 59)
        return false;
    // Minutes since midnight: 07:05 gives 7 * 60 + 5 = 425. A result of -1 is reported as a failed
    // parse.
    out = local_wall_time(d, uint32_t(h * 60 + m));
    return out != time_t(-1);
}

std::string stamp(time_t t) { return format_date(local_date(t)) + " " + format_hm(t); }

// Builds the whole text first so that run_daemon can compare it with the last one logged.
std::string plan_log(const day_plan &plan, const std::string &messages)
{
    std::string out = strf(AUTO_LOG_PLAN, format_date(plan.date).c_str(), plan.moves.size());
    for (const movement &m : plan.moves)
        out += strf(AUTO_LOG_PLAN_MOVE, format_hm(m.when).c_str(), m.n, m.nom.c_str(),
                    move_name(m.action), m.rule.c_str());
    for (const std::string &n : plan.notes)
        out += strf(AUTO_LOG_PLAN_NOTE, n.c_str());
    return out + messages;
}

std::string move_key(const day_plan &plan, const movement &m)
{
    // The key holds the plan's date, not the movement's time. If an edited file or a new
    // calculation shifts the time, the key stays the same and the movement is not made again. The
    // date must come first, as forget_old compares the first 10 characters.
    return format_date(plan.date) + " " + std::to_string(m.n) + " " + move_word(m.action);
}

// Runs the movements of the plans that fall in (after, now], in time order.
void run_due(const std::vector<day_plan> &plans, time_t after, time_t now,
             const std::string &ombrix, std::set<std::string> &done)
{
    std::vector<movement> due;
    for (const day_plan &plan : plans)
        for (const movement &m : plan.moves)
            if (m.when > after && m.when <= now && done.insert(move_key(plan, m)).second)
                due.push_back(m);
    // The plans of neighbouring days can overlap around midnight, hence the sort; equal times keep
    // their plan order.
    std::stable_sort(due.begin(), due.end(),
                     [](const movement &a, const movement &b) { return a.when < b.when; });
    for (const movement &m : due) {
        // Checked before each run, because run_ombrix waits for its child and several movements
        // may be due.
        if (stop_pending())
            return;
        // Exactly 600 s late is still run; 601 s is only logged as missed.
        if (now - m.when > DAEMON.grace_s) {
            std::printf(AUTO_LOG_MISSED, stamp(m.when).c_str(), m.n, m.nom.c_str(),
                        move_name(m.action), m.rule.c_str(),
                        static_cast<long long>((now - m.when) / 60));
            continue;
        }
        int rc = run_ombrix(ombrix, m.n, m.action);
        std::printf(AUTO_LOG_MOVE, stamp(m.when).c_str(), m.n, m.nom.c_str(), move_name(m.action),
                    m.rule.c_str(), m.n, move_word(m.action), rc);
    }
}

// Only the plans around today can come round again.
void forget_old(std::set<std::string> &done, auto_date today)
{
    std::string oldest = format_date(add_days(today, -2));
    // Dates written YYYY-MM-DD sort as text in calendar order. With today 2024-06-10, keys before
    // 2024-06-08 go, which leaves those of yesterday's plan in place.
    std::erase_if(done, [&](const std::string &k) { return k.compare(0, 10, oldest) < 0; });
}

} // namespace

void block_daemon_signals()
{
    sigset_t set = stop_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

int run_ombrix(const std::string &ombrix, int n, int action)
{
    std::fflush(stdout);
    std::string number = std::to_string(n);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // A blocked signal mask survives execv. Without this reset ombrix would start with SIGTERM
        // and SIGINT blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Its summary would flood the log; its errors go to standard error.
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
        char *argv[] = {const_cast<char *>(ombrix.c_str()), number.data(),
                        const_cast<char *>(move_word(action)), nullptr};
        execv(ombrix.c_str(), argv);
        std::fprintf(stderr, AUTO_LOG_RUN_FAILED, ombrix.c_str());
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

auto_clock real_clock()
{
    auto_clock c;
    c.now = [] { return std::time(nullptr); };
    c.sleep_until = [](time_t t) {
        sigset_t set = stop_signals();
        time_t left = t - std::time(nullptr);
        // A target already reached does not wait, but a pending stop still counts.
        if (left <= 0)
            return !stop_pending();
        // One wait at most a tick long, so that a clock set back is seen.
        timespec ts{time_t(left < DAEMON.tick_s ? left : DAEMON.tick_s), 0};
        // A timeout sets EAGAIN and returns true, even if t is not reached yet; run_daemon then
        // simply makes another pass. EINTR starts the same wait again.
        for (;;) {
            int sig = sigtimedwait(&set, nullptr, &ts);
            if (sig > 0)
                return false;
            if (errno != EINTR)
                return true;
        }
    };
    return c;
}

bool virtual_clock(const std::string &setting, auto_clock &out, std::string &error)
{
    time_t start, end;
    // The length is fixed at 41, so the offsets below are valid: START at 8, a blank at 24, END at
    // 25.
    if (setting.size() != 8 + 16 + 1 + 16 || setting.compare(0, 8, "virtual ") != 0 ||
        setting[24] != ' ' || !parse_local_minute(setting.substr(8, 16), start) ||
        !parse_local_minute(setting.substr(25), end) || end <= start) {
        error = strf(AUTO_ERR_CLOCK, setting.c_str());
        return false;
    }
    // Both lambdas share this time and outlive the function, hence the shared pointer.
    auto now = std::make_shared<time_t>(start);
    out.now = [now] { return *now; };
    out.sleep_until = [now, end](time_t t) {
        if (stop_pending() || t >= end)
            return false;
        *now = t > *now ? t : *now;
        return true;
    };
    return true;
}

int run_daemon(const auto_options &o, const std::string &ombrix, const auto_clock &clock)
{
    std::printf(AUTO_LOG_START, o.dir.c_str(), o.place.lat, o.place.lon, ombrix.c_str());
    std::set<std::string> done;
    std::string logged;
    // after starts at the current time, so movements from before the start are not caught up.
    time_t after = clock.now(), target = after;
    for (;;) {
        time_t now = clock.now();
        if (now - target > DAEMON.jump_s || target - now > DAEMON.jump_s)
            std::printf(AUTO_LOG_JUMP, static_cast<long long>(now - target));
        auto_date today = local_date(now);
        std::string messages;
        std::vector<shutter> shutters = load_shutters(o.dir, messages);
        // A day's movements may spill over midnight either way.
        std::vector<day_plan> plans;
        for (int i : {-1, 0, 1})
            plans.push_back(plan_day(shutters, add_days(today, i), o.place));
        std::string text = plan_log(plans[1], messages);
        if (text != logged) {
            std::fputs(text.c_str(), stdout);
            logged = text;
        }
        run_due(plans, after, now, ombrix, done);
        forget_old(done, today);
        after = now;
        // The next whole minute, strictly later than now: both 120 and 125 give 180.
        target = (now / DAEMON.tick_s + 1) * DAEMON.tick_s;
        std::fflush(stdout);
        if (!clock.sleep_until(target))
            break;
    }
    std::fputs(AUTO_LOG_STOP, stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace ombrix::autoprog
