// Command front end: arguments and dispatch.
#pragma once

#include <string>

#include "commands/commands.h"

namespace ombrix::app {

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
// Runs the handler of an action on a loaded shutter (or, for init, a free
// number: v.n only).
void dispatch_action(int action, ombrix::records::volet &v, const std::string &dir);

} // namespace ombrix::app
