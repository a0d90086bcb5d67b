// The armed power-cut hook, and its pause: linked into test builds only.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "base/base.h"

namespace ombrix::base {

void fault_point(const char *name)
{
    const char *armed = std::getenv("OMBRIX_FAULT");
    if (armed == nullptr)
        return;
    size_t len = std::strlen(name);
    if (std::strncmp(armed, name, len) != 0 || (armed[len] != '\0' && armed[len] != ':'))
        return;
    static long hits = 0;
    char *rest = nullptr;
    long k = armed[len] == ':' ? std::strtol(armed + len + 1, &rest, 10) : 1;
    if (++hits != k)
        return;
    // ":hang": this thread alone stops for good, the others go on (a room
    // stuck in a call that never returns).
    if (rest != nullptr && std::strcmp(rest, ":hang") == 0)
        for (;;)
            pause();
    raise(rest != nullptr && std::strcmp(rest, ":stop") == 0 ? SIGSTOP : SIGKILL);
}

bool fault_points_armed() { return std::getenv("OMBRIX_FAULT") != nullptr; }

} // namespace ombrix::base
