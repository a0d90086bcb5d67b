// RTS frame layout, checksum and chaining, and the Manchester pulse train.
//
// Frame before chaining, byte 0 sent first, MSB first:
//   [A7] [cmd:4 cksum:4] [rolling 15..8] [rolling 7..0] [addr 23..16] [addr 15..8] [addr 7..0]
// The checksum is the XOR of the fourteen nibbles with its own nibble at 0;
// each byte is then XORed with the previous, already chained, byte.
#include "rts/rts.h"

#include <algorithm>

#include "gpio/gpio.h"

namespace ombrix::rts {
using namespace ombrix::gpio;

namespace {

constexpr uint8_t FRAME_KEY = 0xA7;

void level_for(int level, unsigned us, rts_write *writes, int *n_writes)
{
    gpio_write(TRANSMITTER_PIN, level);
    if (writes != nullptr) {
        if (*n_writes < RTS_FRAME_MAX_WRITES)
            writes[*n_writes] = {level, us, gpio_last_write_ns()};
        ++*n_writes;
    }
    gpio_delay_us(us);
}

// A frame with more writes than the room for them (a sync count no command
// uses) is not judged.
bool send_judged(const uint8_t *f, int16_t sync, rts_write *writes, std::vector<int64_t> *errors)
{
    int n_writes = 0;
    SendCommand(f, sync, writes, &n_writes);
    int64_t end = gpio_now_ns();
    return n_writes > RTS_FRAME_MAX_WRITES || frame_held(writes, n_writes, end, errors);
}

} // namespace

void BuildFrame(uint8_t *f, uint8_t command, int32_t rolling_code, int32_t remote_address)
{
    // Unsigned views: only the low bits count, whatever the sign.
    uint32_t code = uint32_t(rolling_code);
    uint32_t address = uint32_t(remote_address);

    f[0] = FRAME_KEY;
    f[1] = uint8_t(command << 4);
    f[2] = uint8_t(code >> 8);
    f[3] = uint8_t(code);
    f[4] = uint8_t(address >> 16);
    f[5] = uint8_t(address >> 8);
    f[6] = uint8_t(address);

    uint8_t checksum = 0;
    for (int i = 0; i < FRAME_SIZE; ++i)
        checksum = uint8_t(checksum ^ f[i] ^ (f[i] >> 4));
    f[1] = uint8_t(f[1] | (checksum & 0x0F));

    for (int i = 1; i < FRAME_SIZE; ++i)
        f[i] = uint8_t(f[i] ^ f[i - 1]);
}

void SendCommand(const uint8_t *f, int16_t sync, rts_write *w, int *n)
{
    gpio_trace_ook_pin(TRANSMITTER_PIN);
    if (sync == RTS.first_hw_syncs) {
        level_for(GPIO_HIGH, RTS.wakeup_high_us, w, n);
        level_for(GPIO_LOW, RTS.wakeup_low_us, w, n);
    }
    for (int i = 0; i < sync; ++i) {
        level_for(GPIO_HIGH, RTS.hw_sync_us, w, n);
        level_for(GPIO_LOW, RTS.hw_sync_us, w, n);
    }
    level_for(GPIO_HIGH, RTS.sw_sync_high_us, w, n);
    level_for(GPIO_LOW, RTS.sw_sync_low_us, w, n);

    for (int i = 0; i < FRAME_SIZE * 8; ++i) {
        bool one = (f[i / 8] >> (7 - i % 8)) & 1;
        // A one rises in the middle of its slot, a zero falls.
        level_for(one ? GPIO_LOW : GPIO_HIGH, RTS.half_bit_us, w, n);
        level_for(one ? GPIO_HIGH : GPIO_LOW, RTS.half_bit_us, w, n);
    }
    level_for(GPIO_LOW, RTS.frame_gap_us, w, n);
}

// A frame is judged after its gap, between frames: the next edge waits the
// few hundred nanoseconds this takes, well inside any tolerance.
rts_train SendTrain(const uint8_t *f, std::vector<int64_t> *errors, int asked)
{
    rts_train t;
    t.asked = std::clamp(asked, 0, RTS.max_asked_frames);
    const int wanted = RTS_GOOD_FRAMES + t.asked, most = RTS_GOOD_FRAMES + RTS.max_extra_frames;
    // Zeroed before the bracket: no page of it is touched first during the train.
    rts_write writes[RTS_FRAME_MAX_WRITES] = {};
    gpio_realtime_begin();
    for (int k = 0; k < wanted || (t.good < wanted && k < most); ++k) {
        t.good += send_judged(f, k == 0 ? RTS.first_hw_syncs : RTS.repeat_hw_syncs, writes, errors);
        ++t.frames;
        t.extra += k >= wanted;
    }
    gpio_realtime_end();
    return t;
}

bool rts_train_short(const rts_train &t) { return t.good < RTS_GOOD_FRAMES + t.asked; }

bool frame_held(const rts_write *w, int n, int64_t end_ns, std::vector<int64_t> *errors)
{
    bool held = true;
    for (int i = 0; i < n;) {
        int64_t nominal_ns = 0;
        int j = i;
        for (; j < n && w[j].level == w[i].level; ++j)
            nominal_ns += int64_t(w[j].us) * 1000;
        int64_t err = (j < n ? w[j].t_ns : end_ns) - w[i].t_ns - nominal_ns;
        if (errors != nullptr)
            errors->push_back(err);
        held = held && (err < 0 ? -err : err) * 100 <= nominal_ns * RTS.tolerance_pct;
        i = j;
    }
    return held;
}

} // namespace ombrix::rts
