// The hub's TOML file. Every key is checked: a typing error in a key is a
// configuration error, not a silent default.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <toml++/toml.h>

#include "base/base.h"
#include "hub/config/files.h"
#include "hub/hub.h"
#include "hub/model/groups.h"
#include "hub/texts.h"
#include "plan/plan.h"
#include "records/records.h"
#include "rts/rts.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::plan;

namespace ombrix::hub {

namespace {

// The numeric keys, with what they accept.
struct numeric_key {
    const char *name;
    bool integer;
    double lo, hi;
};
constexpr numeric_key PORT_KEY{"port", true, 1, 65535};
constexpr numeric_key TRAVEL_KEYS[] = {{"travel_up_s", false, 0.1, 600},
                                       {"travel_down_s", false, 0.1, 600}};
constexpr numeric_key MY_POSITION_KEY{"my_position", true, 0, 100};
constexpr numeric_key REPEAT_KEY{"repeat", true, 0, RTS.max_asked_frames};
constexpr numeric_key LAT_KEY{"lat", false, -90, 90}, LON_KEY{"lon", false, -180, 180};
constexpr size_t GROUP_NAME_MAX = 64;

// 0.1 as a French reader writes it.
std::string french_number(double x)
{
    std::string s = strf("%g", x);
    for (char &c : s)
        if (c == '.')
            c = ',';
    return s;
}

struct checker {
    const std::string &file;
    std::string &err;

    bool unknown_keys(const toml::table &t, const std::set<std::string> &known,
                      const std::string &where)
    {
        for (const auto &[k, v] : t) {
            (void)v;
            if (known.count(std::string(k.str())) == 0) {
                err =
                    strf(HUB_ERR_UNKNOWN_KEY, file.c_str(), (where + std::string(k.str())).c_str());
                return false;
            }
        }
        return true;
    }

    bool text(const toml::table &t, const char *key, const std::string &where, std::string &out)
    {
        const toml::node *n = t.get(key);
        if (n == nullptr)
            return true;
        if (!n->is_string()) {
            err = strf(HUB_ERR_KEY_TYPE, file.c_str(), (where + key).c_str(),
                       "un texte entre guillemets");
            return false;
        }
        out = n->as_string()->get();
        return true;
    }

    // A numeric key of its kind and within its range, into out: the type is
    // judged here; false with in_range false when only the range fails, for
    // the caller's own message. Nothing is cast, nor kept, before it is
    // known to fit.
    bool number(const toml::table &t, const numeric_key &k, const std::string &where, double &out,
                bool &in_range)
    {
        in_range = true;
        const toml::node *n = t.get(k.name);
        if (n == nullptr)
            return true;
        double x = 0;
        if (n->is_integer()) {
            x = double(n->as_integer()->get());
        } else if (n->is_floating_point() && !k.integer) {
            x = n->as_floating_point()->get();
        } else {
            err = strf(HUB_ERR_KEY_TYPE, file.c_str(), (where + k.name).c_str(),
                       k.integer ? "un nombre entier" : "un nombre");
            return false;
        }
        in_range = std::isfinite(x) && x >= k.lo && x <= k.hi;
        if (in_range)
            out = x;
        return in_range;
    }
};

bool valid_node(const std::string &s)
{
    if (s.empty() || s.size() > 64)
        return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    return true;
}

// A topic level of Home Assistant's discovery prefix: no wildcard, no
// empty level.
bool valid_prefix(const std::string &s)
{
    if (s.empty() || s.size() > 128 || s.front() == '/' || s.back() == '/')
        return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '+' || s[i] == '#' || s[i] == '\0' || (s[i] == '/' && s[i + 1] == '/'))
            return false;
    return true;
}

bool parse_remote(const toml::node &n, std::string &out)
{
    unsigned long long v = 0;
    if (n.is_integer()) {
        if (n.as_integer()->get() < 0 || n.as_integer()->get() > 0xFFFFFFFF)
            return false;
        v = static_cast<unsigned long long>(n.as_integer()->get());
    } else if (n.is_string()) {
        const std::string &s = n.as_string()->get();
        bool hex = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0;
        std::string digits = hex ? s.substr(2) : s;
        if (digits.empty() || digits.size() > (hex ? 8u : 10u))
            return false;
        for (char c : digits)
            if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                      : std::isdigit(static_cast<unsigned char>(c))))
                return false;
        v = std::stoull(digits, nullptr, hex ? 16 : 10);
        if (v > 0xFFFFFFFF)
            return false;
    } else {
        return false;
    }
    out = std::to_string(v);
    return true;
}

std::string host_node()
{
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return "";
    std::string h(buf);
    return h.substr(0, h.find('.'));
}

// The text of path parsed, after its size and nesting were bounded.
hub_result parse_conf(const std::string &path, toml::table &root)
{
    std::string text;
    if (hub_result r = read_conf_text(path, text); !r.ok())
        return r;
    if (int line = conf_too_deep_line(text, HUB_CONF_MAX_NESTING); line != 0) {
        return {2, strf(HUB_ERR_CONF_DEEP, path.c_str(), line, HUB_CONF_MAX_NESTING)};
    }
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        return {2, strf(HUB_ERR_CONF_SYNTAX, path.c_str(), int(e.source().begin.line),
                        int(e.source().begin.column), std::string(e.description()).c_str())};
    }
    return {};
}

bool load_mqtt(checker &c, const toml::table &mqtt, hub_config &out)
{
    const char *path = c.file.c_str();
    if (!c.unknown_keys(mqtt,
                        {"host", "port", "node", "username", "password_file", "cafile",
                         "discovery_prefix", "no_stop"},
                        "mqtt.") ||
        !c.text(mqtt, "no_stop", "mqtt.", out.no_stop) ||
        !c.text(mqtt, "host", "mqtt.", out.host) || !c.text(mqtt, "node", "mqtt.", out.node) ||
        !c.text(mqtt, "username", "mqtt.", out.username) ||
        !c.text(mqtt, "password_file", "mqtt.", out.password_file) ||
        !c.text(mqtt, "cafile", "mqtt.", out.cafile) ||
        !c.text(mqtt, "discovery_prefix", "mqtt.", out.discovery_prefix))
        return false;
    double port = out.port;
    bool in_range = true;
    if (!c.number(mqtt, PORT_KEY, "mqtt.", port, in_range)) {
        if (!in_range) // an integer, or number() would have said so
            c.err =
                strf(HUB_ERR_PORT, path, (long long)mqtt.get(PORT_KEY.name)->as_integer()->get());
        return false;
    }
    out.port = int(port);
    if (mqtt.get("node") == nullptr) {
        out.node = host_node();
        if (!valid_node(out.node)) {
            c.err = strf(HUB_ERR_NO_NODE, path, out.node.c_str());
            return false;
        }
    } else if (!valid_node(out.node)) {
        c.err = strf(HUB_ERR_NODE, path, out.node.c_str());
        return false;
    }
    if (!valid_prefix(out.discovery_prefix)) {
        c.err = strf(HUB_ERR_PREFIX_BAD, path, out.discovery_prefix.c_str());
        return false;
    }
    if (out.no_stop != "null" && out.no_stop != "STOP") {
        c.err = strf(HUB_ERR_NO_STOP, path, out.no_stop.c_str());
        return false;
    }
    return true;
}

bool load_shutter(checker &c, int n, const std::string &key, const toml::table &t,
                  hub_shutter_conf &sc)
{
    std::string where = "shutter." + key + ".";
    if (!c.unknown_keys(t, {"travel_up_s", "travel_down_s", "remotes", "my_position", "repeat"},
                        where))
        return false;
    double my = -1, repeat = 0;
    bool in_range = true;
    if (!c.number(t, MY_POSITION_KEY, where, my, in_range)) {
        if (!in_range)
            c.err = strf(HUB_ERR_MY_POSITION, c.file.c_str(), n);
        return false;
    }
    sc.my_position = int(my);
    if (!c.number(t, REPEAT_KEY, where, repeat, in_range)) {
        if (!in_range)
            c.err = strf(HUB_ERR_REPEAT, c.file.c_str(), n, int(REPEAT_KEY.hi));
        return false;
    }
    sc.repeat = int(repeat);
    for (const numeric_key &tk : TRAVEL_KEYS) {
        double &x = &tk == &TRAVEL_KEYS[0] ? sc.travel_up_s : sc.travel_down_s;
        if (!c.number(t, tk, where, x, in_range)) {
            if (!in_range)
                c.err = strf(HUB_ERR_TRAVEL, c.file.c_str(), n, tk.name,
                             french_number(tk.lo).c_str(), french_number(tk.hi).c_str());
            return false;
        }
    }
    const toml::node *r = t.get("remotes");
    if (r == nullptr)
        return true;
    const toml::array *a = r->as_array();
    if (a == nullptr) {
        c.err =
            strf(HUB_ERR_KEY_TYPE, c.file.c_str(), (where + "remotes").c_str(), "une liste [...]");
        return false;
    }
    for (const toml::node &e : *a) {
        std::string id;
        if (!parse_remote(e, id)) {
            std::string shown = e.is_string() ? e.as_string()->get() : "?";
            c.err = strf(HUB_ERR_REMOTE, c.file.c_str(), n, shown.c_str());
            return false;
        }
        sc.remotes.push_back(id);
    }
    return true;
}

bool load_shutters(checker &c, const toml::table &shutters, hub_config &out)
{
    std::map<int, std::string> key_of; // [shutter.1] and [shutter.01] are one shutter
    for (const auto &[k, v] : shutters) {
        std::string key(k.str());
        bool digits = !key.empty() && key.size() <= 9 &&
                      key.find_first_not_of("0123456789") == std::string::npos;
        const toml::table *t = v.as_table();
        if (!digits || t == nullptr) {
            c.err = strf(HUB_ERR_SHUTTER_NUM, c.file.c_str(), key.c_str());
            return false;
        }
        int n = std::stoi(key);
        if (auto [it, fresh] = key_of.emplace(n, key); !fresh) {
            c.err = strf(HUB_ERR_SHUTTER_TWICE, c.file.c_str(), it->second.c_str(), key.c_str(), n);
            return false;
        }
        hub_shutter_conf sc;
        if (!load_shutter(c, n, key, *t, sc))
            return false;
        out.shutters[n] = sc;
    }
    return true;
}

// [auto] lat and lon, else OMBRIX_LAT and OMBRIX_LON as ombrix-auto reads
// them.
bool load_place(checker &c, const toml::table *place, hub_config &out)
{
    if (place == nullptr) {
        const char *lat = std::getenv(PLAN_ENV_LAT), *lon = std::getenv(PLAN_ENV_LON);
        if (lat == nullptr && lon == nullptr)
            return true;
        if (lat == nullptr || lon == nullptr || !parse_degrees(lat, 90, out.lat) ||
            !parse_degrees(lon, 180, out.lon)) {
            c.err = strf(HUB_ERR_PLACE_ENV, PLAN_ENV_LAT, lat != nullptr ? lat : "", PLAN_ENV_LON,
                         lon != nullptr ? lon : "");
            return false;
        }
        out.has_place = true;
        return true;
    }
    bool in_range = true;
    if (!c.unknown_keys(*place, {"lat", "lon"}, "auto.") ||
        !c.number(*place, LAT_KEY, "auto.", out.lat, in_range) ||
        !c.number(*place, LON_KEY, "auto.", out.lon, in_range)) {
        if (!in_range)
            c.err = strf(HUB_ERR_PLACE_RANGE, c.file.c_str());
        return false;
    }
    if (place->get("lat") == nullptr || place->get("lon") == nullptr) {
        c.err = strf(HUB_ERR_PLACE_HALF, c.file.c_str());
        return false;
    }
    out.has_place = true;
    return true;
}

bool load_backup(checker &c, const toml::table &backup, hub_config &out)
{
    if (!c.unknown_keys(backup, {"dir"}, "backup.") ||
        !c.text(backup, "dir", "backup.", out.backup_dir))
        return false;
    if (out.backup_dir.empty() || out.backup_dir.front() != '/') {
        c.err = strf(HUB_ERR_BACKUP_DIR, c.file.c_str(), out.backup_dir.c_str());
        return false;
    }
    if (out.backup_dir.back() != '/')
        out.backup_dir += '/';
    return true;
}

// [group.G]: name (default G) and shutters, a list of shutter numbers; the
// numbers are checked against config/ when the hub starts.
bool load_group(checker &c, const std::string &id, const toml::table &t, hub_group &g)
{
    std::string where = "group." + id + ".";
    g.id = g.name = id;
    if (!c.unknown_keys(t, {"name", "shutters"}, where) || !c.text(t, "name", where, g.name))
        return false;
    const toml::array *a = t.get("shutters") != nullptr ? t.get("shutters")->as_array() : nullptr;
    if (a == nullptr || a->empty() || g.name.empty() || g.name.size() > GROUP_NAME_MAX) {
        c.err = strf(HUB_ERR_GROUP, c.file.c_str(), id.c_str());
        return false;
    }
    for (const toml::node &e : *a) {
        const toml::value<int64_t> *v = e.as_integer();
        if (v == nullptr || v->get() < 0 || v->get() > INT32_MAX ||
            std::find(g.shutters.begin(), g.shutters.end(), int(v->get())) != g.shutters.end()) {
            c.err = strf(HUB_ERR_GROUP, c.file.c_str(), id.c_str());
            return false;
        }
        g.shutters.push_back(int(v->get()));
    }
    return true;
}

bool load_groups(checker &c, const toml::table &groups, hub_config &out)
{
    for (const auto &[k, v] : groups) {
        std::string id(k.str());
        const toml::table *t = v.as_table();
        if (!group_id_valid(id) || t == nullptr) {
            c.err = strf(HUB_ERR_GROUP_ID, c.file.c_str(), id.c_str());
            return false;
        }
        hub_group g;
        if (!load_group(c, id, *t, g))
            return false;
        out.groups.push_back(g);
    }
    return true;
}

// The secrets are judged with the file that names them: a hub that would
// refuse them later must not announce itself started first.
hub_result check_secrets(const hub_config &cfg)
{
    std::string secret;
    hub_result r;
    if (!cfg.password_file.empty())
        r = read_secret_file(cfg.password_file, secret);
    if (r.ok() && !cfg.token_file.empty())
        r = read_token_file(cfg.token_file, secret);
    std::fill(secret.begin(), secret.end(), '\0');
    return r;
}

void default_paths(hub_config &out)
{
    if (out.config_dir.empty()) {
        std::string dir = program_dir();
        out.config_dir = (dir.empty() ? std::string("./") : dir) + "config/";
    }
    if (out.state_file.empty()) {
        // Beside config/, not in it: the shutters' directory holds shutters only.
        std::string d = out.config_dir.substr(0, out.config_dir.size() - 1);
        size_t slash = d.rfind('/');
        out.state_file = (slash == std::string::npos ? std::string("") : d.substr(0, slash + 1)) +
                         "ombrix-hub.state";
    }
}

} // namespace

hub_result load_hub_config(const std::string &path, hub_config &out)
{
    out = hub_config{};
    toml::table root;
    if (hub_result r = parse_conf(path, root); !r.ok())
        return r;
    std::string err;
    checker c{path, err};
    if (!c.unknown_keys(
            root,
            {"config", "state_file", "mqtt", "http", "radio", "shutter", "group", "auto", "backup"},
            "") ||
        !c.text(root, "config", "", out.config_dir) ||
        !c.text(root, "state_file", "", out.state_file))
        return {2, err};
    if (!out.config_dir.empty() && out.config_dir.back() != '/')
        out.config_dir += '/';

    auto table_of = [&](const char *key, const toml::table *&t) {
        const toml::node *n = root.get(key);
        t = n != nullptr ? n->as_table() : nullptr;
        if (n != nullptr && t == nullptr) {
            err = strf(HUB_ERR_KEY_TYPE, path.c_str(), key, "une table [...]");
            return false;
        }
        return true;
    };
    const toml::table *mqtt, *http, *radio, *shutters, *groups, *place, *backup;
    if (!table_of("mqtt", mqtt) || !table_of("http", http) || !table_of("radio", radio) ||
        !table_of("shutter", shutters) || !table_of("group", groups) || !table_of("auto", place) ||
        !table_of("backup", backup))
        return {2, err};
    if (!load_place(c, place, out) || (backup != nullptr && !load_backup(c, *backup, out)) ||
        (groups != nullptr && !load_groups(c, *groups, out)))
        return {2, err};
    out.mqtt = mqtt != nullptr;
    out.http = http != nullptr;
    if (mqtt != nullptr && !load_mqtt(c, *mqtt, out))
        return {2, err};
    if (http != nullptr && (!c.unknown_keys(*http, {"listen", "token_file"}, "http.") ||
                            !c.text(*http, "listen", "http.", out.http_listen) ||
                            !c.text(*http, "token_file", "http.", out.token_file)))
        return {2, err};
    if (!out.mqtt && !out.http) {
        err = strf(HUB_ERR_NOTHING, path.c_str());
        return {2, err};
    }
    if (radio != nullptr && (!c.unknown_keys(*radio, {"listen"}, "radio.") ||
                             !c.text(*radio, "listen", "radio.", out.radio_listen)))
        return {2, err};
    if (shutters != nullptr && !load_shutters(c, *shutters, out))
        return {2, err};
    if (hub_result r = check_secrets(out); !r.ok())
        return r;
    default_paths(out);
    if (out.backup_dir == out.config_dir) {
        err = strf(HUB_ERR_BACKUP_SAME, path.c_str(), out.backup_dir.c_str());
        return {2, err};
    }
    return check_hub_paths(path, out);
}

} // namespace ombrix::hub
