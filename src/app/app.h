// Command front end: arguments, configuration directory, dispatch.
#pragma once

#include <string>

enum {
    ACTION_INVALID = -1,
    ACTION_UP = 1,
    ACTION_DOWN = 2,
    ACTION_STOP = 3,
    ACTION_INIT = 4,
    ACTION_DEL = 5,
    ACTION_DISP = 6,
};

inline constexpr int TRANSMITTER_PIN = 29;

// True when the arguments are invalid; prints the number message itself.
bool check_arg(const char *number, const char *keyword, int &n, int &action);
int position_car(const std::string &text, bool forward, char c);
std::string get_dir_config(const char *pwd, const char *program);
// The running program's own directory, with its final "/"; "" when unknown.
std::string program_dir();
int check_dir_config(const std::string &path);
// Runs the handler of an action on a loaded shutter (or, for init, a free number).
void dispatch_action(int action, int n, const std::string &dir);
