// Groups of shutters: one order for a floor or a façade, carried out as
// each member's own order in turn, and the group's state made of theirs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hub/hub.h"

namespace ombrix::hub {

// The group's id is well formed: 1 to 32 letters, digits or '_'.
bool group_id_valid(const std::string &id);

// Where a shutter is as the hub tells it: its position, or for one without
// travel times its end stop (0 closed, 100 open after a full travel up);
// -1 when unknown (moved from an unknown place, or stopped on the way).
int told_position(const hub_shutter &s);

struct group_view {
    shutter_state state = shutter_state::unknown; // opening, closing, closed or open
    int position = -1; // members' mean, -1 unless every member's is known
};
// What the group shows, from a snapshot of every shutter: unknown while a
// member's state is; opening or closing while a member moves that way (the
// first such member in the group's order when they move both ways), closed
// when every member is closed, open otherwise, never at 0 %.
// The snapshot in number order, as hub_port::snapshot gives it; or the
// shutters by number. Either costs the group's members only.
group_view view_of(const hub_group &g, const std::vector<hub_shutter> &snapshot);
group_view view_of(const hub_group &g, const std::map<int, hub_shutter> &shutters);

struct member_outcome {
    int n = 0;
    hub_result result;    // hub_port::submit's
    bool skipped = false; // the member's kind has no such order (a wired stop)
};
// Each member's own order in turn, in the group's order, with its kind's
// rules: a member that cannot stop gets no stop, one that cannot be
// positioned no position. A failed member never keeps the others from
// their order.
std::vector<member_outcome> submit_group(hub_port &port, const hub_group &g, hub_order order,
                                         int position);
// Success when at least one member took the order (or every member was
// skipped), else the first member's refusal.
hub_result group_result(const std::vector<member_outcome> &outcomes);

} // namespace ombrix::hub
