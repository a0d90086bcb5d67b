// Internal to the GPIO layer: what a backend provides, the pin and chip
// tables the real backends share, and the trace recorder.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/base.h"

struct gpio_backend {
    const char *name;
    int (*open)(std::string &err);            // 0, or -1 with a French cause
    int (*output)(int pin, std::string &err); // wiringPi pin to output mode
    void (*write)(int pin, int level);
    void (*close)();
    // A backend's own delays; null: the layer's deadline delays.
    void (*delay_ms)(unsigned ms);
    void (*delay_us)(unsigned us);
    // Lets other processes take the lines until the next write; null when
    // lines are not held exclusively.
    void (*release)();
    // Drives low every line held as an output, from a signal handler: only
    // async-signal-safe calls on handles already open. Null: nothing to drive.
    void (*all_low)();
};

extern const gpio_backend sim_backend;
#ifdef OMBRIX_HAVE_GPIOD
extern const gpio_backend gpiod_backend;
#endif
#ifdef OMBRIX_HAVE_WIRINGPI
extern const gpio_backend wiringpi_backend;
#endif

// Makes the next gpio_setup() use this backend whatever OMBRIX_GPIO says
// (the timing benchmark's reference delays); null restores the choice.
void gpio_force_backend(const gpio_backend *b);

// BCM line of a wiringPi pin number, or -1 when the number has none.
int wpi_to_bcm(int pin);
// The cause text for a pin that has no BCM line.
std::string bad_pin_cause(int pin);

// A GPIO character device as the detection sees it.
struct gpio_chip_desc {
    std::string path;  // /dev/gpiochipN
    std::string name;  // gpiochipN
    std::string label; // driver label, empty when unknown
    int open_errno;    // 0 when the device opened
};

// The SoC GPIO controllers of Pi 1 to 5.
bool is_pi_controller(const std::string &label);
// Index of the chip to drive: the one named by wanted (label, name or path)
// or, when wanted is empty, the first Pi controller; -1 when none fits.
int choose_chip(const std::vector<gpio_chip_desc> &chips, const std::string &wanted);
// The backend to use when OMBRIX_GPIO is unset: "gpiod" for a Pi controller
// or a chip named, "sim" off a Raspberry Pi, null on a Raspberry Pi whose
// pins cannot be driven (the set-up then fails). wiringPi is only used when
// asked for.
const char *default_backend(const std::vector<gpio_chip_desc> &chips, const std::string &wanted,
                            bool have_gpiod, bool on_pi);

bool is_raspberry_pi(const std::string &model);
// Why wiringPi would not identify the board (it then ends the process),
// from the model and the two revision sources it reads (null: unreadable);
// "" when it would. The second form reads them.
std::string wiringpi_board_problem(const std::string &model, const std::string *dt_revision,
                                   const std::string *cpuinfo);
std::string wiringpi_board_problem();
// Every /dev/gpiochip*, with labels read through the library (or sysfs
// when the device does not open), read once per process; empty without libgpiod.
std::vector<gpio_chip_desc> list_chips();

// Exit guard: lines written high are brought low before any release, and
// SIGTERM, SIGINT and SIGQUIT end the process only after that.
void guard_install();
void guard_wrote(int pin, int level);
// Writes low, traced, every pin last written high.
void guard_lines_low();
// Blocks the guarded signals while handles change; returns the mask to restore.
sigset_t guard_hold();
void guard_resume(const sigset_t &old);
// Set while the layer only sleeps or spins: a signal may then end the
// process through the normal end.
extern volatile sig_atomic_t gpio_waiting;
// The backend's all_low, for a signal handler.
void gpio_lines_low_now();

// Trace recorder: edges kept in memory, written once at the end.
void trace_open(const char *pattern, bool real_clock, int64_t t0_monotonic_ns);
void trace_record(int pin, int level, int64_t t_ns);
void trace_write(int64_t end_ns);

// The file capabilities of a train (privilege.cpp): lowered at set-up,
// raised for a train when the program holds them, lowered after it.
void train_caps_lower();
bool train_caps_raise(); // true when at least one was raised
bool train_cap_effective(int cap);
