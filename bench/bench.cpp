// Timing benchmark driver: sends N "up" commands on the simulated pins with
// the real clock, either as ombrix does ("ours": the layer's delays and the
// extra repeats of a train whose frames missed their timing) or as the
// classic programs do ("reference": three frames, delays built as the
// classic library's), and leaves in DIR one pin trace per command
// (MODE-NNN.vcd), the frames and their count (MODE.frames) and the times and
// extra repeats (MODE.times).
//   ombrix_bench ours|reference N DIR
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpio/backend.h"
#include "gpio/gpio.h"
#include "records/records.h"
#include "rts/rts.h"

using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;

namespace {

// Below this the classic library spins; above it, it sleeps. Both are
// relative to the call, so a pin write's cost and the wake-up latency add
// to every segment.
constexpr unsigned SPIN_BELOW_US = 100;
constexpr long IDLE_BETWEEN_COMMANDS_NS = 100000000;

int64_t clock_ns(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void classic_delay_us(unsigned us)
{
    if (us == 0)
        return;
    if (us < SPIN_BELOW_US) {
        int64_t end = clock_ns(CLOCK_MONOTONIC) + int64_t(us) * 1000;
        while (clock_ns(CLOCK_MONOTONIC) < end)
            ;
        return;
    }
    timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

void classic_delay_ms(unsigned ms)
{
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// Simulated pins with the classic delays.
class reference_pins : public sim_pins {
  public:
    bool delays() const override { return true; }
    void delay_ms(unsigned ms) override { classic_delay_ms(ms); }
    void delay_us(unsigned us) override { classic_delay_us(us); }
};

std::unique_ptr<gpio_backend> reference_backend() { return std::make_unique<reference_pins>(); }

FILE *open_out(const std::string &dir, const std::string &mode, const char *ext)
{
    std::string path = dir + "/" + mode + ext;
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 ||
        (std::strcmp(argv[1], "ours") != 0 && std::strcmp(argv[1], "reference") != 0)) {
        std::fputs("usage: ombrix_bench ours|reference N DIR\n", stderr);
        return 2;
    }
    std::string mode = argv[1], dir = argv[3];
    int n = std::atoi(argv[2]);
    setenv("OMBRIX_GPIO", "sim", 1);
    setenv("OMBRIX_GPIO_CLOCK", "real", 1);
    if (mode == "reference")
        gpio_force_backend(reference_backend);
    FILE *frames = open_out(dir, mode, ".frames");
    FILE *times = open_out(dir, mode, ".times");

    std::srand(20261222); // the same frames in both modes
    for (int i = 0; i < n; ++i) {
        // One set-up and one trace per command, as each ombrix process has.
        char trace[64];
        std::snprintf(trace, sizeof trace, "/%s-%03d.vcd", mode.c_str(), i);
        setenv("OMBRIX_GPIO_TRACE", (dir + trace).c_str(), 1);
        if (gpio_setup() != 0 || gpio_mode_output(29) != 0) {
            std::fprintf(stderr, "ombrix_bench: %s\n", gpio_error().c_str());
            return 1;
        }
        if (i == 0) {
            gpio_realtime_begin();
            std::fprintf(times, "# realtime %s\n",
                         gpio_realtime_granted().realtime ? "fifo" : "other");
            gpio_realtime_end();
        }
        int32_t code = std::rand() & 0xFFFF, address = std::rand() & 0xFFFFFF;
        uint8_t frame[FRAME_SIZE];
        BuildFrame(frame, RTS_UP, code, address);

        gpio_write(29, GPIO_LOW);
        int64_t wall = clock_ns(CLOCK_MONOTONIC), cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        rts_train t;
        if (mode == "ours") {
            t = SendTrain(frame);
        } else {
            gpio_realtime_begin();
            SendCommand(frame, RTS.first_hw_syncs);
            for (int r = 0; r < RTS.repeats; ++r)
                SendCommand(frame, RTS.repeat_hw_syncs);
            gpio_realtime_end();
            t.frames = 1 + RTS.repeats;
        }
        std::fprintf(times, "%lld %lld %d\n", (long long)(clock_ns(CLOCK_MONOTONIC) - wall),
                     (long long)(clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu), t.extra);
        for (int b = 0; b < FRAME_SIZE; ++b)
            std::fprintf(frames, "%02x", frame[b]);
        std::fprintf(frames, " %d %d %d\n", code, address, t.frames);
        gpio_finish();

        timespec idle{0, IDLE_BETWEEN_COMMANDS_NS};
        nanosleep(&idle, nullptr);
    }
    std::fclose(frames);
    std::fclose(times);
    return 0;
}
