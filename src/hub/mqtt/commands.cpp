// The commands the MQTT link hears: a shutter's or a group's set and
// set_position, their payloads read through the hub's table of orders, and
// the journal line of a refused one.
#include <climits>
#include <string>

#include "hub/model/groups.h"
#include "hub/mqtt/link_state.h"
#include "hub/texts.h"
#include "hub/vocabulary.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::hub {

namespace {

constexpr size_t PAYLOAD_MAX = 32; // "CLOSE", "100": anything longer is not a command

bool parse_position(const std::string &p, int &out)
{
    size_t a = p.find_first_not_of(" \t\r\n"), b = p.find_last_not_of(" \t\r\n");
    if (a == std::string::npos)
        return false;
    std::string d = p.substr(a, b - a + 1);
    if (d.empty() || d.size() > 3 || d.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoi(d);
    return out <= 100;
}

} // namespace

int mqtt_number_level(const std::string &level)
{
    if (level.empty() || level.size() > 10 ||
        level.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    long long v = std::stoll(level);
    return v > INT_MAX ? -1 : int(v);
}

bool mqtt_parse_command(const std::string &leaf, const std::string &p, hub_order &order,
                        int &position, const char *&why, bool group)
{
    if (p.size() > PAYLOAD_MAX) {
        why = "trop long";
        return false;
    }
    position = 0;
    if (leaf == "set_position") {
        order = ORDER_POSITION;
        why = "position de 0 à 100 attendue";
        return parse_position(p, position);
    }
    why = group ? "OPEN, CLOSE ou STOP attendu" : "OPEN, CLOSE, STOP ou MY attendu";
    const order_row *o = order_of_payload(p);
    if (o == nullptr || (group && !o->group))
        return false;
    order = o->order;
    return true;
}

std::string mqtt_shown(const std::string &p)
{
    std::string out;
    for (char c : p.substr(0, PAYLOAD_MAX))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return p.size() > PAYLOAD_MAX ? out + "…" : out;
}

void mqtt_link::impl::on_command(const mosquitto_message *msg, const std::string &t)
{
    std::string rest = t.substr(names.base().size());
    size_t slash = rest.find('/');
    std::string leaf = slash == std::string::npos ? "" : rest.substr(slash + 1);
    int n = mqtt_number_level(rest.substr(0, slash));
    std::string shown = mqtt_shown(t);
    if (n < 0 || (leaf != "set" && leaf != "set_position"))
        return hub_log(HUB_LOG_BAD_TOPIC, shown.c_str(), "numéro de volet invalide");
    hub_order order;
    int position = 0;
    if (!read_command(msg, shown, leaf, false, order, position))
        return;
    if (hub_result r = port.submit(n, order, position); !r.ok())
        hub_log(HUB_LOG_REJECTED, shown.c_str(), r.why.c_str());
}

bool mqtt_link::impl::read_command(const mosquitto_message *msg, const std::string &shown,
                                   const std::string &leaf, bool group, hub_order &order,
                                   int &position)
{
    if (msg->retain) {
        hub_log(HUB_LOG_RETAINED, shown.c_str());
        return false;
    }
    if (msg->payloadlen < 0 || msg->payloadlen > 4096) {
        hub_log(HUB_LOG_BAD_PAYLOAD, shown.c_str(), "…", "trop long");
        return false;
    }
    std::string p(static_cast<const char *>(msg->payload), size_t(msg->payloadlen));
    const char *why = "";
    if (mqtt_parse_command(leaf, p, order, position, why, group))
        return true;
    hub_log(HUB_LOG_BAD_PAYLOAD, shown.c_str(), p.size() > 32 ? "…" : mqtt_shown(p).c_str(), why);
    return false;
}

void mqtt_link::impl::on_group_command(const mosquitto_message *msg, const std::string &t)
{
    std::string rest = t.substr((names.base() + "group/").size());
    size_t slash = rest.find('/');
    std::string id = rest.substr(0, slash);
    std::string leaf = slash == std::string::npos ? "" : rest.substr(slash + 1);
    std::string shown = mqtt_shown(t);
    const hub_group *g = nullptr;
    for (const hub_group &x : cfg.groups)
        if (x.id == id)
            g = &x;
    if (g == nullptr || (leaf != "set" && leaf != "set_position"))
        return hub_log(HUB_LOG_BAD_TOPIC, shown.c_str(), HUB_MQTT_BAD_GROUP);
    hub_order order;
    int position = 0;
    if (!read_command(msg, shown, leaf, true, order, position))
        return;
    for (const member_outcome &o : submit_group(port, *g, order, position))
        if (!o.skipped && !o.result.ok())
            hub_log(HUB_LOG_REJECTED, shown.c_str(), o.result.why.c_str());
}

} // namespace ombrix::hub
