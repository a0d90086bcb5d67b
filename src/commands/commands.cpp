// Shutter commands by kind: radio frames for the Somfy kinds, a one-second
// pulse on one of two wires for Bubendorff.
//
// Each command holds an exclusive lock on the configuration directory, so
// that commands started together (cron, a home-automation hub, a shell)
// neither interleave on the transmitter pin nor send one rolling code twice.
#include "commands/commands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "commands/texts.h"
#include "gpio/gpio.h"
#include "records/records.h"
#include "rts/rts.h"

namespace {

constexpr unsigned BUBENDORFF_PULSE_MS = 1000;

int PIN_MONTE;
int PIN_DESCENTE;
bool PIN_BUBENDORF_DEFINED = false;
bool pins_ok = true;
int bad_pin = 0; // the pin that refused output mode, when !pins_ok
std::string bad_pin_cause;

void radio_command(uint8_t command, int n, const std::string &dir)
{
    int lock = lock_config(dir);
    reread_counter(n, dir);
    BuildFrame(frame, command);
    send_tram_to_volet(frame, n, dir);
    const rts_train &t = rts_last_train();
    if (rts_train_short(t))
        std::fprintf(stderr, MSG_CMD_TIMING_SHORT, n, t.good, t.frames, RTS.tolerance_pct);
    gpio_release(); // before the lock, so the next command finds the pin free
    unlock_config(lock);
}

bool set_output(int pin)
{
    if (gpio_mode_output(pin) == 0)
        return true;
    pins_ok = false;
    bad_pin = pin;
    bad_pin_cause = gpio_error();
    return false;
}

bool resolve_pins()
{
    if (!PIN_BUBENDORF_DEFINED) {
        PIN_BUBENDORF_DEFINED = true;
        bool normal = SENS_TELECOMMANDE == 0;
        PIN_DESCENTE = normal ? ROLLING_CODE : ADRESSE_TELECOMMANDE;
        PIN_MONTE = normal ? ADRESSE_TELECOMMANDE : ROLLING_CODE;
        if (set_output(PIN_DESCENTE) && set_output(PIN_MONTE)) {
            gpio_write(PIN_DESCENTE, GPIO_LOW);
            gpio_write(PIN_MONTE, GPIO_LOW);
        }
    }
    return pins_ok;
}

void pulse(bool up, int n)
{
    if (!resolve_pins()) {
        std::printf(MSG_CMD_BAD_PIN, n, bad_pin, bad_pin_cause.c_str());
        return;
    }
    int pin = up ? PIN_MONTE : PIN_DESCENTE;
    gpio_write(pin, GPIO_HIGH);
    gpio_delay_ms(BUBENDORFF_PULSE_MS);
    gpio_write(pin, GPIO_LOW);
}

// The lock is kept to the end of the process: a backend may hold the lines
// until it closes, and the next command must not find them taken.
void bubendorff_pulse(bool up, int n, const std::string &dir)
{
    static int lock = -1;
    if (lock < 0)
        lock = lock_config(dir);
    pulse(up, n);
}

void drive(bool up, int n, const std::string &dir)
{
    switch (TYPE_VOLET) {
    case TYPE_SOMFY:
    case TYPE_SOMFY_STOP:
        // Inverse sense swaps up and down only.
        radio_command(up == (SENS_TELECOMMANDE == 0) ? RTS_UP : RTS_DOWN, n, dir);
        if (TYPE_VOLET == TYPE_SOMFY_STOP) {
            gpio_delay_ms(DELAY_TO_STOP_FOR_TYPE_2);
            stop_volet(n, dir);
            gpio_delay_ms(DELAY_BETWEEN_STOPS_MS);
            stop_volet(n, dir);
        }
        break;
    case TYPE_BUBENDORFF: bubendorff_pulse(up, n, dir); break;
    default: break;
    }
}

bool is_radio() { return TYPE_VOLET == TYPE_SOMFY || TYPE_VOLET == TYPE_SOMFY_STOP; }

} // namespace

// A directory that no longer opens lets the command go out unlocked rather
// than not at all.
int lock_config(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            break;
    return fd;
}

void unlock_config(int fd)
{
    if (fd >= 0)
        close(fd);
}

void reread_counter(int n, const std::string &dir)
{
    int32_t code;
    if (read_counter_file(n, dir, code) == FILE_READ)
        ROLLING_CODE = code;
}

void monter_volet(int n, const std::string &dir)
{
    std::printf(MSG_CMD_UP, n);
    drive(true, n, dir);
}

void descendre_volet(int n, const std::string &dir)
{
    std::printf(MSG_CMD_DOWN, n);
    drive(false, n, dir);
}

void stop_volet(int n, const std::string &dir)
{
    if (!is_radio())
        return;
    std::fputs(MSG_CMD_STOP, stdout);
    radio_command(RTS_STOP, n, dir);
}

void init_volet(int n, const std::string &dir)
{
    if (is_radio())
        radio_command(RTS_PROG, n, dir);
}

void move_volet(bool up, int n, const std::string &dir)
{
    if (is_radio()) {
        radio_command(up == (SENS_TELECOMMANDE == 0) ? RTS_UP : RTS_DOWN, n, dir);
    } else if (TYPE_VOLET == TYPE_BUBENDORFF) {
        int lock = lock_config(dir);
        PIN_BUBENDORF_DEFINED = false; // this shutter's pins, not the last one's
        pins_ok = true;
        pulse(up, n);
        gpio_release();
        unlock_config(lock);
    }
}
