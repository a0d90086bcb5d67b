// The hub's TOML file and its secret files. Every key is checked: a typing
// error in a key is a configuration error, not a silent default.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include <toml++/toml.h>

#include "hub/hub.h"
#include "hub/hub_texts.h"
#include "plan/plan.h"
#include "records/records.h"

namespace {

constexpr double MAX_TRAVEL_S = 600;
constexpr size_t MAX_SECRET = 4096;

std::string printf_text(const char *fmt, auto... args)
{
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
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
                err = printf_text(HUB_ERR_UNKNOWN_KEY, file.c_str(),
                                  (where + std::string(k.str())).c_str());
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
            err = printf_text(HUB_ERR_KEY_TYPE, file.c_str(), (where + key).c_str(),
                              "un texte entre guillemets");
            return false;
        }
        out = n->as_string()->get();
        return true;
    }

    bool number(const toml::table &t, const char *key, const std::string &where, double &out)
    {
        const toml::node *n = t.get(key);
        if (n == nullptr)
            return true;
        if (n->is_integer())
            out = double(n->as_integer()->get());
        else if (n->is_floating_point())
            out = n->as_floating_point()->get();
        else {
            err = printf_text(HUB_ERR_KEY_TYPE, file.c_str(), (where + key).c_str(), "un nombre");
            return false;
        }
        return true;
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

// [auto] lat and lon, else OMBRIX_LAT and OMBRIX_LON as ombrix-auto reads
// them; [backup] dir.
bool load_place_and_backup(const toml::table &root, checker &c, hub_config &out)
{
    const std::string &path = c.file;
    std::string &err = c.err;
    auto table_of = [&](const char *key, const toml::table *&t) {
        const toml::node *n = root.get(key);
        t = n != nullptr ? n->as_table() : nullptr;
        if (n != nullptr && t == nullptr)
            err = printf_text(HUB_ERR_KEY_TYPE, path.c_str(), key, "une table [...]");
        return n == nullptr || t != nullptr;
    };
    const toml::table *place, *backup;
    if (!table_of("auto", place) || !table_of("backup", backup))
        return false;
    if (place != nullptr) {
        if (!c.unknown_keys(*place, {"lat", "lon"}, "auto.") ||
            !c.number(*place, "lat", "auto.", out.lat) ||
            !c.number(*place, "lon", "auto.", out.lon))
            return false;
        if (place->get("lat") == nullptr || place->get("lon") == nullptr) {
            err = printf_text(HUB_ERR_PLACE_HALF, path.c_str());
            return false;
        }
        if (!(out.lat >= -90 && out.lat <= 90) || !(out.lon >= -180 && out.lon <= 180)) {
            err = printf_text(HUB_ERR_PLACE_RANGE, path.c_str());
            return false;
        }
        out.has_place = true;
    } else {
        const char *lat = std::getenv(PLAN_ENV_LAT), *lon = std::getenv(PLAN_ENV_LON);
        if (lat != nullptr || lon != nullptr) {
            if (lat == nullptr || lon == nullptr || !parse_degrees(lat, 90, out.lat) ||
                !parse_degrees(lon, 180, out.lon)) {
                err = printf_text(HUB_ERR_PLACE_ENV, PLAN_ENV_LAT, lat != nullptr ? lat : "",
                                  PLAN_ENV_LON, lon != nullptr ? lon : "");
                return false;
            }
            out.has_place = true;
        }
    }
    if (backup != nullptr) {
        if (!c.unknown_keys(*backup, {"dir"}, "backup.") ||
            !c.text(*backup, "dir", "backup.", out.backup_dir))
            return false;
        if (out.backup_dir.empty() || out.backup_dir.front() != '/') {
            err = printf_text(HUB_ERR_BACKUP_DIR, path.c_str(), out.backup_dir.c_str());
            return false;
        }
        if (out.backup_dir.back() != '/')
            out.backup_dir += '/';
    }
    return true;
}

} // namespace

int load_hub_config(const std::string &path, hub_config &out, std::string &err)
{
    out = hub_config{};
    toml::table root;
    {
        std::ifstream in(path);
        if (!in) {
            err = printf_text(HUB_ERR_CONF_READ, path.c_str(), std::strerror(errno));
            return 2;
        }
    }
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        err = printf_text(HUB_ERR_CONF_SYNTAX, path.c_str(), int(e.source().begin.line),
                          std::string(e.description()).c_str());
        return 2;
    }
    checker c{path, err};
    if (!c.unknown_keys(
            root, {"config", "state_file", "mqtt", "http", "radio", "shutter", "auto", "backup"},
            "") ||
        !load_place_and_backup(root, c, out))
        return 2;
    if (!c.text(root, "config", "", out.config_dir) ||
        !c.text(root, "state_file", "", out.state_file))
        return 2;
    if (!out.config_dir.empty() && out.config_dir.back() != '/')
        out.config_dir += '/';

    auto table_of = [&](const char *key, const toml::table *&t) {
        const toml::node *n = root.get(key);
        t = n != nullptr ? n->as_table() : nullptr;
        if (n != nullptr && t == nullptr) {
            err = printf_text(HUB_ERR_KEY_TYPE, path.c_str(), key, "une table [...]");
            return false;
        }
        return true;
    };
    const toml::table *mqtt, *http, *radio, *shutters;
    if (!table_of("mqtt", mqtt) || !table_of("http", http) || !table_of("radio", radio) ||
        !table_of("shutter", shutters))
        return 2;

    if (mqtt != nullptr) {
        out.mqtt = true;
        if (!c.unknown_keys(
                *mqtt,
                {"host", "port", "node", "username", "password_file", "cafile", "discovery_prefix"},
                "mqtt."))
            return 2;
        double port = out.port;
        if (!c.text(*mqtt, "host", "mqtt.", out.host) || !c.number(*mqtt, "port", "mqtt.", port) ||
            !c.text(*mqtt, "node", "mqtt.", out.node) ||
            !c.text(*mqtt, "username", "mqtt.", out.username) ||
            !c.text(*mqtt, "password_file", "mqtt.", out.password_file) ||
            !c.text(*mqtt, "cafile", "mqtt.", out.cafile) ||
            !c.text(*mqtt, "discovery_prefix", "mqtt.", out.discovery_prefix))
            return 2;
        if (!(port >= 1 && port <= 65535) || port != double(int(port))) {
            err = printf_text(HUB_ERR_PORT, path.c_str(), (long long)(port > 1e9 ? 0 : port));
            return 2;
        }
        out.port = int(port);
        if (mqtt->get("node") == nullptr) {
            out.node = host_node();
            if (!valid_node(out.node)) {
                err = printf_text(HUB_ERR_NO_NODE, path.c_str(), out.node.c_str());
                return 2;
            }
        } else if (!valid_node(out.node)) {
            err = printf_text(HUB_ERR_NODE, path.c_str(), out.node.c_str());
            return 2;
        }
        if (!valid_prefix(out.discovery_prefix)) {
            err = printf_text(HUB_ERR_PREFIX_BAD, path.c_str(), out.discovery_prefix.c_str());
            return 2;
        }
    }
    if (http != nullptr) {
        out.http = true;
        if (!c.unknown_keys(*http, {"listen", "token_file"}, "http.") ||
            !c.text(*http, "listen", "http.", out.http_listen) ||
            !c.text(*http, "token_file", "http.", out.token_file))
            return 2;
    }
    if (!out.mqtt && !out.http) {
        err = printf_text(HUB_ERR_NOTHING, path.c_str());
        return 2;
    }
    if (radio != nullptr) {
        if (!c.unknown_keys(*radio, {"listen"}, "radio.") ||
            !c.text(*radio, "listen", "radio.", out.radio_listen))
            return 2;
    }
    if (shutters != nullptr) {
        for (const auto &[k, v] : *shutters) {
            std::string key(k.str());
            bool digits = !key.empty() && key.size() <= 9 &&
                          key.find_first_not_of("0123456789") == std::string::npos;
            const toml::table *t = v.as_table();
            if (!digits || t == nullptr) {
                err = printf_text(HUB_ERR_SHUTTER_NUM, path.c_str(), key.c_str());
                return 2;
            }
            int n = std::stoi(key);
            std::string where = "shutter." + key + ".";
            hub_shutter_conf sc;
            if (!c.unknown_keys(*t, {"travel_up_s", "travel_down_s", "remotes"}, where) ||
                !c.number(*t, "travel_up_s", where, sc.travel_up_s) ||
                !c.number(*t, "travel_down_s", where, sc.travel_down_s))
                return 2;
            for (const char *tk : {"travel_up_s", "travel_down_s"}) {
                double x = std::strcmp(tk, "travel_up_s") == 0 ? sc.travel_up_s : sc.travel_down_s;
                if (t->get(tk) != nullptr && !(x >= 0.1 && x <= MAX_TRAVEL_S)) {
                    err = printf_text(HUB_ERR_TRAVEL, path.c_str(), n, tk);
                    return 2;
                }
            }
            if (const toml::node *r = t->get("remotes")) {
                const toml::array *a = r->as_array();
                if (a == nullptr) {
                    err = printf_text(HUB_ERR_KEY_TYPE, path.c_str(), (where + "remotes").c_str(),
                                      "une liste [...]");
                    return 2;
                }
                for (const toml::node &e : *a) {
                    std::string id;
                    if (!parse_remote(e, id)) {
                        std::string shown = e.is_string() ? e.as_string()->get() : "?";
                        err = printf_text(HUB_ERR_REMOTE, path.c_str(), n, shown.c_str());
                        return 2;
                    }
                    sc.remotes.push_back(id);
                }
            }
            out.shutters[n] = sc;
        }
    }
    if (out.config_dir.empty()) {
        std::string dir = program_dir();
        out.config_dir = (dir.empty() ? std::string("./") : dir) + "config/";
    }
    if (out.backup_dir == out.config_dir) {
        err = printf_text(HUB_ERR_BACKUP_SAME, path.c_str(), out.backup_dir.c_str());
        return 2;
    }
    if (out.state_file.empty()) {
        // Beside config/, not in it: the shutters' directory holds shutters only.
        std::string d = out.config_dir.substr(0, out.config_dir.size() - 1);
        size_t slash = d.rfind('/');
        out.state_file = (slash == std::string::npos ? std::string("") : d.substr(0, slash + 1)) +
                         "ombrix-hub.state";
    }
    return 0;
}

int read_secret_file(const std::string &path, std::string &out, std::string &err)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        err = printf_text(HUB_ERR_SECRET_READ, path.c_str(), std::strerror(errno));
        return 2;
    }
    if (!S_ISREG(st.st_mode)) {
        err = printf_text(HUB_ERR_SECRET_KIND, path.c_str());
        return 2;
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        err = printf_text(HUB_ERR_SECRET_OPEN, path.c_str(), path.c_str());
        return 2;
    }
    if (st.st_size > off_t(MAX_SECRET)) {
        err = printf_text(HUB_ERR_SECRET_BIG, path.c_str());
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = printf_text(HUB_ERR_SECRET_READ, path.c_str(), std::strerror(errno));
        return 2;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    out = line;
    return 0;
}
