// The armed power-cut hook: linked into test builds only.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/base.h"

void fault_point(const char *name)
{
    const char *armed = std::getenv("OMBRIX_FAULT");
    if (armed == nullptr)
        return;
    size_t len = std::strlen(name);
    // The character after the match must end the name, so "save" does not answer to an armed
    // "saved".
    if (std::strncmp(armed, name, len) != 0 || (armed[len] != '\0' && armed[len] != ':'))
        return;
    // One counter is enough: only hits of the armed name get here.
    static long hits = 0;
    long k = armed[len] == ':' ? std::strtol(armed + len + 1, nullptr, 10) : 1;
    if (++hits == k)
        raise(SIGKILL);
}

bool fault_points_armed() { return std::getenv("OMBRIX_FAULT") != nullptr; }
