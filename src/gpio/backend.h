// Internal to the GPIO layer: what a backend provides, the pin and chip
// tables the real backends share, and the trace recorder.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/base.h"

namespace ombrix::gpio {
using namespace ombrix::base;

// What drives the lines: one object per set-up, owning what it opened (the
// chip, the line requests), closed by its destructor.
class gpio_backend {
  public:
    gpio_backend() = default;
    gpio_backend(const gpio_backend &) = delete;
    gpio_backend &operator=(const gpio_backend &) = delete;
    virtual ~gpio_backend() = default;

    virtual int open(std::string &err) = 0;            // 0, or -1 with a French cause
    virtual int output(int pin, std::string &err) = 0; // wiringPi pin to output mode
    virtual void write(int pin, int level) = 0;
    // A backend's own delays (true when it has them); else the layer's
    // deadline delays.
    virtual bool delays() const { return false; }
    virtual void delay_ms(unsigned) {}
    virtual void delay_us(unsigned) {}
    // Lets other processes take the lines until the next write (a backend
    // whose lines are held exclusively).
    virtual void release() {}
    // Drives low every line held as an output, from a signal handler: only
    // async-signal-safe calls on handles already open.
    virtual void all_low() {}
};

// The simulated pins: nothing to drive, pin numbers checked as on a board.
class sim_pins : public gpio_backend {
  public:
    int open(std::string &) override { return 0; }
    int output(int pin, std::string &err) override;
    void write(int, int) override {}
};

using gpio_backend_maker = std::unique_ptr<gpio_backend> (*)();
std::unique_ptr<gpio_backend> make_gpiod_backend();    // null without libgpiod
std::unique_ptr<gpio_backend> make_wiringpi_backend(); // null without wiringPi

// Makes the next gpio_setup() use this backend whatever OMBRIX_GPIO says
// (the timing benchmark's reference delays); null restores the choice.
void gpio_force_backend(gpio_backend_maker make);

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
class gpio_trace {
  public:
    void open(const char *pattern, bool real_clock, int64_t t0_monotonic_ns);
    void ook_pin(int pin) { ook_pin_ = pin; }
    void record(int pin, int level, int64_t t_ns)
    {
        if (!path_.empty())
            edges_.push_back({t_ns, pin, level != 0});
    }
    void write(int64_t end_ns);

    struct edge {
        int64_t t_ns;
        int pin;
        int level;
    };

  private:
    void write_vcd(FILE *f, int64_t end_ns) const;
    void write_ook(FILE *f, int64_t end_ns) const;
    std::vector<edge> edges_;
    std::string path_;
    bool real_clock_ = false;
    int64_t t0_monotonic_ = 0;
    int ook_pin_ = -1; // named by the radio layer
};

// The file capabilities of a train (privilege.cpp): lowered at set-up,
// raised for a train when the program holds them, lowered after it.
void train_caps_lower();
bool train_caps_raise(); // true when at least one was raised
bool train_cap_effective(int cap);

} // namespace ombrix::gpio
