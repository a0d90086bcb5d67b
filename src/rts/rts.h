// Somfy RTS radio link: the 7-byte frame and its pulse train on the
// transmitter pin. Prints nothing of its own.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int FRAME_SIZE = 7;
// wiringPi pin of the 433.42 MHz transmitter (BCM 21).
inline constexpr int TRANSMITTER_PIN = 29;

// Command codes, the high nibble of byte 1.
enum : uint8_t { RTS_STOP = 1, RTS_UP = 2, RTS_DOWN = 4, RTS_PROG = 8 };

// clang-format off
// Pulse lengths in microseconds, as the receiver must see them edge to edge.
struct rts_timings {
    unsigned wakeup_high_us;
    unsigned wakeup_low_us;
    unsigned hw_sync_us;        // high, then low, each this long
    unsigned sw_sync_high_us;
    unsigned sw_sync_low_us;
    unsigned half_bit_us;       // each half of a Manchester bit
    unsigned frame_gap_us;      // low after the last bit
    int16_t first_hw_syncs;     // on the first frame, which also wakes up
    int16_t repeat_hw_syncs;    // on each repeat
    int repeats;                // frames after the first
};

inline constexpr rts_timings RTS = {
    .wakeup_high_us  = 9415,
    .wakeup_low_us   = 89565,
    .hw_sync_us      = 2560,
    .sw_sync_high_us = 4550,
    .sw_sync_low_us  = 640,
    .half_bit_us     = 640,
    .frame_gap_us    = 30415,
    .first_hw_syncs  = 2,
    .repeat_hw_syncs = 7,
    .repeats         = 2,
};
// clang-format on

// The process-wide frame every command builds into.
extern uint8_t frame[FRAME_SIZE];

// Fills the frame for a command from ROLLING_CODE (low 16 bits) and
// ADRESSE_TELECOMMANDE (low 24 bits), checksummed and chained.
void BuildFrame(uint8_t *frame, uint8_t command);
// Emits one frame on the transmitter pin; the wake-up pulse comes first
// exactly when sync is the first frame's count.
void SendCommand(const uint8_t *frame, int16_t sync);
// The counter advance of shutter n, then one frame and its repeats.
void send_tram_to_volet(const uint8_t *frame, int n, const std::string &dir);
