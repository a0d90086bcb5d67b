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
#include <utility>

#include "base/base.h"
#include "commands/texts.h"
#include "gpio/gpio.h"
#include "records/kinds.h"
#include "records/records.h"
#include "rts/rts.h"

namespace ombrix::commands {
using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;

namespace {

// One command as it runs: the shutter, where it runs, and what comes of it.
struct command_run {
    volet &v;
    const command_env &env;
    command_outcome out;

    void say(command_stream stream, const std::string &text) const
    {
        if (env.console != nullptr && !text.empty())
            env.console(stream, text);
    }
    // Kept for the caller and shown on the console at once, where ombrix has
    // always printed it.
    void report(command_stream stream, const std::string &text)
    {
        out.cause += text;
        say(stream, text);
    }
    void note(int command, int32_t code) const
    {
        if (env.tell_hub)
            send_sent_note(env.dir, {v.n, command, code});
    }
};

int nothing_for(command_run &r)
{
    r.out.cause += strf(MSG_CMD_NOT_FOR_KIND, r.v.n, r.v.TYPE_VOLET);
    return COMMAND_NONE;
}

// The code comes from the counter on disk under the lock, not from the
// value: another command may have advanced it since the shutter was read.
// The counter moves on before the frames go out, not after: a power cut
// during them then skips the code they carry, which a receiver accepts,
// instead of leaving it on disk for the next command, which the receiver
// would ignore as already seen. When the advance fails the frame is not
// sent at all, for the same reason.
// note_command is what the shutter was told, before the sense swapped up and
// down in the frame's command: what a hub's model of the shutter follows.
int radio_command(command_run &r, uint8_t command, int note_command, int asked)
{
    config_lock lock(r.env.dir);
    int32_t code;
    std::string why;
    bool sent = take_code(r.v.n, r.env.dir, code, why) == 0;
    if (sent) {
        r.v.ROLLING_CODE = int32_t(uint32_t(code) + 1u);
        uint8_t frame[FRAME_SIZE];
        BuildFrame(frame, command, code, r.v.ADRESSE_TELECOMMANDE);
        r.out.train = SendTrain(frame, nullptr, asked);
    } else {
        r.out.train = rts_train{};
    }
    if (!sent)
        r.report(COMMAND_OUT, why);
    else if (rts_train_short(r.out.train))
        r.report(COMMAND_ERR, strf(MSG_CMD_TIMING_SHORT, r.v.n, r.out.train.good,
                                   r.out.train.frames, RTS.tolerance_pct));
    gpio_release(); // before the lock, so the next command finds the pin free
    if (!sent)
        return COMMAND_NOT_SENT;
    r.note(note_command, int32_t(uint32_t(code) & 0xFFFF));
    return COMMAND_SENT;
}

int radio_move(command_run &r, bool up, int asked)
{
    // Inverse sense swaps up and down only.
    uint8_t command = up == (r.v.SENS_TELECOMMANDE == 0) ? RTS_UP : RTS_DOWN;
    return radio_command(r, command, up ? RTS_UP : RTS_DOWN, asked);
}

// The shutter's two pins as outputs, both low: false with the cause said
// when one refuses.
bool pins_ready(command_run &r, int up_pin, int down_pin)
{
    for (int pin : {down_pin, up_pin})
        if (gpio_mode_output(pin) != 0) {
            r.report(COMMAND_OUT, strf(MSG_CMD_BAD_PIN, r.v.n, pin, gpio_error().c_str()));
            return false;
        }
    gpio_write(down_pin, GPIO_LOW);
    gpio_write(up_pin, GPIO_LOW);
    return true;
}

// Under the lock, and the lines handed back before it, so that the next
// command finds them free.
int pulse(command_run &r, bool up)
{
    config_lock lock(r.env.dir);
    bool normal = r.v.SENS_TELECOMMANDE == 0; // inverse sense swaps the wires
    int up_pin = normal ? r.v.PIN_MONTE : r.v.PIN_DESCENTE;
    int down_pin = normal ? r.v.PIN_DESCENTE : r.v.PIN_MONTE;
    r.out.train = rts_train{};
    int rc = COMMAND_NOT_SENT;
    if (pins_ready(r, up_pin, down_pin)) {
        int pin = up ? up_pin : down_pin;
        gpio_write(pin, GPIO_HIGH);
        gpio_delay_ms(WIRED_PULSE_MS);
        gpio_write(pin, GPIO_LOW);
        r.note(up ? RTS_UP : RTS_DOWN, -1);
        rc = COMMAND_SENT;
    }
    gpio_release();
    return rc;
}

int radio_stop(command_run &r, int asked)
{
    r.say(COMMAND_OUT, MSG_CMD_STOP);
    return radio_command(r, RTS_STOP, RTS_STOP, asked);
}

int radio_pair(command_run &r, int asked) { return radio_command(r, RTS_PROG, RTS_PROG, asked); }

int wired_move(command_run &r, bool up, int) { return pulse(r, up); }

// What drives each kind of the kinds table (records/kinds.h), by its drive:
// a command the row says the kind has is the driver's function.
struct kind_driver {
    shutter_drive drive;
    int (*move)(command_run &r, bool up, int asked);
    int (*stop)(command_run &r, int asked);
    int (*pair)(command_run &r, int asked);
};
constexpr kind_driver DRIVERS[] = {
    {DRIVE_RADIO, radio_move, radio_stop, radio_pair},
    {DRIVE_WIRED, wired_move, nullptr, nullptr},
};

const kind_driver *driver_of(const shutter_kind *k)
{
    for (const kind_driver &d : DRIVERS)
        if (k != nullptr && d.drive == k->drive)
            return &d;
    return nullptr;
}

// A command the kind's row says it has (has), through its driver's function
// (run); nothing for a kind without it.
using optional_run = int (*kind_driver::*)(command_run &r, int asked);
int optional_command(command_run &r, int asked, bool shutter_kind::*has, optional_run run)
{
    const shutter_kind *k = kind_of(r.v.TYPE_VOLET);
    const kind_driver *d = driver_of(k);
    if (d == nullptr || !(k->*has) || d->*run == nullptr)
        return nothing_for(r);
    return (d->*run)(r, asked);
}

int send_stop(command_run &r, int asked)
{
    return optional_command(r, asked, &shutter_kind::can_stop, &kind_driver::stop);
}

int pair(command_run &r, int asked)
{
    return optional_command(r, asked, &shutter_kind::can_pair, &kind_driver::pair);
}

int move(command_run &r, bool up, int asked)
{
    const kind_driver *d = driver_of(kind_of(r.v.TYPE_VOLET));
    return d == nullptr ? nothing_for(r) : d->move(r, up, asked);
}

int drive(command_run &r, bool up)
{
    int rc = move(r, up, 0);
    const shutter_kind *k = kind_of(r.v.TYPE_VOLET);
    if (k != nullptr && k->auto_stops) {
        rts_train moved = r.out.train;
        gpio_delay_ms(DELAY_TO_STOP_FOR_TYPE_2);
        send_stop(r, 0);
        gpio_delay_ms(DELAY_BETWEEN_STOPS_MS);
        send_stop(r, 0);
        r.out.train = moved;
    }
    return rc;
}

command_outcome finish(command_run &r, int status)
{
    r.out.status = status;
    return std::move(r.out);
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

command_outcome monter_volet(volet &v, const command_env &env)
{
    command_run r{v, env, {}};
    r.say(COMMAND_OUT, strf(MSG_CMD_UP, v.n));
    return finish(r, drive(r, true));
}

command_outcome descendre_volet(volet &v, const command_env &env)
{
    command_run r{v, env, {}};
    r.say(COMMAND_OUT, strf(MSG_CMD_DOWN, v.n));
    return finish(r, drive(r, false));
}

command_outcome stop_volet(volet &v, const command_env &env, int asked)
{
    command_run r{v, env, {}};
    return finish(r, send_stop(r, asked));
}

command_outcome init_volet(volet &v, const command_env &env, int asked)
{
    command_run r{v, env, {}};
    return finish(r, pair(r, asked));
}

command_outcome move_volet(bool up, volet &v, const command_env &env, int asked)
{
    command_run r{v, env, {}};
    return finish(r, move(r, up, asked));
}

} // namespace ombrix::commands
