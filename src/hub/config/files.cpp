// The bytes of the hub's own files, bounded and judged before anything
// parses them: the TOML text (size, nesting) and the secret files (kind,
// owner, mode, size).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/base.h"
#include "base/fd.h"
#include "base/files.h"
#include "hub/config/files.h"
#include "hub/hub.h"
#include "hub/texts.h"

using namespace ombrix::base;

namespace ombrix::hub {

namespace {

constexpr size_t MAX_SECRET = 4096;
constexpr size_t MIN_TOKEN_CHARS = 16;

std::string user_name(uid_t uid)
{
    char buf[1024];
    passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return pw.pw_name;
    return std::to_string(uid);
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

} // namespace

int conf_too_deep_line(std::string_view s, int limit)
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

// Links are followed: the owner places these files (a link into /etc/ombrix,
// a systemd credential), and a FIFO or a device in their place is refused
// without being opened.
hub_result read_conf_text(const std::string &path, std::string &text)
{
    text.clear();
    int e = read_regular_at_path(path, HUB_CONF_MAX_BYTES, text, nullptr, false, true);
    if (e == 0)
        return {};
    text.clear();
    if (e == EINVAL)
        return {2, strf(HUB_ERR_CONF_KIND, path.c_str())};
    if (e == ENOENT)
        return {2, strf(HUB_ERR_CONF_MISSING, path.c_str())};
    if (e == EFBIG)
        return {2, strf(HUB_ERR_CONF_BIG, path.c_str(), HUB_CONF_MAX_BYTES)};
    return {2, strf(HUB_ERR_CONF_READ, path.c_str(), hub_errno_text(e).c_str())};
}

hub_result read_secret_file(const std::string &path, std::string &out)
{
    out.clear();
    // Symbolic links are followed: a link into a secret store (a systemd
    // credential, a mounted secret) is how many installs hand a secret out,
    // and O_NOFOLLOW would refuse them. What is judged is the file opened,
    // through its descriptor, so a link cannot lend another file its checks.
    file_facts st;
    std::string bytes;
    int e = read_regular_at_path(path, MAX_SECRET, bytes, &st, false, true);
    if (e == EINVAL)
        return {2, strf(HUB_ERR_SECRET_KIND, path.c_str())};
    if (e != 0 && e != EFBIG)
        return {2, strf(HUB_ERR_SECRET_READ, path.c_str(), hub_errno_text(e).c_str())};
    uid_t me = geteuid();
    hub_result r;
    if ((st.mode & (S_IRGRP | S_IROTH)) != 0)
        r = {2, strf(HUB_ERR_SECRET_OPEN, path.c_str(), path.c_str())};
    else if ((st.mode & (S_IWGRP | S_IWOTH)) != 0)
        r = {2, strf(HUB_ERR_SECRET_WRITE, path.c_str(), path.c_str())};
    else if (st.uid != me && st.uid != 0)
        r = {2, strf(HUB_ERR_SECRET_OWNER, path.c_str(), unsigned(st.uid), unsigned(me),
                     user_name(me).c_str(), path.c_str())};
    else if (e == EFBIG)
        r = {2, strf(HUB_ERR_SECRET_BIG, path.c_str())};
    if (r.ok()) {
        out = bytes.substr(0, bytes.find('\n'));
        if (!out.empty() && out.back() == '\r')
            out.pop_back();
    }
    std::fill(bytes.begin(), bytes.end(), '\0');
    return r;
}

hub_result read_token_file(const std::string &path, std::string &out)
{
    if (hub_result r = read_secret_file(path, out); !r.ok())
        return r;
    while (!out.empty() && (out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    bool bad_char = false;
    for (unsigned char c : out)
        bad_char = bad_char || c <= 0x20 || c >= 0x7f;
    hub_result r;
    if (bad_char)
        r = {2, strf(HUB_ERR_TOKEN_CHARS, path.c_str())};
    else if (out.empty())
        r = {2, strf(HUB_ERR_TOKEN_EMPTY, path.c_str())};
    else if (out.size() < MIN_TOKEN_CHARS)
        r = {2, strf(HUB_ERR_TOKEN_SHORT, path.c_str(), out.size(), MIN_TOKEN_CHARS, path.c_str())};
    if (!r.ok()) {
        std::fill(out.begin(), out.end(), '\0');
        out.clear();
    }
    return r;
}

std::string hub_errno_text(int e)
{
    for (const hub_errno_word &w : HUB_ERRNO_TEXTS)
        if (w.code == e)
            return w.text;
    return strf(HUB_ERRNO_OTHER, e);
}

// --- Directories that must not meet ----------------------------------------

namespace {

struct dir_key {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const dir_key &o) const { return dev == o.dev && ino == o.ino; }
};

bool key_of(int fd, dir_key &k)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    k = {st.st_dev, st.st_ino};
    return true;
}

// The directory at path (links followed), when there is one.
bool key_of(const std::string &path, dir_key &k)
{
    unique_fd fd(open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return fd && key_of(fd.get(), k);
}

// Whether the directory at path is outer or lies below it, by its parents
// up to "/": strings would miss "…/./config" and every other spelling.
bool within(const std::string &path, const dir_key &outer)
{
    unique_fd fd(open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    dir_key k;
    for (int depth = 0; fd && depth < 4096 && key_of(fd.get(), k); ++depth) {
        if (k == outer)
            return true;
        unique_fd up(openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        dir_key above;
        if (!up || !key_of(up.get(), above) || above == k)
            return false;
        fd = std::move(up);
    }
    return false;
}

std::string without_slash(std::string p)
{
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// The deepest part of path that exists (a key not mounted yet leaves its
// mount point).
std::string existing_part(std::string p)
{
    dir_key k;
    while (!p.empty() && !key_of(p, k)) {
        p = without_slash(p);
        size_t slash = p.rfind('/');
        p = slash == std::string::npos ? "" : slash == 0 ? "/" : p.substr(0, slash);
    }
    return p;
}

} // namespace

hub_result check_hub_paths(const std::string &conf, const hub_config &cfg)
{
    dir_key config;
    if (!key_of(cfg.config_dir, config))
        return {}; // the start says config/ is missing
    std::string state_dir, state_name;
    split_path(cfg.state_file, state_dir, state_name);
    dir_key state;
    bool has_state = key_of(state_dir, state);
    if (has_state && state == config) {
        return {2, strf(HUB_ERR_STATE_IN_CONFIG, conf.c_str(), cfg.state_file.c_str(),
                        cfg.config_dir.c_str())};
    }
    if (cfg.backup_dir.empty())
        return {};
    const std::string &b = cfg.backup_dir;
    struct stat st;
    if (lstat(without_slash(b).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char *real = realpath(b.c_str(), nullptr);
        hub_result r{2, strf(HUB_ERR_BACKUP_LINK, conf.c_str(), b.c_str(), real ? real : "?")};
        std::free(real);
        return r;
    }
    dir_key backup;
    if (key_of(b, backup)) {
        if (backup == config) {
            return {2, strf(HUB_ERR_BACKUP_SAME, conf.c_str(), b.c_str())};
        }
        if (within(cfg.config_dir, backup)) {
            return {2, strf(HUB_ERR_BACKUP_ABOVE, conf.c_str(), b.c_str(), cfg.config_dir.c_str())};
        }
        if (has_state && state == backup) {
            return {2,
                    strf(HUB_ERR_STATE_IN_BACKUP, conf.c_str(), cfg.state_file.c_str(), b.c_str())};
        }
    }
    if (within(existing_part(b), config)) {
        return {2, strf(HUB_ERR_BACKUP_INSIDE, conf.c_str(), b.c_str(), cfg.config_dir.c_str())};
    }
    return {};
}

} // namespace ombrix::hub
