// Placeholder until the radio link lands: commands only show the shutter.
#include "commands/commands.h"

void monter_volet(int, const std::string &) {}
void descendre_volet(int, const std::string &) {}
void stop_volet(int, const std::string &) {}
void init_volet(int, const std::string &) {}
