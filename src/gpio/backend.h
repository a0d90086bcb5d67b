// Internal to the GPIO layer: what a backend provides, and the trace recorder.
#pragma once

#include <cstdint>
#include <string>

struct gpio_backend {
    const char *name;
    int (*open)(std::string &err);                 // 0, or -1 with a French cause
    int (*output)(int pin, std::string &err);      // wiringPi pin to output mode
    void (*write)(int pin, int level);
    void (*close)();
};

extern const gpio_backend sim_backend;

// Trace recorder: edges kept in memory, written once at the end.
void trace_open(const char *pattern, bool real_clock, int64_t t0_monotonic_ns);
void trace_record(int pin, int level, int64_t t_ns);
void trace_write(int64_t end_ns);
