// Each shutter's next automatic movement, kept until it can change: at the
// movement's own instant (the one after it is then due), at local midnight
// (the plan's horizon moves on, and "demain" on the page becomes today), or
// when the shutter's rules change. A thread of its own sleeps until the
// earliest of those instants, so that nothing runs while nothing can
// change; shutters with the same rules share one computation.
#pragma once

#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "hub/hub.h"
#include "plan/plan.h"
#include "records/records.h"

namespace ombrix::hub {

class upcoming {
  public:
    // changed(n): shutter n's next movement is another one now (called from
    // the room's thread, no lock held); false when n is gone.
    upcoming(ombrix::plan::auto_place place, std::function<bool(int)> changed);
    ~upcoming();
    upcoming(const upcoming &) = delete;
    upcoming &operator=(const upcoming &) = delete;
    // Shutter n's next movement with these settings, now.
    hub_port::next_view get(int n, const ombrix::records::volet_settings &s);
    void start();
    void stop();

  private:
    // What the plan reads of a shutter's settings.
    using rules = std::tuple<int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t>;
    struct planned {
        std::optional<ombrix::plan::next_move> m;
        time_t until = 0; // valid before this instant
    };
    struct entry {
        rules r;
        hub_port::next_view v;
        time_t until = 0;
    };
    static rules rules_of(const ombrix::records::volet_settings &s);
    // With mu_ held.
    const planned &plan_for(const rules &r, const ombrix::records::volet_settings &s, time_t now);
    void fill(entry &e, const ombrix::records::volet_settings &s, time_t now);
    void loop();

    ombrix::plan::auto_place place_;
    std::function<bool(int)> changed_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<rules, planned> plans_;
    std::map<int, std::pair<entry, ombrix::records::volet_settings>> entries_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace ombrix::hub
