// ombrix N up|down|stop|init|del|disp
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/texts.h"
#include "base/texts.h"
#include "dialogs/dialogs.h"
#include "gpio/gpio.h"
#include "records/records.h"
#include "rts/rts.h"

using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;
using namespace ombrix::dialogs;

namespace ombrix::app {

} // namespace ombrix::app

int main(int argc, char **argv)
{
    using namespace ombrix::app;
    // Line by line, so a hub reading a pipe sees each step as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A caller that stops reading (a closed pipe, a hub gone, a closed
    // terminal) must not cut a command short, between a Somfy + stop's
    // command and its stops: output errors are ignored, as for a full disk.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);

    int n = 0, action = ACTION_INVALID;
    if (argc != 3 || !check_arg(argv[1], argv[2], n, action)) {
        std::fputs(MSG_USAGE, stdout);
        return 0;
    }

    std::string dir = get_dir_config(pwd_if_current(std::getenv("PWD")), argv[0]);
    if (check_dir_config(dir) != 0) {
        std::printf(MSG_NO_DIR, dir.c_str());
        return 0;
    }

    // The one failure with a status: no pin can be driven at all.
    if (gpio_setup() != 0 || gpio_mode_output(TRANSMITTER_PIN) != 0) {
        std::fprintf(stderr, MSG_GPIO_SETUP_FAILED, gpio_error().c_str());
        return 1;
    }
    if (gpio_simulated_by_default())
        std::fputs(MSG_GPIO_SIMULATED, stderr);
    gpio_release(); // the pin is checked; commands take it in turn

    volet v;
    v.n = n;
    if (action != ACTION_INIT && lire_volet(n, false, dir, v) != 0) {
        if (action == ACTION_DEL)
            del_volet_incomplet(n, dir);
        return 0;
    }
    dispatch_action(action, v, dir);
    return 0;
}
