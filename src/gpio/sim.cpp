// Simulated pins: nothing to drive; the layer records every write in its
// trace. Pin numbers are checked as on a board, so a wired shutter set up
// with a pin that does not exist fails here too.
#include "gpio/backend.h"

namespace ombrix::gpio {
using namespace ombrix::base;

int sim_pins::output(int pin, std::string &err)
{
    if (wpi_to_bcm(pin) >= 0)
        return 0;
    err = bad_pin_cause(pin);
    return -1;
}

} // namespace ombrix::gpio
