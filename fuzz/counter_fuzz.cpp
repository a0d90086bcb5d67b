// The one-line parsers: the counter file and the note a command sends a
// running hub. Any bytes; what parses reads back from its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;

namespace {

void counter(std::string_view text)
{
    int32_t value = 0;
    if (!parse_counter(text, value))
        return;
    int32_t same = 0;
    if (!parse_counter(std::to_string(value), same) || same != value)
        std::abort();
    int32_t next = int32_t(uint32_t(value) + 1u);
    int32_t back = 0;
    if (!parse_counter(std::to_string(next), back) || back != next)
        std::abort();
}

void note(std::string_view text)
{
    sent_note n{-7, -7, -7};
    if (!parse_sent_note(text, n)) {
        if (n.n != -7 || n.command != -7 || n.code != -7)
            std::abort(); // a refused text leaves the note alone
        return;
    }
    if (n.n < 0 || n.code < -1 || n.code > 0xFFFF || text.size() >= SENT_NOTE_MAX)
        std::abort();
    std::string again = format_sent_note(n);
    sent_note back;
    if (again.size() >= SENT_NOTE_MAX || !parse_sent_note(again, back) || back.n != n.n ||
        back.command != n.command || back.code != n.code)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    counter(text);
    note(text);
    return 0;
}
