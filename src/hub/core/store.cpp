// The state file: where each shutter was, so that a restart does not forget
// it. Whatever is found there (wrong types, a cut, a FIFO, a link) costs one
// journal line and unknown positions, never the start.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "base/files.h"
#include "hub/core/rooms.h"
#include "hub/texts.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::hub {

namespace {

constexpr size_t STATE_MAX_BYTES = 1 << 20;
constexpr double SAVED_MOVE_MAX_S = 24 * 3600;

double wall_s()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The file's text; nullopt when absent. A FIFO, a device or a link in its
// place is not waited on nor followed: bad is set.
std::optional<std::string> read_state_file(const std::string &path, bool &bad)
{
    std::string text;
    int err = read_regular_at_path(path, STATE_MAX_BYTES, text);
    bad = err != 0 && err != ENOENT;
    if (err != 0)
        return std::nullopt;
    return text;
}

struct saved {
    std::string key, state;
    double position = -1;
    int dir = 0;
    double since = 0;
};

// Every entry with the right types, or false.
bool parse_saved(const std::string &text, std::map<std::string, saved> &out)
{
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return false;
    auto all = j.find("shutters");
    if (all == j.end() || !all->is_object())
        return false;
    for (auto &[n, e] : all->items()) {
        if (!e.is_object())
            return false;
        saved s;
        auto key = e.find("key"), state = e.find("state"), pos = e.find("position");
        auto dir = e.find("dir"), since = e.find("since");
        if ((key != e.end() && !key->is_string()) || (state != e.end() && !state->is_string()) ||
            (pos != e.end() && !pos->is_number()) ||
            (dir != e.end() && !dir->is_number_integer()) ||
            (since != e.end() && !since->is_number()))
            return false;
        if (key != e.end())
            s.key = key->get<std::string>();
        if (state != e.end())
            s.state = state->get<std::string>();
        if (pos != e.end())
            s.position = pos->get<double>();
        if (dir != e.end()) {
            long long d = dir->get<long long>();
            s.dir = d == 1 || d == -1 ? int(d) : 0;
        }
        if (since != e.end())
            s.since = since->get<double>();
        out[n] = s;
    }
    return true;
}

std::string user_name(uid_t uid)
{
    passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return pw.pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    group gr, *found = nullptr;
    char buf[1024];
    if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr)
        return gr.gr_name;
    return std::to_string(gid);
}

} // namespace

std::string hub_state_cause(const std::string &path, int e)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string me = user_name(geteuid());
    struct stat st;
    bool seen = stat(dir.c_str(), &st) == 0;
    if (e == ENOENT && !seen)
        return strf(HUB_STATE_NO_DIR, dir.c_str(), me.c_str());
    if (e == EROFS)
        return strf(HUB_STATE_READ_ONLY, dir.c_str());
    if ((e == EACCES || e == EPERM) && seen) {
        std::string owner = user_name(st.st_uid), group = group_name(st.st_gid), who;
        if (st.st_mode & S_IWOTH)
            who = HUB_STATE_WHO_ALL;
        else if ((st.st_mode & S_IWUSR) && (st.st_mode & S_IWGRP))
            who = strf(HUB_STATE_WHO_GROUP, owner.c_str(), group.c_str());
        else if (st.st_mode & S_IWUSR)
            who = owner;
        else if (st.st_mode & S_IWGRP)
            who = strf(HUB_STATE_WHO_GROUP_ONLY, group.c_str());
        else
            who = HUB_STATE_WHO_NOBODY;
        return strf(HUB_STATE_DENIED, dir.c_str(), who.c_str(), unsigned(st.st_mode & 07777),
                    me.c_str());
    }
    return strf(HUB_STATE_OTHER, hub_errno_text(e).c_str());
}

void hub_store::load()
{
    const std::string &path = state_.cfg().state_file;
    bool bad = false;
    std::optional<std::string> text = read_state_file(path, bad);
    std::map<std::string, saved> all;
    if (bad || (text && !parse_saved(*text, all))) {
        hub_log(HUB_LOG_STATE_BAD, path.c_str());
        return;
    }
    double wall = wall_s();
    checked_lock g(state_.mutex());
    int64_t now = state_.clock().now();
    for (auto &[n, r] : state_.recs()) {
        auto it = all.find(std::to_string(n));
        if (it == all.end() || it->second.key != r.key)
            continue;
        const saved &e = it->second;
        shutter_state st;
        if (!state_of_word(e.state, st))
            continue;
        bool timed = r.m.timed();
        r.m.pos = e.position >= 0 && e.position <= 100 && timed ? e.position : -1;
        r.m.state = is_moving(st) ? shutter_state::stopped : st;
        double ago = wall - e.since;
        // Moving when the hub stopped: the movement went on meanwhile.
        if (e.dir != 0 && timed && e.since > 0 && ago >= 0 && ago < SAVED_MOVE_MAX_S)
            state_.start_move(r, e.dir, now - seconds_ns(ago));
        state_.notify(r, true);
    }
}

void hub_store::save()
{
    nlohmann::json all = nlohmann::json::object();
    double wall = wall_s();
    {
        checked_lock g(state_.mutex());
        int64_t now = state_.clock().now();
        for (auto &[n, r] : state_.recs()) {
            if (r.m.state == shutter_state::unknown && r.m.dir == 0)
                continue;
            nlohmann::json e;
            e["key"] = r.key;
            e["state"] = state_word(r.m.state_at(now));
            e["position"] = r.m.pos;
            if (r.m.dir != 0 && r.m.timed()) {
                e["dir"] = r.m.dir;
                e["since"] = wall - double(now - r.m.t0) / double(NS_PER_S);
            }
            all[std::to_string(n)] = e;
        }
    }
    nlohmann::json j;
    j["shutters"] = all;
    const std::string &path = state_.cfg().state_file;
    if (int err = replace_through_spare_at_path(path, j.dump(1) + "\n"); err != 0)
        hub_log(HUB_LOG_STATE_WRITE, path.c_str(), hub_state_cause(path, err).c_str());
}

} // namespace ombrix::hub
