// Settings file parser: any bytes; what parses must survive its own
// formatting unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;

// Feeds raw bytes to parse_settings and aborts if an accepted record has an empty name or one of
// NAME_SIZE bytes or more, or if formatting and parsing it again changes the line or a compared
// field.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    volet_settings s;
    if (!parse_settings(text, s))
        return 0;
    if (s.nom.empty() || s.nom.size() >= size_t(NAME_SIZE))
        std::abort();
    std::string line = format_settings(s);
    volet_settings again;
    if (!parse_settings(line, again) || format_settings(again) != line || again.nom != s.nom ||
        again.adresse != s.adresse || again.absolu_matin != s.absolu_matin ||
        again.absolu_soir != s.absolu_soir)
        std::abort();
    return 0;
}
