// ombrix-verif [N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "gpio/gpio.h"
#include "records/records.h"
#include "rts/rts.h"
#include "verif/texts.h"
#include "verif/verif.h"

using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;

namespace {

constexpr int DEFAULT_TRAINS = 20, MAX_TRAINS = 500;
constexpr long PAUSE_BETWEEN_TRAINS_NS = 100000000; // as between two commands

// Whole seconds the trains take, with their pauses, when none needs repeats.
int64_t seconds_for(int trains)
{
    // One train without extra repeats lasts 502755 µs, so with its pause it takes 602.755 ms.
    // Twenty of them make 12.0551 s, which the next line rounds up to 13.
    int64_t ns = int64_t(trains) * (rts_train_us(0) * 1000 + PAUSE_BETWEEN_TRAINS_NS);
    return (ns + 999999999) / 1000000000;
}

bool parse_count(const char *s, int &n)
{
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    // The first-character test refuses an empty string, a sign and the leading blanks strtol would
    // skip. A number too large for long comes back as LONG_MAX and fails the upper bound. n is
    // written only on success.
    if (*s < '0' || *s > '9' || *end != '\0' || v < 1 || v > MAX_TRAINS)
        return false;
    n = int(v);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0); // the progress marks as they come
    int n = DEFAULT_TRAINS;
    if (argc > 2 || (argc == 2 && !parse_count(argv[1], n))) {
        std::fputs(VERIF_USAGE, stderr);
        return 2;
    }
    // Always the simulated pins: nothing may reach a transmitter.
    setenv("OMBRIX_GPIO", "sim", 1);
    setenv("OMBRIX_GPIO_CLOCK", "real", 1);
    unsetenv("OMBRIX_GPIO_TRACE");
    if (gpio_setup() != 0 || gpio_mode_output(TRANSMITTER_PIN) != 0) {
        std::fprintf(stderr, VERIF_SETUP_FAILED, gpio_error().c_str());
        return 1;
    }
    std::printf(VERIF_START, n, int(seconds_for(n)));

    verif_figures f;
    std::vector<int64_t> errors;
    errors.reserve(size_t(n) * size_t(RTS_GOOD_FRAMES + RTS.max_extra_frames) *
                   size_t(RTS_FRAME_MAX_WRITES));
    std::srand(unsigned(std::time(nullptr)));
    for (int i = 0; i < n; ++i) {
        int32_t code = std::rand() & 0xFFFF, address = std::rand() & 0xFFFFFF;
        uint8_t frame[FRAME_SIZE];
        BuildFrame(frame, RTS_UP, code, address);
        rts_train t = SendTrain(frame, &errors);
        gpio_grant g = gpio_realtime_granted();
        f.realtime = i == 0 ? g.realtime : f.realtime && g.realtime;
        f.locked = i == 0 ? g.locked : f.locked && g.locked;
        ++f.commands;
        f.frames += t.frames;
        f.good_frames += t.good;
        f.extra += t.extra;
        f.short_trains += rts_train_short(t);
        f.lost_commands += t.good == 0;
        std::fputc(t.good == 0 ? 'x' : rts_train_short(t) ? '!' : t.extra > 0 ? '+' : '.', stdout);
        timespec pause{0, PAUSE_BETWEEN_TRAINS_NS};
        nanosleep(&pause, nullptr);
    }
    std::fputc('\n', stdout);
    segment_figures(errors, f);
    std::string ombrix = program_dir() + "ombrix";
    std::fputs(verif_report(f, privileges_here(ombrix), ombrix).c_str(), stdout);
    return verdict_of(f) == VERIF_FAILS ? 1 : 0;
}
