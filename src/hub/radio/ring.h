// What the radio heard: the last frames the listener decoded, each with
// who sent it, kept in a fixed ring for the page, the API and MQTT. Every
// field is bounded, so the ring's memory does not depend on what the radio
// brings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/locks.h"

namespace ombrix::hub {

// clang-format off
inline constexpr size_t  RADIO_KEPT       = 200; // frames the ring holds
inline constexpr double  RADIO_RATE_PER_S = 20;  // frames kept per second ...
inline constexpr double  RADIO_BURST      = 60;  // ... after a burst of this many
inline constexpr size_t  RADIO_WHO_MAX    = 4;   // shutters named for one address
inline constexpr size_t  RADIO_NAME_MAX   = 48;  // bytes of the first one's name
inline constexpr int16_t RADIO_NO_LEVEL   = INT16_MIN; // rtl_433 gave no level
// clang-format on

enum radio_source : uint8_t {
    RADIO_UNKNOWN, // an address the house does not know
    RADIO_OWN,     // one of this board's emulated remotes (the hub's own frames)
    RADIO_REMOTE,  // an original remote listed in a shutter's remotes
};

// Who sent a frame: the shutters whose address or remotes list it is.
struct radio_who {
    radio_source source = RADIO_UNKNOWN;
    uint8_t count = 0; // shutters matched, at most RADIO_WHO_MAX kept
    bool more = false; // more than RADIO_WHO_MAX matched
    std::array<int32_t, RADIO_WHO_MAX> shutters{};
    std::array<char, RADIO_NAME_MAX + 1> name{}; // the first one's, cut on a character

    void add(int n, const std::string &nom);
};

struct radio_frame {
    uint64_t seq = 0; // 1, 2 ... since the start: the page's key
    int64_t at = 0;   // on the hub's clock, ns
    uint32_t id = 0;  // rtl_433's id (the address, its bytes reversed)
    uint16_t counter = 0;
    uint8_t command = 0; // RTS_UP, RTS_DOWN, RTS_STOP, RTS_PROG
    bool repeat = false; // rtl_433's retransmission: not the first frame of a press
    int16_t rssi = RADIO_NO_LEVEL, snr = RADIO_NO_LEVEL, noise = RADIO_NO_LEVEL; // 0.1 dB
    radio_who who;
};

// A frame as GET /api/radio and MQTT write it; now: the hub's clock.
std::string radio_frame_json(const radio_frame &f, int64_t now);

class radio_ring {
  public:
    // Any thread. False when over the rate (the frame is counted, not kept).
    bool add(radio_frame f, int64_t now);
    // Newest first.
    std::vector<radio_frame> frames() const;
    // Why nothing is heard: "" while the listener runs, else a French line.
    void set_status(const std::string &why);
    std::string status() const;
    // GET /api/radio's body.
    std::string json(int64_t now) const;
    // Called with each frame kept, from the listener's thread, in order;
    // never block.
    void watch(std::function<void(const radio_frame &)> listener);

  private:
    // Held while the listeners are told, so that they hear the frames in
    // order; taken before mu_, never inside it.
    ombrix::base::checked_mutex listeners_mu_;
    mutable ombrix::base::checked_mutex mu_ ACQUIRED_AFTER(listeners_mu_);
    std::array<radio_frame, RADIO_KEPT> ring_ GUARDED_BY(mu_){};
    size_t next_ GUARDED_BY(mu_) = 0, size_ GUARDED_BY(mu_) = 0;
    uint64_t seq_ GUARDED_BY(mu_) = 0, dropped_ GUARDED_BY(mu_) = 0;
    double tokens_ GUARDED_BY(mu_) = RADIO_BURST;
    int64_t last_ GUARDED_BY(mu_) = 0;
    bool started_ GUARDED_BY(mu_) = false, throttled_ GUARDED_BY(mu_) = false;
    std::string status_ GUARDED_BY(mu_);
    std::vector<std::function<void(const radio_frame &)>> listeners_ GUARDED_BY(listeners_mu_);
};

} // namespace ombrix::hub
