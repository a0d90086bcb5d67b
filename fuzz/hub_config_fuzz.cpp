// The hub's TOML file: any bytes; either a configuration that names what it
// serves, with every number within its range, or status 2 with a message.
// The nesting bound comes before toml++, whose recursion a deep file would
// otherwise take past the stack.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hub/hub.h"

using namespace ombrix::hub;

namespace {

bool travel_ok(double s) { return s == 0 || (std::isfinite(s) && s >= 0.1 && s <= 600); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("hub.toml", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        return 0;
    hub_config c;
    hub_result r = load_hub_config("/proc/self/fd/" + std::to_string(fd), c);
    if (r.ok() && (!(c.mqtt || c.http) || c.port < 1 || c.port > 65535 || c.config_dir.empty() ||
                   c.config_dir.back() != '/'))
        std::abort();
    if (!r.ok() && (r.code != 2 || r.why.empty()))
        std::abort();
    for (const auto &[n, s] : c.shutters)
        if (n < 0 || !travel_ok(s.travel_up_s) || !travel_ok(s.travel_down_s))
            std::abort();
    return 0;
}
