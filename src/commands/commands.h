// Shutter commands: raise, lower, stop and pairing, by kind of shutter, and
// the directory lock every program of the family takes around a command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

void monter_volet(int n, const std::string &dir);
void descendre_volet(int n, const std::string &dir);
void stop_volet(int n, const std::string &dir);
void init_volet(int n, const std::string &dir);

// Takes the exclusive lock of the configuration directory, waiting for it:
// commands started together neither interleave on the transmitter pin nor
// send one rolling code twice, and the dialogues create and remove a
// shutter's two files under it. Held for file work and transmissions only,
// never across a question. Returns the descriptor to unlock_config(), or
// -1 when the directory no longer opens (the caller goes on unlocked).
int lock_config(const std::string &dir);
void unlock_config(int fd);
// Loads shutter n's counter as it is on disk now, under the lock: another
// command may have advanced it since the shutter was loaded. A counter that
// does not read keeps the state as it is.
void reread_counter(int n, const std::string &dir);

// Waits of a Somfy + stop shutter's automatic stops: the first after an up
// or down command and its counter update, the second after the first.
inline constexpr uint16_t DELAY_TO_STOP_FOR_TYPE_2 = 15000; // ms
inline constexpr unsigned DELAY_BETWEEN_STOPS_MS = 1000;

// The movement alone, for a long-running caller that schedules a Somfy +
// stop shutter's automatic stops itself and drives several wired shutters:
// the radio up or down by the sense, or the wired pulse on the loaded
// shutter's own pins under a lock given back after it. Prints nothing.
void move_volet(bool up, int n, const std::string &dir);

// What a command sent, told to a running ombrix-hub: one datagram per train
// or pulse, to the socket HUB_SOCKET_NAME of the configuration directory,
// sent without blocking and dropped when no hub listens. Text
// "N ACTION CODE": ACTION up, down, stop or prog; CODE the rolling code the
// frames carried, -1 for a wired pulse.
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
