// Presses of the house's original remotes, heard by the radio listener:
// each one moves the shutters whose remotes list has it.
#include <algorithm>

#include "hub/core/rooms.h"
#include "hub/texts.h"
#include "rts/rts.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;

namespace ombrix::hub {

namespace {

constexpr size_t REMOTES_KEPT = 256;

// rtl_433 prints a remote's address with its three bytes reversed.
uint32_t rtl_id_of(int32_t address)
{
    uint32_t a = uint32_t(address) & 0xFFFFFFu;
    return (a & 0xFF) << 16 | (a & 0xFF00) | (a >> 16 & 0xFF);
}

} // namespace

radio_who press_matcher::press(uint32_t id, int counter, int command)
{
    checked_lock g(st_.mutex());
    int64_t now = st_.clock().now();
    radio_who who;
    // The board's own emulated remotes: those frames come from the hub or
    // another ombrix, known already.
    for (auto &[n, r] : st_.recs())
        if (r.radio && rtl_id_of(r.s.adresse) == id) {
            who.source = RADIO_OWN;
            who.add(n, r.s.nom);
        }
    std::string mine = std::to_string(id);
    auto listed = [&](const shutter_rec &r) {
        return std::find(r.conf.remotes.begin(), r.conf.remotes.end(), mine) !=
               r.conf.remotes.end();
    };
    if (who.source == RADIO_OWN)
        return who;
    for (auto &[n, r] : st_.recs())
        if (listed(r)) {
            who.source = RADIO_REMOTE;
            who.add(n, r.s.nom);
        }
    auto last = last_.find(id);
    if (last != last_.end() && last->second == counter)
        return who; // a repeat of the same press
    if (last_.size() > REMOTES_KEPT)
        last_.clear();
    last_[id] = counter;
    if (command == RTS_PROG)
        return who;
    for (auto &[n, r] : st_.recs()) {
        if (!listed(r))
            continue;
        hub_log(HUB_LOG_REMOTE, n, word_of(command), id);
        st_.apply_seen(r, command, now);
    }
    return who;
}

} // namespace ombrix::hub
