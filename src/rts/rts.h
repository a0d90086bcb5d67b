// Somfy RTS radio link: the 7-byte frame and its pulse train on the
// transmitter pin. Prints nothing of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::rts {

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
    unsigned tolerance_pct;     // a segment off by more is one a receiver may misread
    int max_extra_frames;       // repeats beyond the specified ones, while frames missed it
    int max_asked_frames;       // repeats a caller may add, for a far receiver
};

inline constexpr rts_timings RTS = {
    .wakeup_high_us   = 9415,
    .wakeup_low_us    = 89565,
    .hw_sync_us       = 2560,
    .sw_sync_high_us  = 4550,
    .sw_sync_low_us   = 640,
    .half_bit_us      = 640,
    .frame_gap_us     = 30415,
    .first_hw_syncs   = 2,
    .repeat_hw_syncs  = 7,
    .repeats          = 2,
    .tolerance_pct    = 10,
    .max_extra_frames = 8,
    .max_asked_frames = 3,
};
// clang-format on
static_assert(RTS.max_asked_frames <= RTS.max_extra_frames);

// Length of one frame with its sync count (the wake-up not included), and of
// a whole train: wake-up, the first frame, its repeats and extra_repeats
// more (rts_train::asked + extra), from the first rising edge to the end of the last
// gap. What a caller that dates a movement from its frames waits for.
constexpr int64_t rts_frame_us(int syncs)
{
    return int64_t(syncs) * 2 * RTS.hw_sync_us + RTS.sw_sync_high_us + RTS.sw_sync_low_us +
           int64_t(FRAME_SIZE) * 8 * 2 * RTS.half_bit_us + RTS.frame_gap_us;
}
constexpr int64_t rts_train_us(int extra_repeats)
{
    return int64_t(RTS.wakeup_high_us) + RTS.wakeup_low_us + rts_frame_us(RTS.first_hw_syncs) +
           int64_t(RTS.repeats + extra_repeats) * rts_frame_us(RTS.repeat_hw_syncs);
}
// Pin writes of the longest frame: wake-up, the longer sync run, software
// sync, two per bit, the gap.
inline constexpr int RTS_FRAME_MAX_WRITES = 2 + 2 * RTS.repeat_hw_syncs + 2 + FRAME_SIZE * 16 + 1;

// Fills the frame for a command from a rolling code (low 16 bits) and a
// remote address (low 24 bits), checksummed and chained.
void BuildFrame(uint8_t *frame, uint8_t command, int32_t rolling_code, int32_t address);
struct rts_write;
// Emits one frame on the transmitter pin; the wake-up pulse comes first
// exactly when sync is the first frame's count. Each write goes into writes
// (room for RTS_FRAME_MAX_WRITES; the count in n_writes, past that room
// when a frame has more) when given.
void SendCommand(const uint8_t *frame, int16_t sync, rts_write *writes = nullptr,
                 int *n_writes = nullptr);

// What one command's train did, judged from the time of every write.
struct rts_train {
    int frames = 0; // sent
    int good = 0;   // every segment within the tolerance
    int asked = 0;  // repeats the caller asked for beyond the first frame's
    int extra = 0;  // sent beyond the first frame, its repeats and the asked ones
};
inline constexpr int RTS_GOOD_FRAMES = 1 + RTS.repeats;
// The first frame, its repeats and asked more (clamped to 0..
// RTS.max_asked_frames), then further repeats of the same frame (as a remote
// sends while its button is held) while fewer than that many kept their
// timing, until RTS_GOOD_FRAMES + max_extra_frames frames in all: the asked
// repeats come out of that bound, no train grows longer for them. The same
// frame throughout: one rolling code per train. Appends each segment's error
// (ns, measured minus nominal) to errors when given; reserve room
// beforehand, the train allocates nothing.
rts_train SendTrain(const uint8_t *frame, std::vector<int64_t> *errors = nullptr, int asked = 0);
// True when the extra repeats ran out before the first frame, its repeats
// and the asked ones kept their timing.
bool rts_train_short(const rts_train &t);

// One write of a frame: the level, the wait after it, the time it went out.
struct rts_write {
    int level;
    unsigned us;
    int64_t t_ns;
};
// Whether every segment of a frame, a run of writes of one level from edge
// to edge, the last one ending at end_ns, is within the tolerance of its
// nominal length; errors as for SendTrain.
bool frame_held(const rts_write *writes, int n, int64_t end_ns, std::vector<int64_t> *errors);

} // namespace ombrix::rts
