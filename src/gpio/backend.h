// Internal to the GPIO layer: what a backend provides, the pin and chip
// tables the real backends share, and the trace recorder.
#pragma once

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
// The backend to use when OMBRIX_GPIO is unset: "gpiod", "wiringpi" or "sim".
const char *default_backend(const std::vector<gpio_chip_desc> &chips, const std::string &wanted,
                            bool have_gpiod, bool have_wiringpi);
// Every /dev/gpiochip*, with labels read through the library (or sysfs
// when the device does not open), read once per process; empty without libgpiod.
std::vector<gpio_chip_desc> list_chips();

// Trace recorder: edges kept in memory, written once at the end.
void trace_open(const char *pattern, bool real_clock, int64_t t0_monotonic_ns);
void trace_record(int pin, int level, int64_t t_ns);
void trace_write(int64_t end_ns);
