// Backend choice, the clock (real or virtual) and the delays.
#include "gpio/gpio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/texts.h"
#include "gpio/backend.h"
#include "records/records.h"

namespace {

const gpio_backend *backend = &sim_backend;
std::string last_error;
bool virtual_clock = false;
bool ready = false;
int64_t t0_ns = 0;      // monotonic time of the setup call
int64_t virtual_ns = 0; // simulated time since setup
int64_t deadline_ns = -1;
bool wrote_since_delay = false;
bool fault_armed = false; // the per-delay test hook costs one flag test otherwise

// Sleeping ends late by the scheduler's wake-up latency; the last stretch
// before a deadline is spun instead.
constexpr int64_t SPIN_NS = 200000;
// A write this late after the previous deadline starts a new chain: the
// caller did other work (file, lock) in between, not a pulse train.
constexpr int64_t CHAIN_LIMIT_NS = 1000000;

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until(int64_t t_ns)
{
    int64_t sleep_to = t_ns - SPIN_NS;
    if (sleep_to > monotonic_ns()) {
        timespec ts{time_t(sleep_to / 1000000000), long(sleep_to % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
            ;
    }
    while (monotonic_ns() < t_ns)
        ;
}

// A wait that follows a pin write is measured from the end of the previous
// wait, not from now: the write's own cost then never lengthens a segment
// and errors do not add up over a pulse train.
void wait_ns(int64_t ns)
{
    if (fault_armed)
        fault_point("gpio-delay");
    int64_t now = gpio_now_ns();
    bool chained = wrote_since_delay && deadline_ns >= 0 && now - deadline_ns < CHAIN_LIMIT_NS;
    int64_t start = chained ? deadline_ns : now;
    deadline_ns = start + ns;
    wrote_since_delay = false;
    if (virtual_clock)
        virtual_ns = deadline_ns > virtual_ns ? deadline_ns : virtual_ns;
    else
        sleep_until(t0_ns + deadline_ns);
}

int choose_backend(const char *asked)
{
    if (asked == nullptr || *asked == '\0') {
        std::fputs(MSG_GPIO_SIMULATED, stderr);
        backend = &sim_backend;
        return 0;
    }
    if (std::strcmp(asked, "sim") == 0) {
        backend = &sim_backend;
        return 0;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, MSG_GPIO_UNKNOWN_BACKEND, asked);
    last_error = buf;
    return -1;
}

int choose_clock(const char *asked)
{
    if (asked == nullptr || *asked == '\0' || std::strcmp(asked, "real") == 0)
        virtual_clock = false;
    else if (std::strcmp(asked, "virtual") == 0)
        virtual_clock = true;
    else {
        char buf[256];
        std::snprintf(buf, sizeof buf, MSG_GPIO_UNKNOWN_CLOCK, asked);
        last_error = buf;
        return -1;
    }
    return 0;
}

} // namespace

int gpio_setup()
{
    if (ready)
        return 0;
    if (choose_clock(std::getenv("OMBRIX_GPIO_CLOCK")) != 0 ||
        choose_backend(std::getenv("OMBRIX_GPIO")) != 0)
        return -1;
    if (backend->open(last_error) != 0)
        return -1;
    t0_ns = monotonic_ns();
    virtual_ns = 0;
    deadline_ns = -1;
    wrote_since_delay = false;
    fault_armed = std::getenv("OMBRIX_FAULT") != nullptr;
    ready = true;
    if (const char *trace = std::getenv("OMBRIX_GPIO_TRACE"); trace != nullptr && *trace != '\0')
        trace_open(trace, !virtual_clock, t0_ns);
    std::atexit(gpio_finish);
    return 0;
}

int gpio_mode_output(int pin) { return backend->output(pin, last_error); }

void gpio_write(int pin, int level)
{
    backend->write(pin, level);
    trace_record(pin, level, gpio_now_ns());
    wrote_since_delay = true;
}

void gpio_delay_ms(unsigned ms) { wait_ns(int64_t(ms) * 1000000); }

void gpio_delay_us(unsigned us) { wait_ns(int64_t(us) * 1000); }

int64_t gpio_now_ns() { return virtual_clock ? virtual_ns : monotonic_ns() - t0_ns; }

const char *gpio_backend_name() { return backend->name; }

const std::string &gpio_error() { return last_error; }

void gpio_realtime_begin() {}

void gpio_realtime_end() {}

void gpio_finish()
{
    if (!ready)
        return;
    ready = false;
    trace_write(gpio_now_ns());
    backend->close();
}
