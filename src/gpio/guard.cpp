// Every line this process drove is left low before it is released: at the
// end of each command and when SIGTERM, SIGINT or SIGQUIT ends the process.
// A pulse cut short must not leave the transmitter keyed (jamming the band)
// or a shutter's input high, and some pin controllers (the Pi 5's RP1) keep
// a released line at its last level.
#include <signal.h>
#include <unistd.h>

#include "gpio/backend.h"
#include "gpio/gpio.h"

namespace ombrix::gpio {
using namespace ombrix::base;

volatile sig_atomic_t gpio_waiting = 0;

namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGQUIT};
constexpr int PIN_COUNT = 32;

// The guard's registry: process-wide because the signal handler must reach
// it, like gpio_waiting above and the layer's state that gpio_finish ends
// (gpio.cpp). Nothing else in the bottom layers outlives a call.
bool high[PIN_COUNT]; // last level written, by wiringPi pin
bool installed = false;

sigset_t guarded_set()
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : SIGNALS)
        sigaddset(&s, sig);
    return s;
}

// Ends the process the way the signal would have, so that callers see the
// conventional status (128 + signal in a shell).
[[noreturn]] void end_by(int sig)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void on_signal(int sig)
{
    if (gpio_waiting) {
        // The process was only waiting: no lock, no heap or stdio call half
        // done, so the normal end runs here, trace included.
        gpio_waiting = 0;
        gpio_finish();
    } else {
        gpio_lines_low_now();
    }
    end_by(sig);
}

} // namespace

void guard_install()
{
    if (installed)
        return;
    installed = true;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_mask = guarded_set(); // one handler at a time
    for (int sig : SIGNALS) {
        struct sigaction old = {};
        // A signal ignored by whoever started us (a background job of a
        // non-interactive shell, nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

void guard_wrote(int pin, int level)
{
    if (pin >= 0 && pin < PIN_COUNT)
        high[pin] = level != GPIO_LOW;
}

void guard_lines_low()
{
    for (int pin = 0; pin < PIN_COUNT; ++pin)
        if (high[pin])
            gpio_write(pin, GPIO_LOW);
}

sigset_t guard_hold()
{
    sigset_t s = guarded_set(), old;
    sigprocmask(SIG_BLOCK, &s, &old);
    return old;
}

void guard_resume(const sigset_t &old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

} // namespace ombrix::gpio
