// The ring of frames heard, and how the API, the page and MQTT write them.
#include "hub/radio/ring.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "hub/hub.h"
#include "hub/texts.h"
#include "hub/vocabulary.h"

using namespace ombrix::base;

namespace ombrix::hub {

namespace {

using ojson = nlohmann::ordered_json;

// The remote's key a frame carries, by the order that sends it as it is
// (its stop key is the my order's); any other code is a pairing's.
const char *command_word(int command)
{
    for (int i = 0; i < HUB_ORDER_COUNT; ++i)
        if (HUB_ORDERS[i].command == command)
            return HUB_ORDERS[i].word;
    return order_row_of(ORDER_PROG).word;
}

// rtl_433's id back into the address ombrix writes in a shutter's settings.
uint32_t address_of(uint32_t id) { return (id & 0xFF) << 16 | (id & 0xFF00) | (id >> 16 & 0xFF); }

std::string who_text(const radio_who &w)
{
    if (w.source == RADIO_UNKNOWN || w.count == 0)
        return HUB_RADIO_WHO_UNKNOWN;
    char buf[RADIO_NAME_MAX + 96];
    std::snprintf(buf, sizeof buf, w.source == RADIO_OWN ? HUB_RADIO_WHO_OWN : HUB_RADIO_WHO_REMOTE,
                  w.shutters[0], w.name.data());
    std::string out = buf;
    if (w.count > 1 || w.more) {
        std::snprintf(buf, sizeof buf, w.more ? HUB_RADIO_WHO_MANY : HUB_RADIO_WHO_MORE,
                      w.count - (w.more ? 0 : 1));
        out += buf;
    }
    return out;
}

ojson frame_object(const radio_frame &f, int64_t now)
{
    static const char *const SOURCES[] = {"inconnu", "volet", "telecommande"};
    char address[16];
    std::snprintf(address, sizeof address, "0x%06X", unsigned(address_of(f.id)));
    ojson j = {{"n", f.seq},
               {"instant_ms", f.at / 1000000},
               {"age_ms", std::max<int64_t>(0, now - f.at) / 1000000},
               {"id", f.id},
               {"adresse", address},
               {"commande", command_word(f.command)},
               {"code", f.counter},
               {"repetition", f.repeat}};
    auto level = [&](const char *key, int16_t v) {
        if (v != RADIO_NO_LEVEL)
            j[key] = v / 10.0;
    };
    level("niveau_db", f.rssi);
    level("snr_db", f.snr);
    level("bruit_db", f.noise);
    j["source"] = SOURCES[std::min<int>(f.who.source, 2)];
    ojson shutters = ojson::array();
    for (size_t i = 0; i < f.who.count; ++i)
        shutters.push_back(f.who.shutters[i]);
    j["volets"] = shutters;
    j["qui"] = who_text(f.who);
    return j;
}

std::string text_of(const ojson &j)
{
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

} // namespace

void radio_who::add(int n, const std::string &nom)
{
    if (count == RADIO_WHO_MAX) {
        more = true;
        return;
    }
    if (count == 0) {
        // Cut before a UTF-8 continuation byte, never inside a character.
        size_t len = std::min(nom.size(), RADIO_NAME_MAX);
        if (len < nom.size())
            while (len > 0 && (static_cast<unsigned char>(nom[len]) & 0xC0) == 0x80)
                --len;
        std::copy_n(nom.data(), len, name.data());
        name[len] = '\0';
    }
    shutters[count++] = n;
}

std::string radio_frame_json(const radio_frame &f, int64_t now)
{
    return text_of(frame_object(f, now));
}

bool radio_ring::add(radio_frame f, int64_t now)
{
    checked_lock lg(listeners_mu_);
    {
        checked_lock g(mu_);
        // A token bucket on the hub's clock: the radio is anyone's to fill.
        if (started_ && now > last_)
            tokens_ = std::min(RADIO_BURST, tokens_ + double(now - last_) / 1e9 * RADIO_RATE_PER_S);
        if (!started_ || now > last_)
            last_ = now;
        started_ = true;
        if (tokens_ < 1) {
            ++dropped_;
            if (!throttled_) // once a burst
                hub_log(HUB_LOG_RADIO_FAST, int(RADIO_RATE_PER_S),
                        static_cast<unsigned long long>(dropped_));
            throttled_ = true;
            return false;
        }
        throttled_ = false;
        tokens_ -= 1;
        f.seq = ++seq_;
        f.at = now;
        ring_[next_] = f;
        next_ = (next_ + 1) % RADIO_KEPT;
        size_ = std::min(size_ + 1, RADIO_KEPT);
    }
    for (auto &l : listeners_)
        l(f);
    return true;
}

std::vector<radio_frame> radio_ring::frames() const
{
    checked_lock g(mu_);
    std::vector<radio_frame> out;
    out.reserve(size_);
    for (size_t i = 0; i < size_; ++i)
        out.push_back(ring_[(next_ + RADIO_KEPT - 1 - i) % RADIO_KEPT]);
    return out;
}

void radio_ring::set_status(const std::string &why)
{
    checked_lock g(mu_);
    status_ = why;
}

std::string radio_ring::status() const
{
    checked_lock g(mu_);
    return status_;
}

std::string radio_ring::json(int64_t now) const
{
    ojson list = ojson::array();
    checked_lock g(mu_);
    for (size_t i = 0; i < size_; ++i)
        list.push_back(frame_object(ring_[(next_ + RADIO_KEPT - 1 - i) % RADIO_KEPT], now));
    ojson j = {{"ecoute", status_.empty()}};
    if (!status_.empty())
        j["raison"] = status_;
    j["capacite"] = RADIO_KEPT;
    j["ignorees"] = dropped_;
    j["trames"] = std::move(list);
    return text_of(j) + "\n";
}

void radio_ring::watch(std::function<void(const radio_frame &)> listener)
{
    checked_lock lg(listeners_mu_);
    listeners_.push_back(std::move(listener));
}

} // namespace ombrix::hub
