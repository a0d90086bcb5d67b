// Every line this process drove is left low before it is released: at the
// end of each command and when SIGTERM, SIGINT or SIGQUIT ends the process.
// A pulse cut short must not leave the transmitter keyed (jamming the band)
// or a shutter's input high, and some pin controllers (the Pi 5's RP1) keep
// a released line at its last level.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "gpio/backend.h"
#include "gpio/gpio.h"

namespace ombrix::gpio {
using namespace ombrix::base;

volatile sig_atomic_t gpio_waiting = 0;

namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGQUIT};

// The guard's registries, the pins objects set up and the lines held:
// process-wide because the signal handler must reach them (like
// gpio_waiting above). Nothing else in the bottom layers outlives a call;
// each pins object owns the rest of its state, each line handle its line.
std::atomic<pins *> registry[GUARD_REGISTRY_SIZE];
bool installed = false;

// The lines registry: a slot is filled while FILLING, read by the handler
// only when READY.
enum : int { FREE, FILLING, READY };
struct line_slot {
    std::atomic<int> state{FREE};
    guard_entry::drive_low low = nullptr;
    void *handle = nullptr;
    unsigned offset = 0;
};
line_slot lines[GUARD_LINES];

// At exit, as at a signal: a program leaving by exit() still writes its
// trace with its lines low.
void finish_registered()
{
    for (std::atomic<pins *> &slot : registry)
        if (pins *p = slot.load())
            p->finish();
}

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
        finish_registered();
    } else {
        for (line_slot &l : lines)
            if (l.state.load() == READY)
                l.low(l.handle, l.offset);
    }
    end_by(sig);
}

} // namespace

void guard_install()
{
    if (installed)
        return;
    installed = true;
    std::atexit(finish_registered);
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

bool guard_register(pins *p)
{
    for (std::atomic<pins *> &slot : registry) {
        pins *empty = nullptr;
        if (slot.compare_exchange_strong(empty, p))
            return true;
    }
    return false;
}

void guard_unregister(pins *p)
{
    for (std::atomic<pins *> &slot : registry) {
        pins *mine = p;
        slot.compare_exchange_strong(mine, nullptr);
    }
}

guard_entry::guard_entry(drive_low low, void *handle, unsigned offset)
{
    for (int i = 0; i < GUARD_LINES; ++i) {
        int free = FREE;
        if (lines[i].state.compare_exchange_strong(free, FILLING)) {
            lines[i].low = low;
            lines[i].handle = handle;
            lines[i].offset = offset;
            lines[i].state.store(READY);
            slot_ = i;
            return;
        }
    }
}

guard_entry &guard_entry::operator=(guard_entry &&o) noexcept
{
    if (this != &o) {
        reset();
        slot_ = o.slot_;
        o.slot_ = -1;
    }
    return *this;
}

void guard_entry::reset()
{
    if (slot_ >= 0)
        lines[slot_].state.store(FREE);
    slot_ = -1;
}

sigset_t guard_hold()
{
    sigset_t s = guarded_set(), old;
    sigprocmask(SIG_BLOCK, &s, &old);
    return old;
}

void guard_resume(const sigset_t &old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

} // namespace ombrix::gpio
