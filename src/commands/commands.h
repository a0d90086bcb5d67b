// Shutter commands: raise, lower, stop and pairing, by kind of shutter.
#pragma once

#include <string>

void monter_volet(int n, const std::string &dir);
void descendre_volet(int n, const std::string &dir);
void stop_volet(int n, const std::string &dir);
void init_volet(int n, const std::string &dir);
