// Counter file parser: any bytes; a value that parses, and the next one,
// read back from their own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    int32_t value = 0;
    if (!parse_counter(text, value))
        return 0;
    int32_t same = 0;
    if (!parse_counter(std::to_string(value), same) || same != value)
        std::abort();
    int32_t next = int32_t(uint32_t(value) + 1u);
    int32_t back = 0;
    if (!parse_counter(std::to_string(next), back) || back != next)
        std::abort();
    return 0;
}
