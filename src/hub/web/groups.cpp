// The groups' side of the REST API: their list.
#include <nlohmann/json.hpp>

#include "hub/model/groups.h"
#include "hub/web/parts.h"

namespace ombrix::hub {

std::string web_groups_json(const std::vector<hub_group> &groups,
                            const std::vector<hub_shutter> &snapshot)
{
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const hub_group &g : groups) {
        group_view v = view_of(g, snapshot);
        all.push_back({{"id", g.id},
                       {"nom", g.name},
                       {"volets", g.shutters},
                       {"etat", state_word(v.state)},
                       {"position", v.position}});
    }
    return all.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace ombrix::hub
