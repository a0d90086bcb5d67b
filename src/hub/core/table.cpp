// The hub's table of shutters: what config/ holds, what the model says of
// each, and the timers of their movements.
#include <algorithm>
#include <climits>
#include <string>

#include "hub/core/rooms.h"
#include "hub/texts.h"
#include "records/kinds.h"
#include "rts/rts.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;

namespace ombrix::hub {

namespace {

struct on_disk {
    volet_settings s;
    int32_t counter = 0;
};

std::map<int, on_disk> read_config_dir(const std::string &dir)
{
    std::map<int, on_disk> out;
    for (int n : shutter_numbers(dir)) {
        on_disk d;
        int rs = read_settings_file(n, dir, d.s);
        if (rs == FILE_MISSING)
            continue;
        int rc = rs == FILE_READ ? read_counter_file(n, dir, d.counter) : rs;
        if (rs != FILE_READ || rc != FILE_READ) {
            std::string why = read_error(n, dir, rs != FILE_READ ? KIND_CONFIG : KIND_COUNTER,
                                         rs != FILE_READ ? rs : rc);
            while (!why.empty() && why.back() == '\n')
                why.pop_back();
            hub_log(HUB_LOG_UNREADABLE, n, why.c_str());
            continue;
        }
        out[n] = d;
    }
    return out;
}

// The number and the emulated address, or the two wires: a shutter made
// again with a new address is a new device.
std::string key_of(int n, const volet_settings &s, int32_t counter)
{
    char buf[96];
    const shutter_kind *k = kind_of(s.type);
    if (k != nullptr && k->drive == DRIVE_WIRED)
        std::snprintf(buf, sizeof buf, "%d_fil_%d_%d", n, s.adresse, counter);
    else
        std::snprintf(buf, sizeof buf, "%d_%06x", n, unsigned(s.adresse) & 0xFFFFFFu);
    return buf;
}

} // namespace

const char *word_of(int command)
{
    switch (command) {
    case RTS_UP: return HUB_WORD_UP;
    case RTS_DOWN: return HUB_WORD_DOWN;
    case RTS_STOP: return HUB_WORD_STOP;
    default: return HUB_WORD_PROG;
    }
}

int shutter_file_number(const char *name, bool &is_counter)
{
    std::string s(name);
    size_t us = s.find('_');
    if (us == std::string::npos || us == 0 || us > 10)
        return -1;
    std::string rest = s.substr(us + 1);
    if (rest != "RLC" && rest != "config.txt")
        return -1;
    std::string num = s.substr(0, us);
    if (num.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    long long v = std::stoll(num);
    if (v > INT_MAX)
        return -1;
    is_counter = rest == "RLC";
    return int(v);
}

hub_state::hub_state(const hub_config &c, hub_clock &k, hub_notifier &notifier)
    : cfg_(c), clock_(k), notifier_(notifier)
{
    clock_.on_move(mu_, cv_);
}

shutter_rec *hub_state::find(int n)
{
    auto it = recs_.find(n);
    return it == recs_.end() ? nullptr : &it->second;
}

hub_shutter hub_state::snapshot_of(const shutter_rec &r, int64_t t) const
{
    return {r.n,
            r.s.nom,
            r.s.type,
            r.m.state_at(t),
            r.m.shown_position(t),
            r.radio && r.m.timed(),
            r.radio ? r.conf.repeat : 0};
}

void hub_state::refuse_orders()
{
    stopping_ = true;
    cv_.notify_all();
}

size_t hub_state::drop_orders()
{
    size_t n = queue_.size();
    queue_.clear();
    return n;
}

void hub_state::enqueue(const job &j, bool first)
{
    if (first)
        queue_.push_front(j);
    else
        queue_.push_back(j);
    cv_.notify_all();
}

bool hub_state::take_timer(int64_t now, job &j)
{
    auto due = std::min_element(timers_.begin(), timers_.end(),
                                [](const job &a, const job &b) { return a.at < b.at; });
    if (due == timers_.end() || due->at > now)
        return false;
    j = *due;
    timers_.erase(due);
    return true;
}

bool hub_state::take_order(job &j)
{
    if (queue_.empty())
        return false;
    j = queue_.front();
    queue_.pop_front();
    return true;
}

int64_t hub_state::next_timer() const
{
    int64_t t = NO_TIME;
    for (const job &j : timers_)
        if (t == NO_TIME || j.at < t)
            t = j.at;
    return t;
}

void hub_state::drop_timers(int n, job_kind kind)
{
    std::erase_if(timers_, [n, kind](const job &t) { return t.n == n && t.kind == kind; });
}

void hub_state::wait(checked_unique_lock &lk, int64_t t) { clock_.wait(cv_, lk, t); }

void hub_state::notify(shutter_rec &r, bool force, bool save)
{
    hub_shutter s = snapshot_of(r, clock_.now());
    if (!force && s.state == r.shown_state && s.position == r.shown_pos) {
        if (save)
            notifier_.want_save();
        return;
    }
    r.shown_state = s.state;
    r.shown_pos = s.position;
    notifier_.post(s, save);
}

void hub_state::add_timer(int n, job_kind kind, uint64_t gen, int64_t at, int position)
{
    job j;
    j.n = n;
    j.position = position;
    j.kind = kind;
    j.gen = gen;
    j.at = at;
    timers_.push_back(j);
    cv_.notify_all();
}

void hub_state::start_move(shutter_rec &r, int dir, int64_t t)
{
    movement_plan p;
    p.end_at = r.m.start(dir, t);
    follow(r, p);
}

void hub_state::follow(shutter_rec &r, const movement_plan &p)
{
    r.gen = ++generation_;
    r.then_target = p.then_target; // a newer movement supersedes a second leg
    if (p.end_at != NO_TIME)
        add_timer(r.n, JOB_END, r.gen, p.end_at);
    if (p.stop_at != NO_TIME)
        add_timer(r.n, JOB_POS_STOP, r.gen, p.stop_at);
    if (p.auto_stop_at != NO_TIME)
        add_timer(r.n, JOB_AUTO_STOP1, r.gen, p.auto_stop_at);
    if (p.settle_at != NO_TIME)
        add_timer(r.n, JOB_SETTLE, r.gen, p.settle_at, p.settle_to);
}

void hub_state::halt(shutter_rec &r, int64_t t)
{
    r.gen = ++generation_;
    r.then_target = -1;
    r.m.halt(t);
}

void hub_state::apply_seen(shutter_rec &r, int command, int64_t t)
{
    if (command == RTS_UP || command == RTS_DOWN)
        start_move(r, command == RTS_UP ? 1 : -1, t);
    else if (command == RTS_STOP)
        halt(r, t);
    notify(r);
}

void hub_state::rescan(bool first)
{
    std::map<int, on_disk> disk = read_config_dir(cfg_.config_dir);
    checked_lock g(mu_);
    for (auto it = recs_.begin(); it != recs_.end();) {
        if (disk.count(it->first) != 0) {
            ++it;
            continue;
        }
        hub_log(HUB_LOG_GONE, it->first);
        notifier_.post(hub_shutter{it->first, "", 0, shutter_state::unknown, -2, false}, true);
        it = recs_.erase(it);
    }
    for (auto &[n, d] : disk) {
        std::string key = key_of(n, d.s, d.counter);
        auto it = recs_.find(n);
        bool known = it != recs_.end();
        if (known && it->second.key == key && it->second.s.nom == d.s.nom &&
            it->second.s.type == d.s.type && it->second.s.sens == d.s.sens)
            continue;
        shutter_rec r;
        if (known && it->second.key == key && it->second.s.type == d.s.type)
            r = it->second; // the same shutter under a new name or sense
        r.gen = ++generation_;
        r.n = n;
        r.s = d.s;
        r.counter = d.counter;
        r.key = key;
        const shutter_kind *k = kind_of(d.s.type);
        r.radio = k != nullptr && k->drive == DRIVE_RADIO;
        auto c = cfg_.shutters.find(n);
        r.conf = c != cfg_.shutters.end() ? c->second : hub_shutter_conf{};
        r.m.up_s = r.conf.travel_up_s;
        r.m.down_s = r.conf.travel_down_s;
        if (!first)
            hub_log(known ? HUB_LOG_CHANGED : HUB_LOG_NEW, n, d.s.nom.c_str());
        notify(recs_[n] = r, true);
    }
}

} // namespace ombrix::hub
