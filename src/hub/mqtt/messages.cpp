// What the MQTT link says and hears: discovery and states out (again on
// each connection and at Home Assistant's birth message), what comes in
// handed to its reader (commands to mqtt/commands.cpp), and the retained
// topics of the node announced before withdrawn.
#include <cstring>
#include <string>
#include <vector>

#include "hub/model/groups.h"
#include "hub/mqtt/link_state.h"
#include "hub/texts.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::hub {

// --- What goes out -------------------------------------------------------

void mqtt_link::impl::publish(const std::string &t, const std::string &payload, bool retain)
{
    {
        checked_lock g(out_mu);
        auto [it, added] = out_pending.try_emplace(t);
        if (added)
            out_order.push_back(t);
        outgoing &o = it->second;
        o.withdraw_first = !payload.empty() && (o.withdraw_first || (!added && o.payload.empty()));
        o.payload = payload;
        o.retain = retain;
    }
    poke();
}

// The connection thread's: as many as the library may hold, in the order
// their topics were first queued.
void mqtt_link::impl::hand_over()
{
    if (!connected)
        return;
    checked_lock g(out_mu);
    while (out_handed.size() < HANDED_MAX && !out_order.empty()) {
        auto it = out_pending.find(out_order.front());
        out_order.pop_front();
        std::string t = it->first;
        outgoing o = std::move(it->second);
        out_pending.erase(it);
        int mid = 0;
        if (o.withdraw_first &&
            mosquitto_publish(m, &mid, t.c_str(), 0, nullptr, 1, o.retain) == MOSQ_ERR_SUCCESS)
            out_handed.insert(mid);
        if (mosquitto_publish(m, &mid, t.c_str(), int(o.payload.size()), o.payload.data(), 1,
                              o.retain) == MOSQ_ERR_SUCCESS)
            out_handed.insert(mid);
    }
    const std::string radio = names.radio();
    while (out_handed.size() < HANDED_MAX && !radio_out.empty()) {
        int mid = 0;
        const std::string &p = radio_out.front();
        if (mosquitto_publish(m, &mid, radio.c_str(), int(p.size()), p.data(), 1, false) ==
            MOSQ_ERR_SUCCESS)
            out_handed.insert(mid);
        radio_out.pop_front();
    }
}

void mqtt_link::impl::publish_radio(const radio_frame &f)
{
    if (!connected)
        return; // an event: not worth telling late
    {
        checked_lock g(out_mu);
        if (radio_out.size() >= RADIO_OUT_MAX)
            return;
        radio_out.push_back(radio_frame_json(f, f.at));
    }
    poke();
}

void mqtt_link::impl::publish_shutter(const hub_shutter &s, bool force)
{
    if (!connected)
        return; // before the broker's CONNACK it would go ahead of CONNECT
    checked_lock g(mu);
    if (s.position == -2) {
        announced.erase(s.n);
        published.erase(s.n);
        for (const std::string &t :
             {names.discovery(s.n), names.topic(s.n, "state"), names.topic(s.n, "position")})
            publish(t, "", true);
        withdraw_extras(s.n);
        shown.erase(s.n);
        publish_groups_of(s.n);
        return;
    }
    shown[s.n] = s;
    std::string uid = mqtt_unique_id(names, port.device_key(s.n));
    std::string config = mqtt_shutter_discovery(cfg, names, s, uid);
    auto it = announced.find(s.n);
    if (it != announced.end() && it->second.first != uid)
        publish(names.discovery(s.n), "", true); // another device now: the old one goes
    if (force || it == announced.end() || it->second.second != config)
        publish(names.discovery(s.n), config, true);
    announced[s.n] = {uid, config};
    auto &[state, position] = published.try_emplace(s.n, shutter_state::unknown, -1).first->second;
    int told = told_position(s);
    // Nothing new is the core asking for the state again (a stop at rest).
    bool again = force || (s.state == state && told == position);
    // What the hub does not know is withdrawn: a retained value of a run
    // before, or of a moment ago, must not outlive it.
    if (again || s.state != state)
        publish(names.topic(s.n, "state"), mqtt_state_payload(s), true);
    if (again || told != position)
        publish(names.topic(s.n, "position"), told >= 0 ? std::to_string(told) : "", true);
    state = s.state;
    position = told;
    publish_extras(s, uid, force);
    publish_groups_of(s.n);
}

void mqtt_link::impl::publish_groups_of(int n)
{
    auto it = groups_of.find(n);
    if (it != groups_of.end())
        for (size_t i : it->second)
            publish_group(cfg.groups[i], false);
}

void mqtt_link::impl::publish_all()
{
    publish(names.status(), "online", true);
    publish(names.board_discovery(), mqtt_board_discovery(cfg, names), true);
    std::vector<hub_shutter> all = port.snapshot();
    {
        // Every member known before any group is told.
        checked_lock g(mu);
        for (const hub_shutter &s : all)
            shown[s.n] = s;
    }
    for (const hub_shutter &s : all)
        publish_shutter(s, true);
    checked_lock g(mu);
    publish_groups(true);
    publish_backup();
}

void mqtt_link::impl::on_connect(int rc)
{
    if (rc != 0) {
        connack = rc;
        return;
    }
    {
        checked_lock g(out_mu);
        out_handed.clear(); // the library sends again what it held, on its own
    }
    birth_pending = false; // all is republished now
    connected = true;
    up_since = clock.now();
    hub_log_always(HUB_LOG_MQTT_UP, cfg.host.c_str(), cfg.port);
    cause = logged = mqtt_cause::none;
    logged_detail.clear();
    for (const std::string &f :
         {names.base() + "+/set", names.base() + "+/set_position", names.base() + "group/+/set",
          names.base() + "group/+/set_position",
          names.prefix + "/cover/" + names.node + "/+/config", names.birth()})
        mosquitto_subscribe(m, nullptr, f.c_str(), 1);
    if (withdraw_old) {
        std::vector<std::string> f = {old.discovery_filter()};
        if (old.node != names.node)
            f.push_back(old.base() + "#");
        std::vector<char *> c;
        for (auto &s : f)
            c.push_back(s.data());
        checked_lock g(mu);
        mosquitto_subscribe_multiple(m, &old_sub_mid, int(c.size()), c.data(), 1, 0, nullptr);
    }
    publish_all();
}

// --- What comes in -------------------------------------------------------

// A retained discovery of this node left on the broker for a shutter that
// is no longer in config/ (deleted while the hub was down) is withdrawn.
void mqtt_link::impl::on_discovery(const mosquitto_message *msg, const std::string &t)
{
    if (!msg->retain || msg->payloadlen == 0)
        return;
    std::string prefix = names.prefix + "/cover/" + names.node + "/volet";
    std::string rest = t.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != "/config")
        return;
    int n = mqtt_number_level(rest.substr(0, slash));
    if (n < 0)
        return;
    for (const hub_shutter &s : port.snapshot())
        if (s.n == n)
            return;
    checked_lock g(mu);
    for (const std::string &x :
         {names.discovery(n), names.topic(n, "state"), names.topic(n, "position")})
        publish(x, "", true);
}

// What the broker keeps of the node announced before: every retained
// topic is cleared, so Home Assistant loses the ghost devices.
bool mqtt_link::impl::withdraw_if_old(const mosquitto_message *msg, const std::string &t)
{
    if (!withdraw_old)
        return false;
    bool under_base = old.node != names.node && t.rfind(old.base(), 0) == 0;
    bool discovery = false;
    if (t.rfind(old.prefix + "/", 0) == 0) {
        std::string rest = t.substr(old.prefix.size() + 1);
        size_t a = rest.find('/');
        discovery =
            a != std::string::npos && rest.compare(a + 1, old.node.size() + 1, old.node + "/") == 0;
        discovery = discovery && (old.node != names.node || old.prefix != names.prefix);
    }
    if (!under_base && !discovery)
        return false;
    if (msg->retain && msg->payloadlen > 0) {
        checked_lock g(mu);
        publish(t, "", true);
    }
    return true;
}

void mqtt_link::impl::on_message(const mosquitto_message *msg)
{
    if (msg->topic == nullptr)
        return;
    std::string t(msg->topic);
    if (msg->payloadlen < 0 || uint32_t(msg->payloadlen) > PACKET_MAX) {
        // Only from a broker that ignores the bound it was told: read by now.
        hub_log(HUB_LOG_MQTT_OVERSIZED, mqtt_shown(t).c_str(), msg->payloadlen, PACKET_MAX / 1024);
        return;
    }
    if (withdraw_if_old(msg, t))
        return;
    birth_if_due();
    if (t == names.birth()) {
        // Home Assistant started again: it forgot what it was told.
        if (!msg->retain && msg->payloadlen == 6 && std::memcmp(msg->payload, "online", 6) == 0)
            on_birth();
    } else if (t.rfind(names.base() + "group/", 0) == 0) {
        on_group_command(msg, t);
    } else if (t.rfind(names.base(), 0) == 0) {
        on_command(msg, t);
    } else if (t.rfind(names.prefix + "/cover/" + names.node + "/volet", 0) == 0) {
        on_discovery(msg, t);
    }
}

void mqtt_link::impl::on_birth()
{
    int64_t now = clock.now();
    if (birth_until != NO_TIME && now < birth_until) {
        birth_pending = true;
        return;
    }
    birth_until = now + BIRTH_WINDOW_NS;
    publish_all();
}

void mqtt_link::impl::birth_if_due()
{
    int64_t now = clock.now();
    if (!birth_pending || now < birth_until || !connected)
        return;
    birth_pending = false;
    birth_until = now + BIRTH_WINDOW_NS;
    publish_all();
}

void mqtt_link::impl::on_published(int mid)
{
    {
        checked_lock g(out_mu);
        out_handed.erase(mid);
    }
    checked_lock g(mu);
    if (mid == offline_mid) {
        offline_sent = true;
        offline_cv.notify_all();
    }
}

void mqtt_link::impl::on_subscribed(int mid)
{
    checked_lock g(mu);
    if (withdraw_old && mid == old_sub_mid) {
        // Its retained topics follow this answer on the same connection.
        mqtt_write_announced(cfg.state_file, names);
        hub_log(HUB_LOG_MQTT_NODE_GONE, old.node.c_str());
    }
}

} // namespace ombrix::hub
