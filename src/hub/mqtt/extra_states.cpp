// What the MQTT link says beside each shutter's cover (the my key's button,
// the next movement), the groups' states, and the backup's state. Called
// with the link's mu held, like publish_shutter.
#include "hub/backup/backup.h"
#include "hub/model/groups.h"
#include "hub/mqtt/link_state.h"
#include "hub/texts.h"
#include "records/kinds.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::hub {

void mqtt_link::impl::publish_extras(const hub_shutter &s, const std::string &uid, bool force)
{
    const shutter_kind *k = kind_of(s.type);
    if (force && k != nullptr && k->drive == DRIVE_RADIO && k->can_stop)
        publish(names.entity("button", s.n, "my"), mqtt_my_button_discovery(names, s, uid), true);
    std::string next = port.next_movement(s.n).json;
    auto it = next_published.find(s.n);
    if (!force && (it == next_published.end() ? next.empty() : it->second == next))
        return;
    if (next.empty()) { // none any more: the sensor goes with its value
        if (it != next_published.end() || force) {
            publish(names.topic(s.n, "next"), "", true);
            publish(names.entity("sensor", s.n, "next"), "", true);
        }
        next_published.erase(s.n);
        return;
    }
    if (force || it == next_published.end())
        publish(names.entity("sensor", s.n, "next"), mqtt_next_sensor_discovery(names, s, uid),
                true);
    publish(names.topic(s.n, "next"), next, true);
    next_published[s.n] = next;
}

void mqtt_link::impl::withdraw_extras(int n)
{
    for (const std::string &t : {names.entity("button", n, "my"), names.entity("sensor", n, "next"),
                                 names.topic(n, "next")})
        publish(t, "", true);
    next_published.erase(n);
}

void mqtt_link::impl::publish_groups(bool force)
{
    if (cfg.groups.empty() || !connected)
        return;
    for (const hub_group &g : cfg.groups)
        publish_group(g, force);
}

void mqtt_link::impl::publish_group(const hub_group &g, bool force)
{
    if (force) {
        bool positionable = false;
        for (int n : g.shutters) {
            auto s = shown.find(n);
            positionable = positionable || (s != shown.end() && s->second.positionable);
        }
        publish(names.group_discovery(g.id), mqtt_group_discovery(names, g, positionable), true);
    }
    group_view v = view_of(g, shown);
    auto &[state, position] =
        group_published.try_emplace(g.id, shutter_state::unknown, -1).first->second;
    // What is no longer known is withdrawn, so that no retained value
    // outlives it (a first start keeps none).
    if (force || v.state != state)
        publish(names.group(g.id, "state"), state_word(v.state), true);
    if (force || v.position != position)
        publish(names.group(g.id, "position"),
                v.position >= 0 ? std::to_string(v.position) : std::string(), true);
    state = v.state;
    position = v.position;
}

void mqtt_link::impl::publish_backup()
{
    if (cfg.backup_dir.empty() || !connected)
        return;
    publish(names.backup_discovery(), mqtt_backup_discovery(cfg, names), true);
    if (!backup_status.empty())
        publish_backup_status();
}

void mqtt_link::impl::publish_backup_status()
{
    publish(names.backup(), backup_status, true);
    publish(names.backup_problem(), backup_status == BACKUP_STATUS_OK ? "OFF" : "ON", true);
    publish(names.backup_attributes(),
            nlohmann::json({{"etat", backup_status}})
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            true);
}

} // namespace ombrix::hub
