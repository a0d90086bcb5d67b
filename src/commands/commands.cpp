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
#include <optional>

#include "base/base.h"
#include "commands/texts.h"
#include "gpio/gpio.h"
#include "records/kinds.h"
#include "records/records.h"
#include "rts/rts.h"

namespace {

int PIN_MONTE;
int PIN_DESCENTE;
bool PIN_BUBENDORF_DEFINED = false;
bool pins_ok = true;
int bad_pin = 0; // the pin that refused output mode, when !pins_ok
std::string bad_pin_cause;

command_console console = nullptr;
std::string cause;

void say(command_stream stream, const std::string &text)
{
    if (console != nullptr && !text.empty())
        console(stream, text);
}

// Kept for the caller and shown on the console at once, where ombrix has
// always printed it.
void report(command_stream stream, const std::string &text)
{
    cause += text;
    say(stream, text);
}

int nothing_for(int n)
{
    cause += strf(MSG_CMD_NOT_FOR_KIND, n, TYPE_VOLET);
    return COMMAND_NONE;
}

// note_command is what the shutter was told, before the sense swapped up and
// down in the frame's command: what a hub's model of the shutter follows.
int radio_command(uint8_t command, int note_command, int n, const std::string &dir, int asked)
{
    config_lock lock(dir);
    reread_counter(n, dir);
    BuildFrame(frame, command);
    int32_t code = int32_t(uint32_t(ROLLING_CODE) & 0xFFFF);
    std::string why;
    bool sent = send_tram_to_volet(frame, n, dir, why, asked) == 0;
    const rts_train &t = rts_last_train();
    if (!sent)
        report(COMMAND_OUT, why);
    else if (rts_train_short(t))
        report(COMMAND_ERR, strf(MSG_CMD_TIMING_SHORT, n, t.good, t.frames, RTS.tolerance_pct));
    gpio_release(); // before the lock, so the next command finds the pin free
    if (!sent)
        return COMMAND_NOT_SENT;
    send_sent_note(dir, {n, note_command, code});
    return COMMAND_SENT;
}

int radio_move(bool up, int n, const std::string &dir, int asked)
{
    // Inverse sense swaps up and down only.
    uint8_t command = up == (SENS_TELECOMMANDE == 0) ? RTS_UP : RTS_DOWN;
    return radio_command(command, up ? RTS_UP : RTS_DOWN, n, dir, asked);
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

int pulse(bool up, int n, const std::string &dir)
{
    if (!resolve_pins()) {
        report(COMMAND_OUT, strf(MSG_CMD_BAD_PIN, n, bad_pin, bad_pin_cause.c_str()));
        return COMMAND_NOT_SENT;
    }
    int pin = up ? PIN_MONTE : PIN_DESCENTE;
    gpio_write(pin, GPIO_HIGH);
    gpio_delay_ms(WIRED_PULSE_MS);
    gpio_write(pin, GPIO_LOW);
    send_sent_note(dir, {n, up ? RTS_UP : RTS_DOWN, -1});
    return COMMAND_SENT;
}

// The lock is kept to the end of the process: a backend may hold the lines
// until it closes, and the next command must not find them taken.
int wired_pulse_to_exit(bool up, int n, const std::string &dir)
{
    static std::optional<config_lock> lock;
    if (!lock)
        lock.emplace(dir);
    return pulse(up, n, dir);
}

int send_stop(int n, const std::string &dir, int asked)
{
    const shutter_kind *k = kind_of(TYPE_VOLET);
    if (k == nullptr || !k->can_stop)
        return nothing_for(n);
    say(COMMAND_OUT, MSG_CMD_STOP);
    return radio_command(RTS_STOP, RTS_STOP, n, dir, asked); // only the radio kinds stop
}

int drive(bool up, int n, const std::string &dir)
{
    const shutter_kind *k = kind_of(TYPE_VOLET);
    if (k == nullptr)
        return nothing_for(n);
    if (k->drive == DRIVE_WIRED)
        return wired_pulse_to_exit(up, n, dir);
    int rc = radio_move(up, n, dir, 0);
    if (k->auto_stops) {
        gpio_delay_ms(DELAY_TO_STOP_FOR_TYPE_2);
        send_stop(n, dir, 0);
        gpio_delay_ms(DELAY_BETWEEN_STOPS_MS);
        send_stop(n, dir, 0);
    }
    return rc;
}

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

const std::string &command_cause() { return cause; }

void set_command_console(command_console c) { console = c; }

int monter_volet(int n, const std::string &dir)
{
    cause.clear();
    say(COMMAND_OUT, strf(MSG_CMD_UP, n));
    return drive(true, n, dir);
}

int descendre_volet(int n, const std::string &dir)
{
    cause.clear();
    say(COMMAND_OUT, strf(MSG_CMD_DOWN, n));
    return drive(false, n, dir);
}

int stop_volet(int n, const std::string &dir, int asked)
{
    cause.clear();
    return send_stop(n, dir, asked);
}

int init_volet(int n, const std::string &dir, int asked)
{
    cause.clear();
    const shutter_kind *k = kind_of(TYPE_VOLET);
    if (k == nullptr || !k->can_pair)
        return nothing_for(n);
    return radio_command(RTS_PROG, RTS_PROG, n, dir, asked); // only the radio kinds pair
}

int move_volet(bool up, int n, const std::string &dir, int asked)
{
    cause.clear();
    const shutter_kind *k = kind_of(TYPE_VOLET);
    if (k == nullptr)
        return nothing_for(n);
    if (k->drive == DRIVE_RADIO)
        return radio_move(up, n, dir, asked);
    config_lock lock(dir);
    PIN_BUBENDORF_DEFINED = false; // this shutter's pins, not the last one's
    pins_ok = true;
    int rc = pulse(up, n, dir);
    gpio_release();
    return rc;
}
