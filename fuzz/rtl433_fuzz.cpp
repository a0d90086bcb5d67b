// rtl_433 JSON lines as the hub's radio listener reads them: any bytes; a
// line taken as a press has a 24-bit id, a 16-bit rolling code and one of
// the four RTS commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hub/hub.h"
#include "rts/rts.h"

using namespace ombrix::rts;
using namespace ombrix::hub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    rtl_press p;
    if (!parse_rtl433_line(line, p))
        return 0;
    if (p.id > 0xFFFFFF || p.counter < 0 || p.counter > 0xFFFF ||
        (p.command != RTS_UP && p.command != RTS_DOWN && p.command != RTS_STOP &&
         p.command != RTS_PROG))
        std::abort();
    return 0;
}
