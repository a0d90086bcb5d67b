// Shutter commands: raise, lower, stop and pairing, by kind of shutter, and
// the directory lock every program of the family takes around a command.
#pragma once

#include <string>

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
