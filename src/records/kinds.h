// The kinds of shutter: what each can do and what drives it. Every layer
// asks this table instead of testing a type number.
#pragma once

#include <cstdint>

namespace ombrix::records {

enum shutter_drive { DRIVE_RADIO, DRIVE_WIRED };

struct shutter_kind {
    int32_t type;        // the settings file's type field
    const char *model;   // the model a home-automation hub shows
    shutter_drive drive; // RTS frames on the transmitter, or a pulse on two pins
    bool can_stop;       // has a stop command
    bool can_position;   // a position can be reached (with both travel times)
    bool can_pair;       // pairing frames (init, del)
    bool auto_stops;     // the program sends two stops after each movement
    const char *label;   // the summary's type text
    const char *key;     // its name in the hub's page and REST state
};

// The row of a type, nullptr when the type is not a known kind.
const shutter_kind *kind_of(int32_t type);
// Shorthands over kind_of; an unknown type is neither.
bool is_radio_kind(int32_t type);
bool is_wired_kind(int32_t type);
// The largest type of the table, for the creation's question.
int32_t last_kind_type();
// Every known kind, in type order.
extern const shutter_kind SHUTTER_KINDS[];
extern const int SHUTTER_KIND_COUNT;

} // namespace ombrix::records
