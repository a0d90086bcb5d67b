// The groups' side of the REST API: their paths and their list.
#include <nlohmann/json.hpp>

#include "hub/model/groups.h"
#include "hub/web/parts.h"

bool web_split_group_path(const std::string &path, std::string &id, std::string &word)
{
    const std::string prefix = "/api/groupes/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t slash = path.find('/', prefix.size());
    if (slash == std::string::npos)
        return false;
    id = path.substr(prefix.size(), slash - prefix.size());
    word = path.substr(slash + 1);
    return word.find('/') == std::string::npos;
}

std::string web_groups_json(const std::vector<hub_group> &groups,
                            const std::vector<hub_shutter> &snapshot)
{
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const hub_group &g : groups) {
        group_view v = view_of(g, snapshot);
        all.push_back({{"id", g.id},
                       {"nom", g.name},
                       {"volets", g.shutters},
                       {"etat", v.state},
                       {"position", v.position}});
    }
    return all.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
