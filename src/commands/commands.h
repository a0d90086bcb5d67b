// Shutter commands: raise, lower, stop and pairing, by kind of shutter, and
// the directory lock every program of the family takes around a command.
//
// A command takes the shutter's value (records' volet, loaded once by the
// caller) and gives back its outcome: COMMAND_SENT when its frames or its
// pulse went out, another value when nothing was sent, and why in French;
// the shutter's ROLLING_CODE follows its counter on disk. ombrix's own lines
// (the arrows, "Stop", the records' messages) reach the console the caller
// names, as they happen; a long-running caller names none and reads the
// outcome's cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "records/records.h"
#include "rts/rts.h"

namespace ombrix::commands {
using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;

enum {
    COMMAND_SENT = 0,     // the frames or the pulse went out
    COMMAND_NOT_SENT = 1, // they should have and did not: see the cause
    COMMAND_NONE = 2,     // the kind has no such command (a wired stop, an unknown type)
};

// Where ombrix's lines go as a command runs: the standard output's (arrows,
// "Stop", the records' messages, the pin refused) and the standard error's
// (the late train).
enum command_stream { COMMAND_OUT, COMMAND_ERR };
using command_console = void (*)(command_stream stream, const std::string &text);

// What a command runs with besides the shutter.
struct command_env {
    std::string dir;                   // the configuration directory
    command_console console = nullptr; // nullptr prints nothing
    // The sent note to a running hub (below); the hub, which knows what it
    // sent, tells itself nothing.
    bool tell_hub = true;
};

struct command_outcome {
    int status = COMMAND_NONE;
    // What went wrong, as ombrix prints it: why nothing was sent, or what
    // was wrong with what was (a train whose repeats could not make up for
    // a late machine); empty when all went well.
    std::string cause;
    rts_train train; // the last train that went out (none for a wired pulse)
};

// A Somfy + stop shutter's up and down send their two automatic stops after
// the movement; the status is the movement's, the stops' causes follow its
// own.
// asked: repeats of each frame beyond the train's own, for a receiver
// that is far (clamped to RTS.max_asked_frames; a wired pulse has none).
// ombrix asks none: its trains are the protocol's.
command_outcome monter_volet(volet &v, const command_env &env);
command_outcome descendre_volet(volet &v, const command_env &env);
command_outcome stop_volet(volet &v, const command_env &env, int asked = 0);
command_outcome init_volet(volet &v, const command_env &env, int asked = 0);

// The movement alone, for a long-running caller that schedules a Somfy +
// stop shutter's automatic stops itself: the radio up or down by the sense,
// or the wired pulse on the shutter's own pins.
command_outcome move_volet(bool up, volet &v, const command_env &env, int asked = 0);

// Length of the one-second pulse of a wired shutter.
inline constexpr unsigned WIRED_PULSE_MS = 1000;

// Takes the exclusive lock of the configuration directory, waiting for it:
// commands started together neither interleave on the transmitter pin nor
// send one rolling code twice, and the dialogues create and remove a
// shutter's two files under it. Held for file work and transmissions only,
// never across a question. Returns the descriptor to unlock_config(), or
// -1 when the directory no longer opens (the caller goes on unlocked).
// config_lock holds it for a scope.
int lock_config(const std::string &dir);
void unlock_config(int fd);

class config_lock {
  public:
    explicit config_lock(const std::string &dir) : fd_(lock_config(dir)) {}
    bool held() const { return bool(fd_); }
    void release() { fd_.reset(); }

  private:
    unique_fd fd_;
};

// Waits of a Somfy + stop shutter's automatic stops: the first after an up
// or down command and its counter update, the second after the first.
inline constexpr uint16_t DELAY_TO_STOP_FOR_TYPE_2 = 15000; // ms
inline constexpr unsigned DELAY_BETWEEN_STOPS_MS = 1000;

// What a command sent, told to a running ombrix-hub: one datagram per train
// or pulse, to the socket HUB_SOCKET_NAME of the configuration directory,
// sent without blocking and dropped when no hub listens. Text
// "N ACTION CODE": ACTION up, down, stop or prog, up and down being what the
// shutter was told to do (its sense already applied to the frames); CODE the
// rolling code the frames carried, their 16 bits (0 to 65535), -1 for a
// wired pulse.
inline constexpr char HUB_SOCKET_NAME[] = ".ombrix-hub.sock";
inline constexpr size_t SENT_NOTE_MAX = 64;
struct sent_note {
    int n = 0;
    int command = 0; // RTS_UP, RTS_DOWN, RTS_STOP, RTS_PROG
    int32_t code = -1;
};
std::string format_sent_note(const sent_note &note);
// False when text is not exactly such a datagram.
bool parse_sent_note(std::string_view text, sent_note &out);
// Sends the note to dir's hub socket. Never blocks, never fails: no hub, a
// hub that does not read, or a path too long for a socket send nothing.
void send_sent_note(const std::string &dir, const sent_note &note);

} // namespace ombrix::commands
