// Shutter commands: raise, lower, stop and pairing, by kind of shutter, and
// the directory lock every program of the family takes around a command.
//
// The commands print nothing themselves. Each returns COMMAND_SENT when its
// frames or its pulse went out, another value when nothing was sent, and
// leaves in command_cause() what went wrong, in French. ombrix's own lines
// (the arrows, "Stop", the records' messages) reach a console that the
// caller installs with set_command_console(), as they happen; a
// long-running caller installs none and reads command_cause().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"

enum {
    COMMAND_SENT = 0,     // the frames or the pulse went out
    COMMAND_NOT_SENT = 1, // they should have and did not: see command_cause()
    COMMAND_NONE = 2,     // the kind has no such command (a wired stop, an unknown type)
};

// A Somfy + stop shutter's up and down send their two automatic stops after
// the movement; the result is the movement's, the stops' causes follow its
// own in command_cause().
// asked: repeats of each frame beyond the train's own, for a receiver
// that is far (clamped to RTS.max_asked_frames; a wired pulse has none).
// ombrix asks none: its trains are the protocol's.
int monter_volet(int n, const std::string &dir);
int descendre_volet(int n, const std::string &dir);
int stop_volet(int n, const std::string &dir, int asked = 0);
int init_volet(int n, const std::string &dir, int asked = 0);

// The movement alone, for a long-running caller that schedules a Somfy +
// stop shutter's automatic stops itself and drives several wired shutters:
// the radio up or down by the sense, or the wired pulse on the loaded
// shutter's own pins under a lock given back after it.
int move_volet(bool up, int n, const std::string &dir, int asked = 0);

// What went wrong in the last command, as ombrix prints it: why nothing was
// sent, or what was wrong with what was (a train whose repeats could not
// make up for a late machine); empty when all went well.
const std::string &command_cause();

// Where ombrix's lines go as a command runs: the standard output's (arrows,
// "Stop", the records' messages, the pin refused) and the standard error's
// (the late train). nullptr, the default, prints nothing.
enum command_stream { COMMAND_OUT, COMMAND_ERR };
using command_console = void (*)(command_stream stream, const std::string &text);
void set_command_console(command_console console);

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

// Loads shutter n's counter as it is on disk now, under the lock: another
// command may have advanced it since the shutter was loaded. A counter that
// does not read keeps the state as it is.
void reread_counter(int n, const std::string &dir);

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
