// Home Assistant discovery (the board as a device, each shutter a device
// under it), the state payload, and the node announced last.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "gpio/gpio.h"
#include "hub/mqtt/link.h"
#include "hub/texts.h"
#include "records/kinds.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;

namespace ombrix::hub {

#ifndef OMBRIX_VERSION
#define OMBRIX_VERSION "0"
#endif

namespace {

constexpr const char *SUPPORT_URL = "https://github.com/ombrix/ombrix#readme";
constexpr const char *MANUFACTURER = "ombrix";

const char *model_of(int type)
{
    const shutter_kind *k = kind_of(type);
    return k != nullptr ? k->model : "?";
}

} // namespace

nlohmann::json mqtt_origin()
{
    return {{"name", "ombrix-hub"}, {"sw_version", OMBRIX_VERSION}, {"support_url", SUPPORT_URL}};
}

std::string mqtt_board_id(const mqtt_names &names) { return "ombrix_" + names.node; }

void mqtt_put_state_words(nlohmann::json &j, bool stopped)
{
    for (shutter_state s : {shutter_state::open, shutter_state::opening, shutter_state::closed,
                            shutter_state::closing, shutter_state::stopped})
        if (stopped || s != shutter_state::stopped)
            j[std::string("state_") + state_word(s)] = state_word(s);
}

namespace {

// The Pi's own model when the kernel tells it (device tree), else the program.
std::string device_model()
{
    std::string m = board_model();
    return m.empty() ? std::string("ombrix-hub") : m;
}

// The page's address for a person on the network: a wildcard listen
// address is reached by the board's host name.
std::string page_url(const hub_config &cfg)
{
    std::string hostport = cfg.http_listen;
    size_t colon = hostport.rfind(':');
    std::string host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
    if (host == "0.0.0.0" || host == "[::]" || host.empty()) {
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
            return "";
        hostport = std::string(name) + (colon == std::string::npos ? "" : hostport.substr(colon));
    }
    return "http://" + hostport + "/";
}

} // namespace

std::string mqtt_unique_id(const mqtt_names &names, const std::string &device_key)
{
    return "ombrix_" + names.node + "_" + device_key;
}

nlohmann::json mqtt_shutter_device(const mqtt_names &names, const hub_shutter &s,
                                   const std::string &uid)
{
    return {{"identifiers", {uid}},
            {"name", s.name},
            {"manufacturer", MANUFACTURER},
            {"model", model_of(s.type)},
            {"via_device", mqtt_board_id(names)}};
}

nlohmann::json mqtt_board_device(const hub_config &cfg, const mqtt_names &names)
{
    nlohmann::json device = {{"identifiers", {mqtt_board_id(names)}},
                             {"name", names.node},
                             {"manufacturer", MANUFACTURER},
                             {"model", device_model()},
                             {"sw_version", OMBRIX_VERSION}};
    if (cfg.http) {
        std::string url = page_url(cfg);
        if (!url.empty())
            device["configuration_url"] = url;
    }
    return device;
}

std::string mqtt_shutter_discovery(const hub_config &cfg, const mqtt_names &names,
                                   const hub_shutter &s, const std::string &uid)
{
    nlohmann::json j;
    j["name"] = nullptr; // the entity is the device itself
    j["unique_id"] = uid;
    j["device_class"] = "shutter";
    j["command_topic"] = names.topic(s.n, "set");
    j["payload_open"] = order_row_of(ORDER_UP).payload;
    j["payload_close"] = order_row_of(ORDER_DOWN).payload;
    if (shutter_takes(s, ORDER_STOP))
        j["payload_stop"] = order_row_of(ORDER_STOP).payload;
    else if (cfg.no_stop == "null")
        j["payload_stop"] = nullptr; // Home Assistant's only word for "no stop"
    else
        j["payload_stop"] = cfg.no_stop; // a reader that takes no null (openHAB)
    j["state_topic"] = names.topic(s.n, "state");
    mqtt_put_state_words(j, true);
    // Every shutter has its position, if only at the end stops: a reader
    // that takes numbers only (Domoticz) reads it instead of the state.
    j["position_topic"] = names.topic(s.n, "position");
    j["position_open"] = 100;
    j["position_closed"] = 0;
    if (s.positionable)
        j["set_position_topic"] = names.topic(s.n, "set_position");
    j["availability_topic"] = names.status();
    j["payload_available"] = "online";
    j["payload_not_available"] = "offline";
    j["optimistic"] = false;
    j["qos"] = 1;
    j["device"] = mqtt_shutter_device(names, s, uid);
    j["origin"] = mqtt_origin();
    return j.dump();
}

std::string mqtt_board_discovery(const hub_config &cfg, const mqtt_names &names)
{
    nlohmann::json j = {{"name", HUB_BOARD_ENTITY},
                        {"unique_id", mqtt_board_id(names) + "_hub"},
                        {"device_class", "connectivity"},
                        {"entity_category", "diagnostic"},
                        {"state_topic", names.status()},
                        {"payload_on", "online"},
                        {"payload_off", "offline"},
                        {"qos", 1},
                        {"device", mqtt_board_device(cfg, names)},
                        {"origin", mqtt_origin()}};
    return j.dump();
}

std::string mqtt_state_payload(const hub_shutter &s)
{
    if (s.state == shutter_state::stopped && !s.positionable)
        return state_word(shutter_state::open);
    return state_word(s.state);
}

// Two lines, the node then the prefix: both name the retained topics.
bool mqtt_read_announced(const std::string &state_file, mqtt_names &out)
{
    std::ifstream in(state_file + ".node");
    mqtt_names n;
    if (!std::getline(in, n.node) || !std::getline(in, n.prefix) || n.node.empty() ||
        n.prefix.empty() || n.node.size() > 256 || n.prefix.size() > 256)
        return false;
    // The same characters the configuration accepts: a hand-edited file
    // must not make the hub clear topics under a wildcard.
    for (const std::string *w : {&n.node, &n.prefix})
        if (w->find_first_of("+#\0", 0, 3) != std::string::npos)
            return false;
    out = n;
    return true;
}

void mqtt_write_announced(const std::string &state_file, const mqtt_names &names)
{
    std::string path = state_file + ".node";
    if (write_file_atomic(path, names.node + "\n" + names.prefix + "\n") != 0) {
        int e = errno;
        hub_log(HUB_LOG_STATE_WRITE, path.c_str(), hub_state_cause(path, e).c_str());
    }
}

} // namespace ombrix::hub
