// Why a connection to the broker failed, as the journal line naming the fix.
#include <cstdlib>

#include "base/base.h"
#include "hub/mqtt/link.h"
#include "hub/texts.h"

using namespace ombrix::base;

namespace ombrix::hub {

std::string mqtt_cause_line(const hub_config &cfg, mqtt_cause cause, const std::string &detail)
{
    const char *h = cfg.host.c_str();
    int p = cfg.port;
    switch (cause) {
    case mqtt_cause::refused: return strf(HUB_LOG_MQTT_NO_LISTENER, h, p);
    case mqtt_cause::no_name: return strf(HUB_LOG_MQTT_NO_NAME, h, p);
    case mqtt_cause::unreachable: return strf(HUB_LOG_MQTT_NO_ROUTE, h, p, detail.c_str());
    case mqtt_cause::timeout: return strf(HUB_LOG_MQTT_TIMEOUT, h, p, std::atoi(detail.c_str()));
    case mqtt_cause::tls_ca: return strf(HUB_LOG_MQTT_TLS_CA, h, p, cfg.cafile.c_str());
    case mqtt_cause::tls:
        return strf(HUB_LOG_MQTT_TLS, h, p, detail.c_str(),
                    cfg.cafile.empty() ? HUB_WORD_NONE : cfg.cafile.c_str());
    case mqtt_cause::auth:
        return strf(HUB_LOG_MQTT_AUTH, h, p, detail.c_str(), cfg.username.c_str(),
                    cfg.password_file.empty() ? HUB_WORD_NONE : cfg.password_file.c_str());
    case mqtt_cause::broker: return strf(HUB_LOG_MQTT_REFUSED, h, p, detail.c_str());
    case mqtt_cause::lost: return strf(HUB_LOG_MQTT_LOST, h, p, detail.c_str());
    case mqtt_cause::none: return "";
    }
    return "";
}

} // namespace ombrix::hub
