// The memory of what the radio heard, at the ring's 200 frames: the ring
// itself (fixed, whatever the radio brings), the stream's copy of the same
// frames, the event each becomes and GET /api/radio's body, with frames as long as the
// bounds let them be (every level, four shutters, a name at its bound).
// Then the cost of keeping a frame, beside that of writing one as JSON.
//   radio_bench [N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hub/radio/ring.h"
#include "rts/rts.h"

using namespace ombrix::rts;
using namespace ombrix::hub;

namespace {

radio_frame longest(int i)
{
    radio_frame f;
    f.id = 0xFFFFFF;
    f.counter = uint16_t(i);
    f.command = RTS_PROG;
    f.repeat = true;
    f.rssi = f.snr = f.noise = -1999;
    f.who.source = RADIO_REMOTE;
    std::string name(200, 'e'); // cut to RADIO_NAME_MAX
    for (int n = 0; n < 6; ++n)
        f.who.add(2000000000 + n, name);
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (n <= 0) {
        std::fprintf(stderr, "usage : radio_bench [N]\n");
        return 2;
    }
    auto *ring = new radio_ring;    // as the hub holds it: one member
    const int64_t step = 100000000; // 10 frames a second: within the rate
    for (size_t i = 0; i < RADIO_KEPT; ++i)
        ring->add(longest(int(i)), int64_t(i) * step);
    size_t event = radio_frame_json(longest(1), 0).size() + 30; // "event: radio\ndata: ...\n\n"
    std::string body = ring->json(int64_t(RADIO_KEPT) * step);
    std::printf("radio : trame %zu octets, anneau %zu octets pour %zu trames (fixe)\n",
                sizeof(radio_frame), sizeof(radio_ring), RADIO_KEPT);
    std::printf("radio : copie du flux de la page %zu octets (les mêmes trames), "
                "événement %zu octets par trame, GET /api/radio %zu octets\n",
                sizeof(radio_frame) * RADIO_KEPT, event, body.size());

    using clk = std::chrono::steady_clock;
    auto t0 = clk::now();
    for (int i = 0; i < n; ++i)
        ring->add(longest(i), int64_t(RADIO_KEPT + size_t(i)) * step);
    auto t1 = clk::now();
    size_t sink = 0;
    for (int i = 0; i < n; ++i)
        sink += radio_frame_json(longest(i), 0).size();
    auto t2 = clk::now();
    auto ns = [&](clk::duration d) {
        return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / n;
    };
    std::printf("radio : garder une trame %.0f ns, l'écrire en JSON %.0f ns (référence, même "
                "passe ; %zu)\n",
                ns(t1 - t0), ns(t2 - t1), sink % 10);
    delete ring;
    return 0;
}
