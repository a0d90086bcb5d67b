// Discovery of the entities beside the shutters' covers: the my key's
// button, the next movement's sensor, the groups' covers and the backup's
// problem sensor.
#include <nlohmann/json.hpp>

#include "hub/hub_texts.h"
#include "hub/mqtt_link.h"

namespace {

// Builds the JSON discovery texts that Home Assistant reads to create the entities around the
// shutters. Each public function fills one JSON object and returns it as text; nothing is sent or
// remembered here. The shared availability block ties the entities to the node's status topic. The
// button, the sensor and the backup join a device announced elsewhere, while a group announces its
// own. Topics come from the same names object the publisher uses, so a topic changed on one side
// only would leave its entity without a value.
nlohmann::json availability(const mqtt_names &names)
{
    return {{"availability_topic", names.status()},
            {"payload_available", "online"},
            {"payload_not_available", "offline"},
            {"qos", 1}};
}

// An entity of a device announced elsewhere: its identifier is enough.
nlohmann::json entity(const mqtt_names &names, const char *name, const std::string &uid,
                      const std::string &device)
{
    nlohmann::json j = availability(names);
    j["name"] = name;
    j["unique_id"] = uid;
    // The inner braces make a one-element array, so a device "x" gives {"identifiers": ["x"]}. It
    // must match the identifier in the device's own announcement, or Home Assistant shows a
    // separate device.
    j["device"] = {{"identifiers", {device}}};
    j["origin"] = mqtt_origin();
    return j;
}

} // namespace

std::string mqtt_my_button_discovery(const mqtt_names &names, const hub_shutter &s,
                                     const std::string &uid)
{
    // The suffix keeps this id apart from the device's; the last argument, without it, is the
    // device joined.
    nlohmann::json j = entity(names, HUB_MQTT_MY_ENTITY, uid + "_my", uid);
    j["command_topic"] = names.topic(s.n, "set");
    // The press arrives on the shutter's ordinary set topic and goes through on_command, which
    // parses it with group false; a group's set would refuse MY.
    j["payload_press"] = "MY";
    return j.dump();
}

std::string mqtt_next_sensor_discovery(const mqtt_names &names, const hub_shutter &s,
                                       const std::string &uid)
{
    nlohmann::json j = entity(names, HUB_MQTT_NEXT_ENTITY, uid + "_next", uid);
    j["device_class"] = "timestamp";
    j["state_topic"] = names.topic(s.n, "next");
    // One JSON message feeds both uses: its "at" field is the sensor's value, and the same topic
    // supplies the attributes.
    j["value_template"] = "{{ value_json.at }}";
    j["json_attributes_topic"] = names.topic(s.n, "next");
    return j.dump();
}

std::string mqtt_group_discovery(const mqtt_names &names, const hub_group &g, bool positionable)
{
    // The board's id keeps groups with the same id on two boards apart. The name is not part of
    // it, so a renamed group stays the same device.
    std::string uid = mqtt_board_id(names) + "_groupe_" + g.id;
    nlohmann::json j = availability(names);
    j["name"] = nullptr; // the entity is the group's device itself
    j["unique_id"] = uid;
    j["device_class"] = "shutter";
    j["command_topic"] = names.group(g.id, "set");
    j["payload_open"] = "OPEN";
    j["payload_close"] = "CLOSE";
    j["payload_stop"] = "STOP";
    j["state_topic"] = names.group(g.id, "state");
    j["state_open"] = "open";
    j["state_opening"] = "opening";
    j["state_closed"] = "closed";
    j["state_closing"] = "closing";
    if (positionable) {
        j["position_topic"] = names.group(g.id, "position");
        j["set_position_topic"] = names.group(g.id, "set_position");
        // The scale runs from 0 closed to 100 open; publish_groups holds back a negative position,
        // so -1 does not reach this topic.
        j["position_open"] = 100;
        j["position_closed"] = 0;
    }
    j["optimistic"] = false;
    j["device"] = {{"identifiers", {uid}},
                   {"name", g.name},
                   {"manufacturer", "ombrix"},
                   {"model", HUB_MQTT_GROUP_MODEL},
                   {"via_device", mqtt_board_id(names)}};
    j["origin"] = mqtt_origin();
    return j.dump();
}

std::string mqtt_backup_discovery(const mqtt_names &names)
{
    std::string board = mqtt_board_id(names);
    nlohmann::json j = entity(names, HUB_MQTT_BACKUP_ENTITY, board + "_backup", board);
    j["device_class"] = "problem";
    j["entity_category"] = "diagnostic";
    j["state_topic"] = names.backup();
    // The topic says ok or the French cause; the sensor is on for trouble.
    j["value_template"] = "{{ 'OFF' if value == 'ok' else 'ON' }}";
    // These are compared with what the template yields, not with the raw topic: "ok" becomes OFF,
    // another text becomes ON.
    j["payload_on"] = "ON";
    j["payload_off"] = "OFF";
    return j.dump();
}
