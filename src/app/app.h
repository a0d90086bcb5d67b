// Command front end: arguments and dispatch.
#pragma once

#include <string>

#include "commands/commands.h"

enum {
    ACTION_INVALID = -1,
    ACTION_UP = 1,
    ACTION_DOWN = 2,
    ACTION_STOP = 3,
    ACTION_INIT = 4,
    ACTION_DEL = 5,
    ACTION_DISP = 6,
};

// True when the arguments are valid, like every parse_*; prints the number
// message itself when the number is not one.
bool check_arg(const char *number, const char *keyword, int &n, int &action);
// The commands' lines on the console: standard output or standard error.
void print_command_line(command_stream stream, const std::string &text);
// Runs the handler of an action on a loaded shutter (or, for init, a free number).
void dispatch_action(int action, int n, const std::string &dir);
