// The hub's TOML file and its secret files. Every key is checked: a typing
// error in a key is a configuration error, not a silent default.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include <toml++/toml.h>

#include "hub/hub.h"
#include "hub/hub_texts.h"
#include "records/records.h"

namespace {

// Bounds a hostile file could otherwise push past: toml++ recurses once per
// level of nesting (a 50,000-level dotted key ends its stack), and a real
// hub.toml is a few kilobytes.
constexpr size_t MAX_CONF_BYTES = 64 * 1024;
constexpr int MAX_NESTING = 16;
constexpr size_t MAX_SECRET = 4096;
constexpr size_t MIN_TOKEN_CHARS = 16;

// The numeric keys, with what they accept.
struct numeric_key {
    const char *name;
    // When true, a floating-point literal is refused even if it is whole: port = 1883.0 gives a
    // type error, not 1883.
    bool integer;
    // Both bounds are inclusive and are held as doubles for integer keys too, so that one
    // comparison in number() serves every key.
    double lo, hi;
};
constexpr numeric_key PORT_KEY{"port", true, 1, 65535};
constexpr numeric_key TRAVEL_KEYS[] = {{"travel_up_s", false, 0.1, 600},
                                       {"travel_down_s", false, 0.1, 600}};

std::string printf_text(const char *fmt, auto... args)
{
    int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n < 0)
        return fmt;
    std::string out(size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, args...);
    out.pop_back();
    return out;
}

// 0.1 as a French reader writes it.
std::string french_number(double x)
{
    std::string s = printf_text("%g", x);
    for (char &c : s)
        if (c == '.')
            c = ',';
    return s;
}

// Skips the string opening at s[i] (a quote), counting its newlines; the
// index of its last character, or s.size() when it does not end (the parser
// reports that).
size_t skip_string(std::string_view s, size_t i, int &line)
{
    char q = s[i];
    bool multi = s.compare(i, 3, std::string(3, q)) == 0;
    size_t j = i + (multi ? 3 : 1);
    for (; j < s.size(); ++j) {
        if (s[j] == '\n') {
            if (!multi)
                return j - 1;
            ++line;
        } else if (q == '"' && s[j] == '\\') {
            if (j + 1 < s.size() && s[j + 1] == '\n')
                ++line;
            ++j;
        } else if (multi && s.compare(j, 3, std::string(3, q)) == 0) {
            // Up to two more quotes belong to the string: """a"""" is a".
            size_t end = j + 2;
            for (int extra = 0; extra < 2 && end + 1 < s.size() && s[end + 1] == q; ++extra)
                ++end;
            return end;
        } else if (!multi && s[j] == q) {
            return j;
        }
    }
    return s.size();
}

// The line of the first place where tables, dotted keys, arrays and inline
// tables nest deeper than limit; 0 when none. A lexer of TOML's outline
// only: strings and comments skipped, everything else left to the parser.
int too_deep_line(std::string_view s, int limit)
{
    enum { KEY, HEADER, VALUE, AFTER } mode = KEY;
    struct opened {
        char kind;
        int depth;
    };
    std::vector<opened> open;
    int line = 1, table_depth = 0, depth = 0;
    bool fresh = true; // nothing of the key seen yet on this line
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\n') {
            ++line;
            if (open.empty()) {
                mode = KEY;
                depth = table_depth;
                fresh = true;
            }
            continue;
        }
        if (c == '#') {
            size_t end = s.find('\n', i);
            if (end == std::string_view::npos)
                break;
            i = end - 1;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r')
            continue;
        if (c == '"' || c == '\'') {
            i = skip_string(s, i, line);
            fresh = false;
            continue;
        }
        switch (mode) {
        case KEY:
            if (c == '[' && fresh && open.empty()) {
                mode = HEADER;
                depth = 0;
            } else if (c == '.') {
                ++depth;
            } else if (c == '=') {
                mode = VALUE;
            } else if (c == '}' && !open.empty()) {
                depth = open.back().depth;
                open.pop_back();
                mode = VALUE;
            }
            fresh = false;
            break;
        case HEADER:
            if (c == '.')
                ++depth;
            else if (c == ']') {
                table_depth = depth;
                mode = AFTER;
            }
            break;
        case VALUE:
            if (c == '[' || c == '{') {
                open.push_back({c, depth});
                ++depth;
                if (c == '{')
                    mode = KEY;
            } else if ((c == ']' || c == '}') && !open.empty()) {
                depth = open.back().depth;
                open.pop_back();
            } else if (c == ',' && !open.empty() && open.back().kind == '{') {
                depth = open.back().depth + 1;
                mode = KEY;
            }
            break;
        case AFTER: break;
        }
        if (depth > limit || open.size() > size_t(limit))
            return line;
    }
    return 0;
}

// Opens path for reading when it is a regular file, without blocking (a
// FIFO in its place must not hold the start). stat comes first so that a
// device is never opened (opening some, a watchdog, acts); what is then
// judged is the descriptor's own fstat. The descriptor, or -1 with errno
// set, 0 when the file is not a regular one.
int open_regular(const std::string &path, struct stat &st)
{
    if (stat(path.c_str(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = 0;
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISREG(st.st_mode) ? errno : 0;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// All of fd, at most max bytes: 0, -1 with errno set, or 1 when longer (a
// file that grew since its size was judged).
int read_bounded(int fd, size_t max, std::string &out)
{
    char buf[4096];
    int rc = 0;
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            rc = got < 0 ? -1 : 0;
            break;
        }
        if (out.size() + size_t(got) > max) {
            rc = 1;
            break;
        }
        out.append(buf, size_t(got));
    }
    std::fill(buf, buf + sizeof buf, '\0'); // it may have held a secret
    return rc;
}

// The whole file, bounded; 0, or 2 with a French message.
int read_conf_text(const std::string &path, std::string &text, std::string &err)
{
    struct stat st;
    int fd = open_regular(path, st);
    if (fd < 0) {
        err = errno == 0
                  ? printf_text(HUB_ERR_CONF_KIND, path.c_str())
                  : printf_text(HUB_ERR_CONF_READ, path.c_str(), hub_errno_text(errno).c_str());
        return 2;
    }
    text.clear();
    int rc = st.st_size > off_t(MAX_CONF_BYTES) ? 1 : read_bounded(fd, MAX_CONF_BYTES, text);
    if (rc < 0)
        err = printf_text(HUB_ERR_CONF_READ, path.c_str(), hub_errno_text(errno).c_str());
    else if (rc > 0)
        err = printf_text(HUB_ERR_CONF_BIG, path.c_str(), MAX_CONF_BYTES);
    close(fd);
    return rc == 0 ? 0 : 2;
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
            err = printf_text(HUB_ERR_KEY_TYPE, file.c_str(), (where + k.name).c_str(),
                              k.integer ? "un nombre entier" : "un nombre");
            return false;
        }
        in_range = std::isfinite(x) && x >= k.lo && x <= k.hi;
        if (in_range)
            out = x;
        return in_range;
    }
};

// Accepts 1 to 64 letters, digits, underscores or hyphens: "salon-2" passes, "pi.local" does not
// because of its dot. The cast to unsigned char matters, since isalnum is undefined for a negative
// char, such as a byte of an accented letter.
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
    // On the last character s[i + 1] reads the terminating null that std::string guarantees, so
    // the test for "//" needs no bound of its own.
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '+' || s[i] == '#' || s[i] == '\0' || (s[i] == '/' && s[i + 1] == '/'))
            return false;
    return true;
}

// Brings each accepted spelling of a 32-bit remote id to plain decimal: 6699, "6699" and "0x1A2B"
// all give "6699". hub_radio_press compares these strings with std::to_string of the received id,
// so another form here would never match.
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
        // The length limit keeps stoull from throwing on overflow: 8 hex digits fit in 32 bits and
        // 10 decimal digits fit in 64. Leading zeros count towards it.
        if (digits.empty() || digits.size() > (hex ? 8u : 10u))
            return false;
        // stoull alone would accept a sign or leading spaces and stop quietly at the first bad
        // character, so each digit is checked beforehand.
        for (char c : digits)
            if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                      : std::isdigit(static_cast<unsigned char>(c))))
                return false;
        v = std::stoull(digits, nullptr, hex ? 16 : 10);
        // Ten decimal digits can still exceed 32 bits: "4294967295" is the largest accepted,
        // "4294967296" is refused.
        if (v > 0xFFFFFFFF)
            return false;
    } else {
        return false;
    }
    out = std::to_string(v);
    return true;
}

std::string user_name(uid_t uid)
{
    char buf[1024];
    passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return pw.pw_name;
    return std::to_string(uid);
}

// The host name up to its first dot, "pi.local" giving "pi", or an empty string on failure. The
// caller must still pass it through valid_node, which refuses the empty string.
std::string host_node()
{
    char buf[256] = {};
    // One byte less than the zeroed buffer is offered, so the text stays terminated even if the
    // name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0)
        return "";
    std::string h(buf);
    return h.substr(0, h.find('.'));
}

// The text of path parsed, after its size and nesting were bounded; 0, or
// 2 with a French message.
int parse_conf(const std::string &path, toml::table &root, std::string &err)
{
    std::string text;
    if (read_conf_text(path, text, err) != 0)
        return 2;
    if (int line = too_deep_line(text, MAX_NESTING); line != 0) {
        err = printf_text(HUB_ERR_CONF_DEEP, path.c_str(), line, MAX_NESTING);
        return 2;
    }
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        err = printf_text(HUB_ERR_CONF_SYNTAX, path.c_str(), int(e.source().begin.line),
                          int(e.source().begin.column), std::string(e.description()).c_str());
        return 2;
    }
    return 0;
}

bool load_mqtt(checker &c, const toml::table &mqtt, hub_config &out)
{
    const char *path = c.file.c_str();
    if (!c.unknown_keys(
            mqtt,
            {"host", "port", "node", "username", "password_file", "cafile", "discovery_prefix"},
            "mqtt.") ||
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
            c.err = printf_text(HUB_ERR_PORT, path,
                                (long long)mqtt.get(PORT_KEY.name)->as_integer()->get());
        return false;
    }
    out.port = int(port);
    if (mqtt.get("node") == nullptr) {
        out.node = host_node();
        if (!valid_node(out.node)) {
            c.err = printf_text(HUB_ERR_NO_NODE, path, out.node.c_str());
            return false;
        }
    } else if (!valid_node(out.node)) {
        c.err = printf_text(HUB_ERR_NODE, path, out.node.c_str());
        return false;
    }
    if (!valid_prefix(out.discovery_prefix)) {
        c.err = printf_text(HUB_ERR_PREFIX_BAD, path, out.discovery_prefix.c_str());
        return false;
    }
    return true;
}

bool load_shutter(checker &c, int n, const std::string &key, const toml::table &t,
                  hub_shutter_conf &sc)
{
    std::string where = "shutter." + key + ".";
    if (!c.unknown_keys(t, {"travel_up_s", "travel_down_s", "remotes"}, where))
        return false;
    for (const numeric_key &tk : TRAVEL_KEYS) {
        double &x = &tk == &TRAVEL_KEYS[0] ? sc.travel_up_s : sc.travel_down_s;
        bool in_range = true;
        if (!c.number(t, tk, where, x, in_range)) {
            if (!in_range)
                c.err = printf_text(HUB_ERR_TRAVEL, c.file.c_str(), n, tk.name,
                                    french_number(tk.lo).c_str(), french_number(tk.hi).c_str());
            return false;
        }
    }
    const toml::node *r = t.get("remotes");
    if (r == nullptr)
        return true;
    const toml::array *a = r->as_array();
    if (a == nullptr) {
        c.err = printf_text(HUB_ERR_KEY_TYPE, c.file.c_str(), (where + "remotes").c_str(),
                            "une liste [...]");
        return false;
    }
    for (const toml::node &e : *a) {
        std::string id;
        if (!parse_remote(e, id)) {
            std::string shown = e.is_string() ? e.as_string()->get() : "?";
            c.err = printf_text(HUB_ERR_REMOTE, c.file.c_str(), n, shown.c_str());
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
            c.err = printf_text(HUB_ERR_SHUTTER_NUM, c.file.c_str(), key.c_str());
            return false;
        }
        int n = std::stoi(key);
        if (auto [it, fresh] = key_of.emplace(n, key); !fresh) {
            c.err = printf_text(HUB_ERR_SHUTTER_TWICE, c.file.c_str(), it->second.c_str(),
                                key.c_str(), n);
            return false;
        }
        hub_shutter_conf sc;
        if (!load_shutter(c, n, key, *t, sc))
            return false;
        out.shutters[n] = sc;
    }
    return true;
}

// The secrets are judged with the file that names them: a hub that would
// refuse them later must not announce itself started first.
bool check_secrets(const hub_config &cfg, std::string &err)
{
    std::string secret;
    // Only the verdict is kept: each named file is read in full by the same functions that apply
    // the owner, mode and size rules, and the first that fails leaves its message in err. An empty
    // path means no such file is configured and passes.
    bool ok =
        (cfg.password_file.empty() || read_secret_file(cfg.password_file, secret, err) == 0) &&
        (cfg.token_file.empty() || read_token_file(cfg.token_file, secret, err) == 0);
    std::fill(secret.begin(), secret.end(), '\0');
    return ok;
}

// Fills in the two paths the file left out. config_dir must already end in a slash when it is set,
// since the last character is cut off below without a look.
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
        // With config_dir "/opt/x/config/" this gives "/opt/x/ombrix-hub.state". With a bare
        // "config/" no slash remains, and the state file is relative to the working directory.
        out.state_file = (slash == std::string::npos ? std::string("") : d.substr(0, slash + 1)) +
                         "ombrix-hub.state";
    }
}

} // namespace

int load_hub_config(const std::string &path, hub_config &out, std::string &err)
{
    out = hub_config{};
    toml::table root;
    if (parse_conf(path, root, err) != 0)
        return 2;
    checker c{path, err};
    if (!c.unknown_keys(root, {"config", "state_file", "mqtt", "http", "radio", "shutter"}, "") ||
        !c.text(root, "config", "", out.config_dir) ||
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
    out.mqtt = mqtt != nullptr;
    out.http = http != nullptr;
    if (mqtt != nullptr && !load_mqtt(c, *mqtt, out))
        return 2;
    if (http != nullptr && (!c.unknown_keys(*http, {"listen", "token_file"}, "http.") ||
                            !c.text(*http, "listen", "http.", out.http_listen) ||
                            !c.text(*http, "token_file", "http.", out.token_file)))
        return 2;
    if (!out.mqtt && !out.http) {
        err = printf_text(HUB_ERR_NOTHING, path.c_str());
        return 2;
    }
    if (radio != nullptr && (!c.unknown_keys(*radio, {"listen"}, "radio.") ||
                             !c.text(*radio, "listen", "radio.", out.radio_listen)))
        return 2;
    if (shutters != nullptr && !load_shutters(c, *shutters, out))
        return 2;
    if (!check_secrets(out, err))
        return 2;
    default_paths(out);
    return 0;
}

int read_secret_file(const std::string &path, std::string &out, std::string &err)
{
    out.clear();
    // Symbolic links are followed: a link into a secret store (a systemd
    // credential, a mounted secret) is how many installs hand a secret out,
    // and O_NOFOLLOW would refuse them. What is judged is the file opened,
    // through its descriptor, so a link cannot lend another file its checks.
    struct stat st;
    int fd = open_regular(path, st);
    if (fd < 0) {
        err = errno == 0
                  ? printf_text(HUB_ERR_SECRET_KIND, path.c_str())
                  : printf_text(HUB_ERR_SECRET_READ, path.c_str(), hub_errno_text(errno).c_str());
        return 2;
    }
    uid_t me = geteuid();
    int rc = 2;
    std::string bytes;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        err = printf_text(HUB_ERR_SECRET_OPEN, path.c_str(), path.c_str());
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        err = printf_text(HUB_ERR_SECRET_WRITE, path.c_str(), path.c_str());
    else if (st.st_uid != me && st.st_uid != 0)
        err = printf_text(HUB_ERR_SECRET_OWNER, path.c_str(), unsigned(st.st_uid), unsigned(me),
                          user_name(me).c_str(), path.c_str());
    else if (int got = st.st_size > off_t(MAX_SECRET) ? 1 : read_bounded(fd, MAX_SECRET, bytes);
             got > 0)
        err = printf_text(HUB_ERR_SECRET_BIG, path.c_str());
    else if (got < 0)
        err = printf_text(HUB_ERR_SECRET_READ, path.c_str(), hub_errno_text(errno).c_str());
    else
        rc = 0;
    close(fd);
    if (rc == 0) {
        out = bytes.substr(0, bytes.find('\n'));
        if (!out.empty() && out.back() == '\r')
            out.pop_back();
    }
    std::fill(bytes.begin(), bytes.end(), '\0');
    return rc;
}

int read_token_file(const std::string &path, std::string &out, std::string &err)
{
    if (int rc = read_secret_file(path, out, err); rc != 0)
        return rc;
    while (!out.empty() && (out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    const char *fmt = nullptr;
    if (out.empty())
        fmt = HUB_ERR_TOKEN_EMPTY;
    for (unsigned char c : out)
        if (c <= 0x20 || c >= 0x7f)
            fmt = HUB_ERR_TOKEN_CHARS;
    if (fmt != nullptr) {
        err = printf_text(fmt, path.c_str());
    } else if (out.size() < MIN_TOKEN_CHARS) {
        err = printf_text(HUB_ERR_TOKEN_SHORT, path.c_str(), out.size(), MIN_TOKEN_CHARS,
                          path.c_str());
    } else {
        return 0;
    }
    std::fill(out.begin(), out.end(), '\0');
    out.clear();
    return 2;
}

std::string hub_errno_text(int e)
{
    for (const hub_errno_word &w : HUB_ERRNO_TEXTS)
        if (w.code == e)
            return w.text;
    return printf_text(HUB_ERRNO_OTHER, e);
}
