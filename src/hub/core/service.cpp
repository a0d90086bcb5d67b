// systemd's notification protocol through libsystemd's own sd_notify.
#include "hub/core/service.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <ctime>

#include "base/base.h"
#include "hub/hub.h"
#include "hub/model/model.h"
#include "hub/texts.h"

using namespace ombrix::base;

namespace ombrix::hub {

service_link::service_link()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0 && usec < uint64_t(INT64_MAX / 1000))
        watchdog_ns_ = int64_t(usec) * 1000;
}

void service_link::send(const std::string &state) const { sd_notify(0, state.c_str()); }

namespace {

// One line: the manager shows the status as one.
std::string status_line(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    for (char &c : s)
        if (c == '\n')
            c = ' ';
    return "STATUS=" + s;
}

} // namespace

void service_link::ready(const std::string &status) const
{
    send("READY=1\n" + status_line(status));
}

void service_link::status(const std::string &status) const { send(status_line(status)); }

void service_link::alive() const { send("WATCHDOG=1"); }

void service_link::stopping(const std::string &status) const
{
    send("STOPPING=1\n" + status_line(status));
}

int serve_until_signal(const sigset_t &signals, const service_link &sd,
                       const std::function<bool()> &alive, const std::string &ready_status)
{
    int64_t every = sd.watchdog_ns() / 4;
    if (every <= 0) {
        int sig = 0;
        while (sigwait(&signals, &sig) != 0)
            ;
        return sig;
    }
    bool answering = true;
    for (;;) {
        timespec ts{time_t(every / NS_PER_S), long(every % NS_PER_S)};
        int sig = sigtimedwait(&signals, nullptr, &ts);
        if (sig > 0)
            return sig;
        if (errno != EAGAIN)
            continue;
        bool now = alive();
        if (now)
            sd.alive();
        if (now != answering) {
            sd.status(now ? ready_status : HUB_STATUS_STUCK);
            if (!now)
                hub_log("%s", HUB_STATUS_STUCK);
        }
        answering = now;
    }
}

std::string service_status(const hub_config &cfg, size_t shutters)
{
    std::string s = strf(HUB_STATUS_READY, shutters, cfg.config_dir.c_str());
    if (cfg.mqtt)
        s += strf(HUB_STATUS_MQTT, cfg.host.c_str(), cfg.port);
    if (cfg.http)
        s += strf(HUB_STATUS_WEB, cfg.http_listen.c_str());
    return s;
}

} // namespace ombrix::hub
