// Argument check and dispatch.
#include <climits>
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "app/texts.h"
#include "commands/commands.h"
#include "dialogs/dialogs.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;
using namespace ombrix::dialogs;

namespace ombrix::app {

namespace {

// Turns the two command-line words into a shutter number and an action, then hands them to the
// matching shutter command. check_arg looks the word up in the keywords table, and dispatch_action
// switches on the code it finds there. print_command_line is the sink main registers for the
// commands' output.
struct keyword {
    const char *word;
    int action;
};

constexpr keyword keywords[] = {
    {"up", ACTION_UP},     {"down", ACTION_DOWN}, {"stop", ACTION_STOP},
    {"init", ACTION_INIT}, {"del", ACTION_DEL},   {"disp", ACTION_DISP},
};

} // namespace

bool check_arg(const char *number, const char *keyword_text, int &n, int &action)
{
    bool invalid = false;
    long long value = 0;
    for (const char *p = number; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            invalid = true;
            break;
        }
        value = value * 10 + (*p - '0');
        // Tested after each digit, so value never exceeds INT_MAX before the next multiplication
        // and long long cannot overflow. 2147483647 passes; 2147483648 is refused at its last
        // digit.
        if (value > INT_MAX) {
            invalid = true;
            break;
        }
    }
    if (invalid)
        std::fputs(MSG_BAD_NUMBER, stdout);
    n = invalid ? 0 : int(value);

    action = ACTION_INVALID;
    for (const keyword &k : keywords)
        if (std::strcmp(keyword_text, k.word) == 0)
            action = k.action;
    return !invalid && action != ACTION_INVALID;
}

// What a command returns is said on the console as it runs; the status of
// the program stays 0.
void dispatch_action(int action, volet &v, const std::string &dir)
{
    const command_env env{dir, print_command_line};
    switch (action) {
    case ACTION_UP: monter_volet(v, env); break;
    case ACTION_DOWN: descendre_volet(v, env); break;
    case ACTION_STOP: stop_volet(v, env); break;
    case ACTION_INIT: create_volet(v.n, dir); break;
    case ACTION_DEL: del_volet(v, dir); break;
    default: break;
    }
}

} // namespace ombrix::app
