#include "records/kinds.h"

#include "records/records.h"
#include "records/texts.h"

namespace ombrix::records {
using namespace ombrix::base;

// clang-format off
const shutter_kind SHUTTER_KINDS[] = {
    // type             model                 drive        stop   pos    pair   auto stops
    {TYPE_SOMFY,       "Somfy RTS",          DRIVE_RADIO, true,  true,  true,  false,
     LABEL_TYPE_SOMFY, "somfy"},
    {TYPE_BUBENDORFF,  "Bubendorff filaire", DRIVE_WIRED, false, false, false, false,
     LABEL_TYPE_BUBENDORFF, "bubendorff"},
    {TYPE_SOMFY_STOP,  "Somfy RTS + stop",   DRIVE_RADIO, true,  true,  true,  true,
     LABEL_TYPE_SOMFY_STOP, "somfy_stop"},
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

bool is_radio_kind(int32_t type)
{
    const shutter_kind *k = kind_of(type);
    return k != nullptr && k->drive == DRIVE_RADIO;
}

bool is_wired_kind(int32_t type)
{
    const shutter_kind *k = kind_of(type);
    return k != nullptr && k->drive == DRIVE_WIRED;
}

int32_t last_kind_type()
{
    // Starting from a real row keeps the result a listed type, whatever the row order: 0, 1 and 2
    // give 2.
    int32_t last = SHUTTER_KINDS[0].type;
    for (const shutter_kind &k : SHUTTER_KINDS)
        last = k.type > last ? k.type : last;
    return last;
}

} // namespace ombrix::records
