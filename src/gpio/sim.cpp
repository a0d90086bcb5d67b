// Simulated pins: nothing to drive; the layer records every write in its
// trace. Pin numbers are checked as on a board, so a wired shutter set up
// with a pin that does not exist fails here too.
#include "gpio/backend.h"

namespace {

int sim_open(std::string &) { return 0; }

int sim_output(int pin, std::string &err)
{
    if (wpi_to_bcm(pin) >= 0)
        return 0;
    err = bad_pin_cause(pin);
    return -1;
}

void sim_write(int, int) {}
void sim_close() {}

} // namespace

const gpio_backend sim_backend = {"sim",   sim_open, sim_output, sim_write, sim_close,
                                  nullptr, nullptr,  nullptr,    nullptr};
