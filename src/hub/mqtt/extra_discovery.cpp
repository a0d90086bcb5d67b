// Discovery of the entities beside the shutters' covers: the my key's
// button, the next movement's sensor, the groups' covers and the backup's
// problem sensor.
#include <nlohmann/json.hpp>

#include "hub/mqtt/link.h"
#include "hub/texts.h"

namespace ombrix::hub {

namespace {

nlohmann::json availability(const mqtt_names &names)
{
    return {{"availability_topic", names.status()},
            {"payload_available", "online"},
            {"payload_not_available", "offline"},
            {"qos", 1}};
}

nlohmann::json entity(const mqtt_names &names, const char *name, const std::string &uid,
                      nlohmann::json device)
{
    nlohmann::json j = availability(names);
    j["name"] = name;
    j["unique_id"] = uid;
    j["device"] = std::move(device);
    j["origin"] = mqtt_origin();
    return j;
}

} // namespace

std::string mqtt_my_button_discovery(const mqtt_names &names, const hub_shutter &s,
                                     const std::string &uid)
{
    nlohmann::json j =
        entity(names, HUB_MQTT_MY_ENTITY, uid + "_my", mqtt_shutter_device(names, s, uid));
    j["command_topic"] = names.topic(s.n, "set");
    j["payload_press"] = order_row_of(ORDER_MY).payload;
    return j.dump();
}

std::string mqtt_next_sensor_discovery(const mqtt_names &names, const hub_shutter &s,
                                       const std::string &uid)
{
    nlohmann::json j =
        entity(names, HUB_MQTT_NEXT_ENTITY, uid + "_next", mqtt_shutter_device(names, s, uid));
    j["device_class"] = "timestamp";
    j["state_topic"] = names.topic(s.n, "next");
    j["value_template"] = "{{ value_json.at }}";
    j["json_attributes_topic"] = names.topic(s.n, "next");
    return j.dump();
}

std::string mqtt_group_discovery(const mqtt_names &names, const hub_group &g, bool positionable)
{
    std::string uid = mqtt_board_id(names) + "_groupe_" + g.id;
    nlohmann::json j = availability(names);
    j["name"] = nullptr; // the entity is the group's device itself
    j["unique_id"] = uid;
    j["device_class"] = "shutter";
    j["command_topic"] = names.group(g.id, "set");
    j["payload_open"] = order_row_of(ORDER_UP).payload;
    j["payload_close"] = order_row_of(ORDER_DOWN).payload;
    j["payload_stop"] = order_row_of(ORDER_STOP).payload;
    j["state_topic"] = names.group(g.id, "state");
    mqtt_put_state_words(j, false);
    j["position_topic"] = names.group(g.id, "position");
    j["position_open"] = 100;
    j["position_closed"] = 0;
    if (positionable)
        j["set_position_topic"] = names.group(g.id, "set_position");
    j["optimistic"] = false;
    j["device"] = {{"identifiers", {uid}},
                   {"name", g.name},
                   {"manufacturer", "ombrix"},
                   {"model", HUB_MQTT_GROUP_MODEL},
                   {"via_device", mqtt_board_id(names)}};
    j["origin"] = mqtt_origin();
    return j.dump();
}

std::string mqtt_backup_discovery(const hub_config &cfg, const mqtt_names &names)
{
    nlohmann::json j = entity(names, HUB_MQTT_BACKUP_ENTITY, mqtt_board_id(names) + "_backup",
                              mqtt_board_device(cfg, names));
    j["device_class"] = "problem";
    j["entity_category"] = "diagnostic";
    // ON / OFF read as they are, without a template (Domoticz applies one
    // to JSON only); the French cause beside them.
    j["state_topic"] = names.backup_problem();
    j["payload_on"] = "ON";
    j["payload_off"] = "OFF";
    j["json_attributes_topic"] = names.backup_attributes();
    return j.dump();
}

} // namespace ombrix::hub
