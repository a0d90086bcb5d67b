#include "records/kinds.h"

#include "records/records.h"

// clang-format off
const shutter_kind SHUTTER_KINDS[] = {
    // type             model                 drive        stop   pos    pair   auto stops
    {TYPE_SOMFY,       "Somfy RTS",          DRIVE_RADIO, true,  true,  true,  false},
    {TYPE_BUBENDORFF,  "Bubendorff filaire", DRIVE_WIRED, false, false, false, false},
    {TYPE_SOMFY_STOP,  "Somfy RTS + stop",   DRIVE_RADIO, true,  true,  true,  true},
};
// clang-format on
const int SHUTTER_KIND_COUNT = int(sizeof SHUTTER_KINDS / sizeof SHUTTER_KINDS[0]);

const shutter_kind *kind_of(int32_t type)
{
    for (const shutter_kind &k : SHUTTER_KINDS)
        if (k.type == type)
            return &k;
    return nullptr;
}
