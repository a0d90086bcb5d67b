// Simulated pins: nothing to drive; the layer records every write in its trace.
#include "gpio/backend.h"

namespace {

int sim_open(std::string &) { return 0; }
int sim_output(int, std::string &) { return 0; }
void sim_write(int, int) {}
void sim_close() {}

} // namespace

const gpio_backend sim_backend = {"sim", sim_open, sim_output, sim_write, sim_close};
