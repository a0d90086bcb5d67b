#include "hub/core/upcoming.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

using namespace ombrix::plan;
using namespace ombrix::records;

namespace ombrix::hub {

namespace {

// The first local midnight after t.
time_t next_midnight(time_t t)
{
    time_t start, end;
    if (!local_day_bounds(local_date(t), start, end) || end <= t)
        return t + 3600; // a clock mktime cannot place: look again within the hour
    return end;
}

} // namespace

upcoming::upcoming(auto_place place, std::function<bool(int)> changed)
    : place_(place), changed_(std::move(changed))
{
}

upcoming::~upcoming() { stop(); }

upcoming::rules upcoming::rules_of(const volet_settings &s)
{
    return {s.validation,  s.type_prog,    s.soleil_matin,
            s.soleil_soir, s.absolu_matin, s.absolu_soir};
}

const upcoming::planned &upcoming::plan_for(const rules &r, const volet_settings &s, time_t now)
{
    planned &p = plans_[r];
    if (now >= p.until) {
        p.m = next_movement(s, now, place_);
        p.until = next_midnight(now);
        if (p.m)
            p.until = std::min(p.until, p.m->at);
    }
    return p;
}

void upcoming::fill(entry &e, const volet_settings &s, time_t now)
{
    e.r = rules_of(s);
    const planned &p = plan_for(e.r, s, now);
    e.v = p.m ? hub_port::next_view{format_next_json(*p.m), format_next_line(*p.m, now)}
              : hub_port::next_view{};
    e.until = p.until;
}

hub_port::next_view upcoming::get(int n, const volet_settings &s)
{
    std::lock_guard g(mu_);
    time_t now = std::time(nullptr);
    auto it = entries_.find(n);
    if (it != entries_.end() && it->second.first.r == rules_of(s) && now < it->second.first.until)
        return it->second.first.v;
    auto &[e, settings] = entries_[n];
    settings = s;
    fill(e, s, now);
    cv_.notify_one(); // perhaps sooner than the room's thread waits for
    return e.v;
}

void upcoming::start()
{
    thread_ = std::thread([this] { loop(); });
}

void upcoming::stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard g(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    thread_.join();
}

void upcoming::loop()
{
    std::unique_lock lk(mu_);
    while (!stop_) {
        time_t now = std::time(nullptr), due = std::numeric_limits<time_t>::max();
        std::vector<int> moved;
        for (auto &[n, es] : entries_) {
            auto &[e, s] = es;
            if (now >= e.until) {
                hub_port::next_view before = e.v;
                fill(e, s, now);
                if (e.v.json != before.json || e.v.line != before.line)
                    moved.push_back(n);
            }
            due = std::min(due, e.until);
        }
        if (!moved.empty()) {
            lk.unlock();
            std::vector<int> gone;
            for (int n : moved)
                if (!changed_(n))
                    gone.push_back(n);
            lk.lock();
            for (int n : gone)
                entries_.erase(n);
            continue;
        }
        if (due == std::numeric_limits<time_t>::max())
            cv_.wait(lk);
        else
            cv_.wait_until(lk, std::chrono::system_clock::from_time_t(due));
    }
}

} // namespace ombrix::hub
