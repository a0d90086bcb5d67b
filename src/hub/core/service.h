// What the service manager learns of the hub: when it is ready, a status
// line a person reads in `systemctl status`, and that it is still alive
// (the watchdog). Without a service manager (NOTIFY_SOCKET unset) every
// call does nothing.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>

namespace ombrix::hub {

struct hub_config;

class service_link {
  public:
    // The manager's socket and watchdog interval, from this process's
    // environment as the manager set it.
    service_link();
    // Nanoseconds within which the manager wants to hear of the hub; 0 when
    // it does not watch.
    int64_t watchdog_ns() const { return watchdog_ns_; }
    void ready(const std::string &status) const;
    void status(const std::string &status) const;
    void alive() const;
    void stopping(const std::string &status) const;

  private:
    void send(const std::string &state) const;
    int64_t watchdog_ns_ = 0;
};

// Waits for one of signals (blocked in every thread). Watched, it asks
// alive() four times a watchdog interval and tells the manager only when
// the answer is yes, the status saying so when it changes: a hub whose
// rooms stopped answering is restarted by the manager. The signal taken.
int serve_until_signal(const sigset_t &signals, const service_link &sd,
                       const std::function<bool()> &alive, const std::string &ready_status);

// The ready status: how many shutters, from where, and what the hub serves.
std::string service_status(const hub_config &cfg, size_t shutters);

} // namespace ombrix::hub
