#include "hub/model/groups.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace ombrix::hub {

bool group_id_valid(const std::string &id)
{
    return !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

int told_position(const hub_shutter &s)
{
    if (s.positionable || s.position >= 0)
        return s.position;
    return s.state == shutter_state::closed ? 0 : s.state == shutter_state::open ? 100 : -1;
}

namespace {

// find(n): the member's shutter, or nullptr when config/ has none.
template <class Find> group_view view_with(const hub_group &g, Find find)
{
    group_view v;
    shutter_state moving = shutter_state::unknown;
    bool all_closed = true, any = false, all_known = true;
    long sum = 0;
    int members = 0;
    for (int n : g.shutters) {
        const hub_shutter *found = find(n);
        if (found == nullptr)
            continue;
        const hub_shutter &s = *found;
        if (s.state == shutter_state::unknown)
            return v;
        any = true;
        if (moving == shutter_state::unknown && is_moving(s.state))
            moving = s.state;
        all_closed = all_closed && s.state == shutter_state::closed;
        int p = told_position(s);
        all_known = all_known && p >= 0;
        sum += p;
        ++members;
    }
    if (!any)
        return v;
    v.state = moving != shutter_state::unknown ? moving
              : all_closed                     ? shutter_state::closed
                                               : shutter_state::open;
    if (all_known) {
        v.position = int(std::lround(double(sum) / members));
        // A member off its bottom stop keeps the group off 0 %, and one off
        // its top keeps it off 100 %: the rounding must not say otherwise.
        if (v.position == 0 && sum > 0)
            v.position = 1;
        if (v.position == 100 && sum < 100L * members)
            v.position = 99;
    }
    return v;
}

} // namespace

group_view view_of(const hub_group &g, const std::vector<hub_shutter> &snapshot)
{
    return view_with(g, [&](int n) -> const hub_shutter * {
        auto it = std::lower_bound(snapshot.begin(), snapshot.end(), n,
                                   [](const hub_shutter &s, int k) { return s.n < k; });
        return it != snapshot.end() && it->n == n ? &*it : nullptr;
    });
}

group_view view_of(const hub_group &g, const std::map<int, hub_shutter> &shutters)
{
    return view_with(g, [&](int n) -> const hub_shutter * {
        auto it = shutters.find(n);
        return it == shutters.end() ? nullptr : &it->second;
    });
}

std::vector<member_outcome> submit_group(hub_port &port, const hub_group &g, hub_order order,
                                         int position)
{
    std::vector<hub_shutter> snapshot = port.snapshot();
    std::vector<member_outcome> out;
    for (int n : g.shutters) {
        member_outcome o;
        o.n = n;
        auto s = std::find_if(snapshot.begin(), snapshot.end(),
                              [n](const hub_shutter &x) { return x.n == n; });
        if (s != snapshot.end() && !shutter_takes(*s, order))
            o.skipped = true;
        else
            o.result = port.submit(n, order, position);
        out.push_back(o);
    }
    return out;
}

hub_result group_result(const std::vector<member_outcome> &outcomes)
{
    const member_outcome *refused = nullptr;
    for (const member_outcome &o : outcomes) {
        if (!o.skipped && o.result.ok())
            return {};
        if (!o.skipped && refused == nullptr)
            refused = &o;
    }
    return refused != nullptr ? refused->result : hub_result{};
}

} // namespace ombrix::hub
