// The MQTT link's two rooms: the connection (mqtt/connection.cpp) and what it says
// (mqtt/discovery.cpp: topics, discovery payloads, the node last announced;
// mqtt/commands.cpp: the commands heard; mqtt/causes.cpp: why a connection
// failed).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "hub/hub.h"

namespace ombrix::hub {

// The topics of one node under one discovery prefix.
struct mqtt_names {
    std::string node, prefix;

    std::string base() const { return "ombrix/" + node + "/"; }
    std::string status() const { return base() + "status"; }
    std::string topic(int n, const char *leaf) const
    {
        return base() + std::to_string(n) + "/" + leaf;
    }
    std::string discovery(int n) const
    {
        return prefix + "/cover/" + node + "/volet" + std::to_string(n) + "/config";
    }
    // The board's own entity, which carries the device the shutters hang from.
    std::string board_discovery() const
    {
        return prefix + "/binary_sensor/" + node + "/hub/config";
    }
    // Every retained discovery of this node, whatever the component.
    std::string discovery_filter() const { return prefix + "/+/" + node + "/+/config"; }
    std::string birth() const { return prefix + "/status"; }
    // The entities beside each shutter's cover, and the groups'.
    std::string entity(const char *component, int n, const char *what) const
    {
        return prefix + "/" + component + "/" + node + "/volet" + std::to_string(n) + "_" + what +
               "/config";
    }
    std::string group(const std::string &g, const char *leaf) const
    {
        return base() + "group/" + g + "/" + leaf;
    }
    std::string group_discovery(const std::string &g) const
    {
        return prefix + "/cover/" + node + "/groupe_" + g + "/config";
    }
    std::string backup() const { return base() + "backup"; }
    // Each frame the radio hears, as an event (not retained).
    std::string radio() const { return base() + "radio"; }
    // The backup's trouble as ON / OFF, and its cause as an attribute.
    std::string backup_problem() const { return base() + "backup/problem"; }
    std::string backup_attributes() const { return base() + "backup/attributes"; }
    std::string backup_discovery() const
    {
        return prefix + "/binary_sensor/" + node + "/sauvegarde/config";
    }
};

std::string mqtt_unique_id(const mqtt_names &names, const std::string &device_key);
std::string mqtt_shutter_discovery(const hub_config &cfg, const mqtt_names &names,
                                   const hub_shutter &s, const std::string &uid);
std::string mqtt_board_discovery(const hub_config &cfg, const mqtt_names &names);
// The device blocks, whole in every entity: a reader may meet any entity
// of a device first and names the device from it.
nlohmann::json mqtt_shutter_device(const mqtt_names &names, const hub_shutter &s,
                                   const std::string &uid);
nlohmann::json mqtt_board_device(const hub_config &cfg, const mqtt_names &names);
// The my key's button of a radio shutter, its next movement's timestamp
// sensor, a group's cover and the backup's problem sensor.
std::string mqtt_my_button_discovery(const mqtt_names &names, const hub_shutter &s,
                                     const std::string &uid);
std::string mqtt_next_sensor_discovery(const mqtt_names &names, const hub_shutter &s,
                                       const std::string &uid);
std::string mqtt_group_discovery(const mqtt_names &names, const hub_group &g, bool positionable);
std::string mqtt_backup_discovery(const hub_config &cfg, const mqtt_names &names);
// What state_topic carries: Home Assistant reads "stopped" by the state it
// had before (closed after closing), which a replay of retained topics does
// not have; without a position, a stopped shutter not known closed is open.
std::string mqtt_state_payload(const hub_shutter &s);

// The parts every discovery shares: the origin block and the board's id.
nlohmann::json mqtt_origin();
// A cover's state words, "stopped" only for a shutter (a group has none).
void mqtt_put_state_words(nlohmann::json &j, bool stopped);
std::string mqtt_board_id(const mqtt_names &names);

// A shutter number as a topic level: digits only, within int; -1 otherwise.
int mqtt_number_level(const std::string &level);
// A command's payload for leaf "set" or "set_position": true with the order,
// or false with the French reason. A group's set takes no MY.
bool mqtt_parse_command(const std::string &leaf, const std::string &payload, hub_order &order,
                        int &position, const char *&why, bool group = false);
// Printable, bounded form of a network payload for the journal.
std::string mqtt_shown(const std::string &payload);

// The node and prefix announced last, kept in <state_file>.node; false when
// none was (first start, or an unreadable file).
bool mqtt_read_announced(const std::string &state_file, mqtt_names &out);
void mqtt_write_announced(const std::string &state_file, const mqtt_names &names);

// Why a connection attempt failed, for a journal line naming the fix.
enum class mqtt_cause {
    none,
    refused,
    no_name,
    unreachable,
    timeout,
    tls_ca,
    tls,
    auth,
    broker,
    lost
};
// The journal line for a cause; detail is the library's or the system's
// words for the generic ones.
std::string mqtt_cause_line(const hub_config &cfg, mqtt_cause cause, const std::string &detail);

} // namespace ombrix::hub
