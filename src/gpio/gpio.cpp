// Backend choice, the clock (real or virtual), the delays and the real-time
// bracket of a pulse train.
#include "gpio/gpio.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/base.h"
#include "gpio/backend.h"
#include "gpio/texts.h"

namespace ombrix::gpio {
using namespace ombrix::base;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OMBRIX_NO_MLOCK 1 // locking the sanitizer's shadow memory would take it all
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OMBRIX_NO_MLOCK 1
#endif
#endif

namespace {

// How long each strategy spins before a deadline. Sleeping ends late by the
// scheduler's wake-up latency: tens of µs as a rule, but one sleep in a few
// thousand wakes hundreds of µs late on a loaded or virtual machine; under
// real-time priority 400 µs of spin covers all but the rarest, for about a
// third of a CPU during a train. Without it, see gpio_wait in gpio.h.
constexpr int64_t SPIN_NS[] = {
    0,      // GPIO_WAIT_SLEEP
    400000, // GPIO_WAIT_SPIN
};
// Outside a real-time bracket, a write this late after the previous deadline
// starts a new chain: the caller did other work (file, lock) in between.
// Inside one, the train keeps its grid whatever stalls it.
constexpr int64_t CHAIN_LIMIT_NS = 1000000;
// Above every ordinary process, below the kernel's own real-time threads.
constexpr int RT_PRIORITY = 40;

struct realtime_bracket {
    bool active = false;
    bool locked = false;
    bool rescheduled = false;
    bool raised = false; // the train's capabilities, lowered again at the end
    gpio_grant granted;  // of the current or last bracket
    int policy = SCHED_OTHER;
    sched_param param{};
    int slack_ns = -1;
};

// The layer's state for this process: the backend open (owning its lines),
// the clock, the bracket of the current train and the trace. The signal
// guard ends the process through it (gpio_finish), so it is the one object
// a handler reaches.
struct gpio_state {
    bool sim_by_default = false; // no board found and no backend asked for
    bool lock_memory = true;
    sim_pins sim;
    std::unique_ptr<gpio_backend> owned; // the backend open, when not sim
    gpio_backend *backend = &sim;
    gpio_backend_maker forced = nullptr;
    std::string last_error;
    bool virtual_clock = false;
    bool ready = false;
    bool at_exit = false;
    int64_t t0_ns = 0;      // monotonic time of the setup call
    int64_t virtual_ns = 0; // simulated time since setup
    int64_t deadline_ns = -1;
    bool wrote_since_delay = false;
    bool fault_armed = false; // the per-delay test hook costs one flag test otherwise
    int64_t last_write_ns = 0;
    gpio_wait wait_mode = GPIO_WAIT_SLEEP;
    bool (*realtime_request)() = nullptr;
    int64_t (*lateness)(long) = nullptr;
    long lateness_i = 0;
    realtime_bracket rt;
    gpio_trace trace;
};

gpio_state &state()
{
    static gpio_state s;
    return s;
}

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

void sleep_until(int64_t t_ns)
{
    gpio_state &S = state();
    gpio_waiting = 1;
    int64_t sleep_to = t_ns - SPIN_NS[S.wait_mode];
    if (sleep_to > monotonic_ns()) {
        timespec ts{time_t(sleep_to / 1000000000), long(sleep_to % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
            ;
    }
    while (monotonic_ns() < t_ns)
        cpu_relax();
    gpio_waiting = 0;
}

// A wait that follows a pin write is measured from the end of the previous
// wait, not from now: the write's own cost and the wake-up latency then
// never lengthen a segment, and errors do not add up over a pulse train.
void wait_ns(int64_t ns)
{
    gpio_state &S = state();
    if (S.fault_armed)
        fault_point("gpio-delay");
    int64_t now = gpio_now_ns();
    bool chained = S.wrote_since_delay && S.deadline_ns >= 0 &&
                   (S.rt.active || now - S.deadline_ns < CHAIN_LIMIT_NS);
    int64_t start = chained ? S.deadline_ns : now;
    S.deadline_ns = start + ns;
    S.wrote_since_delay = false;
    if (S.virtual_clock) {
        int64_t late = S.lateness != nullptr ? S.lateness(S.lateness_i++) : 0;
        S.virtual_ns = S.deadline_ns + late > S.virtual_ns ? S.deadline_ns + late : S.virtual_ns;
    } else
        sleep_until(S.t0_ns + S.deadline_ns);
}

// A backend built in under that name (sim always is); null otherwise.
gpio_backend_maker backend_named(const char *name)
{
    struct named {
        const char *name;
        gpio_backend_maker make;
    };
    static constexpr named BACKENDS[] = {
        {"sim", [] { return std::unique_ptr<gpio_backend>(std::make_unique<sim_pins>()); }},
        {"gpiod", make_gpiod_backend},
        {"wiringpi", make_wiringpi_backend},
    };
    for (const named &b : BACKENDS)
        if (std::strcmp(name, b.name) == 0 && b.make() != nullptr)
            return b.make;
    return nullptr;
}

bool built_with(const char *name) { return backend_named(name) != nullptr; }

void use_backend(gpio_state &S, gpio_backend_maker make)
{
    S.owned = make();
    S.backend = S.owned.get();
}

int choose_backend(const char *asked)
{
    gpio_state &S = state();
    if (S.forced != nullptr) {
        use_backend(S, S.forced);
        return 0;
    }
    if (asked == nullptr || *asked == '\0') {
        const char *chip = std::getenv("OMBRIX_GPIO_CHIP");
        std::string model = board_model();
        const char *name = default_backend(
            built_with("gpiod") ? list_chips() : std::vector<gpio_chip_desc>{},
            chip != nullptr ? chip : "", built_with("gpiod"), is_raspberry_pi(model));
        if (name == nullptr) {
            S.last_error =
                strf(built_with("gpiod") ? MSG_GPIO_PI_NO_CONTROLLER : MSG_GPIO_PI_NO_GPIOD,
                     model.c_str());
            return -1;
        }
        use_backend(S, backend_named(name));
        S.sim_by_default = std::strcmp(name, "sim") == 0;
        return 0;
    }
    if (gpio_backend_maker make = backend_named(asked)) {
        use_backend(S, make);
        return 0;
    }
    S.last_error = strf(MSG_GPIO_UNKNOWN_BACKEND, asked);
    return -1;
}

int choose_clock(const char *asked)
{
    gpio_state &S = state();
    if (asked == nullptr || *asked == '\0' || std::strcmp(asked, "real") == 0)
        S.virtual_clock = false;
    else if (std::strcmp(asked, "virtual") == 0)
        S.virtual_clock = true;
    else {
        S.last_error = strf(MSG_GPIO_UNKNOWN_CLOCK, asked);
        return -1;
    }
    return 0;
}

bool request_realtime()
{
    sched_param p{};
    p.sched_priority = RT_PRIORITY;
    return sched_setscheduler(0, SCHED_FIFO, &p) == 0;
}

#ifndef OMBRIX_NO_MLOCK
// Memory locked for later mappings too only when nothing can refuse them:
// under a finite lock limit without cap_ipc_lock, a mapping made during the
// train that crosses the limit would fail (an allocation, the stack growing).
int lock_flags()
{
    rlimit lim{};
    bool unbounded = getrlimit(RLIMIT_MEMLOCK, &lim) == 0 && lim.rlim_cur == RLIM_INFINITY;
    return unbounded || train_cap_effective(CAP_IPC_LOCK) ? MCL_CURRENT | MCL_FUTURE : MCL_CURRENT;
}
#endif

} // namespace

void gpio_force_backend(gpio_backend_maker make) { state().forced = make; }

int gpio_setup()
{
    gpio_state &S = state();
    if (S.ready)
        return 0;
    if (choose_clock(std::getenv("OMBRIX_GPIO_CLOCK")) != 0 ||
        choose_backend(std::getenv("OMBRIX_GPIO")) != 0)
        return -1;
    if (S.backend->open(S.last_error) != 0)
        return -1;
    train_caps_lower();
    S.t0_ns = monotonic_ns();
    S.virtual_ns = 0;
    S.deadline_ns = -1;
    S.wrote_since_delay = false;
    S.fault_armed = fault_points_armed();
    S.ready = true;
    guard_install();
    if (const char *trace = std::getenv("OMBRIX_GPIO_TRACE"); trace != nullptr && *trace != '\0')
        S.trace.open(trace, !S.virtual_clock, S.t0_ns);
    if (!S.at_exit)
        S.at_exit = std::atexit(gpio_finish) == 0;
    return 0;
}

int gpio_mode_output(int pin) { return state().backend->output(pin, state().last_error); }

void gpio_write(int pin, int level)
{
    gpio_state &S = state();
    S.backend->write(pin, level);
    guard_wrote(pin, level);
    S.last_write_ns = gpio_now_ns();
    S.trace.record(pin, level, S.last_write_ns);
    S.wrote_since_delay = true;
}

void gpio_delay_ms(unsigned ms)
{
    gpio_state &S = state();
    if (S.backend->delays() && !S.virtual_clock) {
        gpio_waiting = 1;
        S.backend->delay_ms(ms);
        gpio_waiting = 0;
    } else {
        wait_ns(int64_t(ms) * 1000000);
    }
}

void gpio_delay_us(unsigned us)
{
    gpio_state &S = state();
    if (S.backend->delays() && !S.virtual_clock) {
        gpio_waiting = 1;
        S.backend->delay_us(us);
        gpio_waiting = 0;
    } else {
        wait_ns(int64_t(us) * 1000);
    }
}

int64_t gpio_last_write_ns() { return state().last_write_ns; }

int64_t gpio_now_ns()
{
    const gpio_state &S = state();
    return S.virtual_clock ? S.virtual_ns : monotonic_ns() - S.t0_ns;
}

void gpio_release()
{
    gpio_state &S = state();
    if (!S.ready)
        return;
    sigset_t mask = guard_hold();
    guard_lines_low();
    S.backend->release();
    guard_resume(mask);
}

void gpio_lines_low_now() { state().backend->all_low(); }

bool gpio_simulated_by_default() { return state().sim_by_default; }

const std::string &gpio_error() { return state().last_error; }

// Each step is taken only when permitted; without them the train is still
// sent, only with the scheduler's and the pager's delays in it.
void gpio_realtime_memory(bool lock) { state().lock_memory = lock; }

void gpio_realtime_begin()
{
    gpio_state &S = state();
    if (!S.ready || S.virtual_clock || S.rt.active)
        return;
    S.rt.active = true;
    S.deadline_ns = -1; // a new train: its first wait runs from its own call
    S.rt.slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    S.rt.raised = train_caps_raise();
    S.rt.policy = sched_getscheduler(0);
    S.rt.rescheduled = false;
    if (S.rt.policy >= 0 && sched_getparam(0, &S.rt.param) == 0)
        S.rt.rescheduled =
            S.realtime_request != nullptr ? S.realtime_request() : request_realtime();
#ifndef OMBRIX_NO_MLOCK
    S.rt.locked = S.lock_memory && mlockall(lock_flags()) == 0;
#endif
    S.rt.granted = {S.rt.rescheduled, S.rt.locked};
    S.wait_mode = gpio_wait_for(S.rt.granted);
}

void gpio_realtime_end()
{
    gpio_state &S = state();
    if (!S.rt.active)
        return;
    S.rt.active = false;
    if (S.rt.locked)
        munlockall();
    S.rt.locked = false;
    if (S.rt.rescheduled)
        sched_setscheduler(0, S.rt.policy, &S.rt.param);
    S.rt.rescheduled = false;
    if (S.rt.slack_ns > 0)
        prctl(PR_SET_TIMERSLACK, (unsigned long)S.rt.slack_ns, 0, 0, 0);
    if (S.rt.raised)
        train_caps_lower();
    S.rt.raised = false;
    S.wait_mode = GPIO_WAIT_SLEEP;
}

gpio_wait gpio_wait_for(const gpio_grant &grant)
{
    return grant.realtime ? GPIO_WAIT_SPIN : GPIO_WAIT_SLEEP;
}

gpio_grant gpio_realtime_granted() { return state().rt.granted; }

gpio_wait gpio_current_wait() { return state().wait_mode; }

void gpio_test_realtime_request(bool (*request)()) { state().realtime_request = request; }

void gpio_test_lateness(int64_t (*late_ns)(long))
{
    gpio_state &S = state();
    S.lateness = late_ns;
    S.lateness_i = 0;
}

void gpio_finish()
{
    gpio_state &S = state();
    if (!S.ready)
        return;
    sigset_t mask = guard_hold();
    gpio_realtime_end();
    guard_lines_low();
    S.ready = false;
    S.trace.write(gpio_now_ns());
    S.backend = &S.sim;
    S.owned.reset(); // the lines and the chip closed
    guard_resume(mask);
}

void gpio_trace_ook_pin(int pin) { state().trace.ook_pin(pin); }

} // namespace ombrix::gpio
