// MQTT side of the hub: Home Assistant discovery, availability, commands in,
// states and positions out. libmosquitto's own thread runs the connection
// and reconnects with a bounded back-off; nothing here ever ends the hub.
#include <mosquitto.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "hub/hub.h"
#include "hub/hub_texts.h"
#include "records/records.h"

namespace {

hub_port *port = nullptr; // the hub's, from the constructor

constexpr size_t PAYLOAD_MAX = 32; // "CLOSE", "100": anything longer is not a command
constexpr int KEEPALIVE_S = 30;
constexpr unsigned RECONNECT_MIN_S = 1, RECONNECT_MAX_S = 30;
constexpr auto OFFLINE_WAIT = std::chrono::seconds(2);

hub_config cfg;
mosquitto *client = nullptr;
std::string password;
std::mutex mu;
std::map<int, std::pair<std::string, std::string>> announced; // number -> unique_id, discovery
std::map<int, std::pair<std::string, int>> published;         // number -> state, position
std::condition_variable offline_cv;
int offline_mid = -1;
bool offline_sent = false;
// Publishing before the broker's CONNACK would put packets ahead of CONNECT;
// everything is published again on each connection anyway.
std::atomic<bool> connected{false};
std::thread network;
std::mutex stop_mu;
std::condition_variable stop_cv;
bool stop_network = false;

bool stopping_network()
{
    std::lock_guard g(stop_mu);
    return stop_network;
}

std::string base() { return "ombrix/" + cfg.node + "/"; }
std::string status_topic() { return base() + "status"; }
std::string topic(int n, const char *leaf) { return base() + std::to_string(n) + "/" + leaf; }
std::string discovery_topic(int n)
{
    return cfg.discovery_prefix + "/cover/" + cfg.node + "/volet" + std::to_string(n) + "/config";
}

void publish(const std::string &t, const std::string &payload, bool retain)
{
    mosquitto_publish(client, nullptr, t.c_str(), int(payload.size()), payload.data(), 1, retain);
}

const char *model_of(int type)
{
    switch (type) {
    case TYPE_SOMFY: return "Somfy RTS";
    case TYPE_SOMFY_STOP: return "Somfy RTS + stop";
    default: return "Bubendorff filaire";
    }
}

std::string unique_id(const hub_shutter &s)
{
    return "ombrix_" + cfg.node + "_" + port->device_key(s.n);
}

std::string discovery(const hub_shutter &s, const std::string &uid)
{
    nlohmann::json j;
    j["name"] = nullptr; // the entity is the device itself
    j["unique_id"] = uid;
    j["device_class"] = "shutter";
    j["command_topic"] = topic(s.n, "set");
    j["payload_open"] = "OPEN";
    j["payload_close"] = "CLOSE";
    if (s.type == TYPE_BUBENDORFF)
        j["payload_stop"] = nullptr; // its wiring has no stop
    else
        j["payload_stop"] = "STOP";
    j["state_topic"] = topic(s.n, "state");
    j["state_open"] = "open";
    j["state_opening"] = "opening";
    j["state_closed"] = "closed";
    j["state_closing"] = "closing";
    j["state_stopped"] = "stopped";
    if (s.positionable) {
        j["position_topic"] = topic(s.n, "position");
        j["set_position_topic"] = topic(s.n, "set_position");
        j["position_open"] = 100;
        j["position_closed"] = 0;
    }
    j["availability_topic"] = status_topic();
    j["payload_available"] = "online";
    j["payload_not_available"] = "offline";
    j["optimistic"] = false;
    j["qos"] = 1;
    j["device"] = {{"identifiers", {uid}},
                   {"name", s.name},
                   {"manufacturer", "ombrix"},
                   {"model", model_of(s.type)}};
    return j.dump();
}

void withdraw(int n)
{
    publish(discovery_topic(n), "", true);
    publish(topic(n, "state"), "", true);
    publish(topic(n, "position"), "", true);
}

void publish_shutter(const hub_shutter &s, bool force)
{
    if (!connected)
        return;
    std::lock_guard g(mu);
    if (s.position == -2) {
        announced.erase(s.n);
        published.erase(s.n);
        withdraw(s.n);
        return;
    }
    std::string uid = unique_id(s);
    std::string config = discovery(s, uid);
    auto it = announced.find(s.n);
    if (it != announced.end() && it->second.first != uid)
        publish(discovery_topic(s.n), "", true); // another device now: the old one goes
    if (force || it == announced.end() || it->second.second != config)
        publish(discovery_topic(s.n), config, true);
    announced[s.n] = {uid, config};
    auto &[state, position] = published.try_emplace(s.n, "", -1).first->second;
    if (!s.state.empty() && (force || s.state != state))
        publish(topic(s.n, "state"), s.state, true);
    if (s.position >= 0 && (force || s.position != position))
        publish(topic(s.n, "position"), std::to_string(s.position), true);
    state = s.state;
    position = s.position;
}

// A shutter number as a topic level: digits only, within int.
int number_level(const std::string &level)
{
    if (level.empty() || level.size() > 10 ||
        level.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    long long v = std::stoll(level);
    return v > INT_MAX ? -1 : int(v);
}

bool parse_position(const std::string &p, int &out)
{
    size_t a = p.find_first_not_of(" \t\r\n"), b = p.find_last_not_of(" \t\r\n");
    if (a == std::string::npos)
        return false;
    std::string d = p.substr(a, b - a + 1);
    if (d.empty() || d.size() > 3 || d.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoi(d);
    return true;
}

// Printable, bounded form of a network payload for the journal.
std::string shown(const std::string &p)
{
    std::string out;
    for (char c : p.substr(0, PAYLOAD_MAX))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return p.size() > PAYLOAD_MAX ? out + "…" : out;
}

void on_command(const mosquitto_message *msg, const std::string &t)
{
    std::string rest = t.substr(base().size());
    size_t slash = rest.find('/');
    std::string leaf = slash == std::string::npos ? "" : rest.substr(slash + 1);
    int n = number_level(rest.substr(0, slash));
    if (n < 0 || (leaf != "set" && leaf != "set_position"))
        return hub_log(HUB_LOG_BAD_TOPIC, shown(t).c_str(), "numéro de volet invalide");
    if (msg->retain)
        return hub_log(HUB_LOG_RETAINED, shown(t).c_str());
    if (msg->payloadlen < 0 || size_t(msg->payloadlen) > PAYLOAD_MAX)
        return hub_log(HUB_LOG_BAD_PAYLOAD, shown(t).c_str(), "…", "trop long");
    std::string p(static_cast<const char *>(msg->payload), size_t(msg->payloadlen));
    hub_order order;
    int position = 0;
    if (leaf == "set") {
        if (p == "OPEN")
            order = ORDER_UP;
        else if (p == "CLOSE")
            order = ORDER_DOWN;
        else if (p == "STOP")
            order = ORDER_STOP;
        else
            return hub_log(HUB_LOG_BAD_PAYLOAD, shown(t).c_str(), shown(p).c_str(),
                           "OPEN, CLOSE ou STOP attendu");
    } else {
        if (!parse_position(p, position) || position > 100)
            return hub_log(HUB_LOG_BAD_PAYLOAD, shown(t).c_str(), shown(p).c_str(),
                           "position de 0 à 100 attendue");
        order = ORDER_POSITION;
    }
    std::string err;
    if (port->submit(n, order, position, err) != 0)
        hub_log(HUB_LOG_REJECTED, shown(t).c_str(), err.c_str());
}

// A retained discovery of this node left on the broker for a shutter that
// is no longer in config/ (deleted while the hub was down) is withdrawn.
void on_discovery(const mosquitto_message *msg, const std::string &t)
{
    if (!msg->retain || msg->payloadlen == 0)
        return;
    std::string prefix = cfg.discovery_prefix + "/cover/" + cfg.node + "/volet";
    std::string rest = t.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != "/config")
        return;
    int n = number_level(rest.substr(0, slash));
    if (n < 0)
        return;
    for (const hub_shutter &s : port->snapshot())
        if (s.n == n)
            return;
    std::lock_guard g(mu);
    withdraw(n);
}

void on_message(mosquitto *, void *, const mosquitto_message *msg)
{
    if (msg->topic == nullptr)
        return;
    std::string t(msg->topic);
    if (t.rfind(base(), 0) == 0)
        on_command(msg, t);
    else if (t.rfind(cfg.discovery_prefix + "/cover/" + cfg.node + "/volet", 0) == 0)
        on_discovery(msg, t);
}

void on_connect(mosquitto *m, void *, int rc)
{
    if (rc != 0) {
        hub_log(HUB_LOG_MQTT_REFUSED, cfg.host.c_str(), cfg.port, mosquitto_connack_string(rc));
        return;
    }
    hub_log(HUB_LOG_MQTT_UP, cfg.host.c_str(), cfg.port);
    connected = true;
    mosquitto_subscribe(m, nullptr, (base() + "+/set").c_str(), 1);
    mosquitto_subscribe(m, nullptr, (base() + "+/set_position").c_str(), 1);
    mosquitto_subscribe(m, nullptr,
                        (cfg.discovery_prefix + "/cover/" + cfg.node + "/+/config").c_str(), 1);
    publish(status_topic(), "online", true);
    for (const hub_shutter &s : port->snapshot())
        publish_shutter(s, true);
}

void on_disconnect(mosquitto *, void *, int rc)
{
    connected = false;
    if (rc != 0)
        hub_log(HUB_LOG_MQTT_DOWN, cfg.host.c_str(), cfg.port, mosquitto_strerror(rc));
}

void on_publish(mosquitto *, void *, int mid)
{
    std::lock_guard g(mu);
    if (mid == offline_mid) {
        offline_sent = true;
        offline_cv.notify_all();
    }
}

// The connection, by this thread alone: libmosquitto's own loop gives up
// for good on some failures at start (a name that does not resolve yet at
// boot), and a hub must never stop trying.
void run_connection()
{
    unsigned backoff = RECONNECT_MIN_S;
    bool first = true;
    for (;;) {
        // Without waiting for the broker's answer: a stop of the hub is then
        // never held by a connection attempt to an unreachable host.
        int rc = first ? mosquitto_connect_async(client, cfg.host.c_str(), cfg.port, KEEPALIVE_S)
                       : mosquitto_reconnect_async(client);
        if (rc == MOSQ_ERR_SUCCESS) {
            first = false;
            backoff = RECONNECT_MIN_S;
            while (!stopping_network() &&
                   (rc = mosquitto_loop(client, 1000, 1)) == MOSQ_ERR_SUCCESS)
                ;
            connected = false;
        } else {
            hub_log(HUB_LOG_MQTT_DOWN, cfg.host.c_str(), cfg.port,
                    rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
        }
        std::unique_lock lk(stop_mu);
        if (stop_cv.wait_for(lk, std::chrono::seconds(backoff), [] { return stop_network; }))
            return;
        backoff = std::min(backoff * 2, RECONNECT_MAX_S);
    }
}

} // namespace

int mqtt_start(const hub_config &c, hub_port &the_port, std::string &err)
{
    port = &the_port;
    cfg = c;
    if (!cfg.password_file.empty() && read_secret_file(cfg.password_file, password, err) != 0)
        return 2;
    if (!cfg.cafile.empty() && access(cfg.cafile.c_str(), R_OK) != 0) {
        char buf[1200];
        std::snprintf(buf, sizeof buf, HUB_ERR_CAFILE, cfg.cafile.c_str());
        err = buf;
        return 2;
    }
    mosquitto_lib_init();
    std::string id = "ombrix-hub-" + cfg.node;
    client = mosquitto_new(id.c_str(), true, nullptr);
    if (client == nullptr) {
        char buf[256];
        std::snprintf(buf, sizeof buf, HUB_ERR_MQTT_INIT, std::strerror(errno));
        err = buf;
        return 1;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!cfg.username.empty() || !cfg.password_file.empty())
        mosquitto_username_pw_set(client, cfg.username.c_str(),
                                  cfg.password_file.empty() ? nullptr : password.c_str());
    if (!cfg.cafile.empty() &&
        mosquitto_tls_set(client, cfg.cafile.c_str(), nullptr, nullptr, nullptr, nullptr) != 0) {
        char buf[1200];
        std::snprintf(buf, sizeof buf, HUB_ERR_CAFILE, cfg.cafile.c_str());
        err = buf;
        return 2;
    }
    std::string st = status_topic();
    mosquitto_will_set(client, st.c_str(), 7, "offline", 1, true);
    mosquitto_threaded_set(client, true);
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    mosquitto_message_callback_set(client, on_message);
    mosquitto_publish_callback_set(client, on_publish);
    port->watch([](const hub_shutter &s) { publish_shutter(s, false); });
    network = std::thread(run_connection);
    return 0;
}

void mqtt_stop()
{
    if (client == nullptr)
        return;
    {
        std::unique_lock lk(mu);
        int mid = -1;
        if (mosquitto_publish(client, &mid, status_topic().c_str(), 7, "offline", 1, true) ==
            MOSQ_ERR_SUCCESS) {
            offline_mid = mid;
            offline_cv.wait_for(lk, OFFLINE_WAIT, [] { return offline_sent; });
        }
    }
    {
        std::lock_guard g(stop_mu);
        stop_network = true;
        stop_cv.notify_all();
    }
    mosquitto_disconnect(client);
    network.join();
    mosquitto_destroy(client);
    client = nullptr;
    mosquitto_lib_cleanup();
}

struct mqtt_link::impl {
    hub_config cfg;
    hub_port &port;
    bool started = false;
};
mqtt_link::mqtt_link(const hub_config &cfg, hub_port &port) : p_(new impl{cfg, port}) {}
mqtt_link::~mqtt_link() { stop(); }
int mqtt_link::start(std::string &err)
{
    p_->started = true;
    return mqtt_start(p_->cfg, p_->port, err);
}
void mqtt_link::stop()
{
    if (p_->started)
        mqtt_stop();
    p_->started = false;
}
