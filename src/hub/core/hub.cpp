// The hub object: it owns every room, hands each the others it needs, and
// is the port the MQTT link, the web server and the radio listener use.
// The main thread takes the signals for every thread and stops the rooms.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/base.h"
#include "gpio/gpio.h"
#include "hub/core/rooms.h"
#include "hub/core/service.h"
#include "hub/texts.h"
#include "plan/plan.h"
#include "records/kinds.h"
#include "rts/rts.h"

using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::plan;

namespace ombrix::hub {

namespace {

// The exit guard's signals and the service manager's: blocked in every
// thread (each inherits the mask), so that none runs a handler, and taken
// by the main thread alone.
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP};

sigset_t stop_signals()
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : STOP_SIGNALS)
        sigaddset(&s, sig);
    return s;
}

} // namespace

hub::hub(const hub_config &cfg, pins &pins, bool virtual_time)
    : cfg_(cfg), clock_(virtual_time), notifier_(clock_), state_(cfg_, clock_, notifier_),
      store_(state_), worker_(state_, pins), watcher_(state_), presses_(state_),
      upcoming_(auto_place{cfg.lat, cfg.lon},
                [this](int n) {
                    // Told as a change of the shutter, for its next movement.
                    checked_lock g(state_.mutex());
                    shutter_rec *r = state_.find(n);
                    if (r == nullptr)
                        return false;
                    state_.notify(*r, true, false);
                    return true;
                }),
      control_(clock_, worker_), link_(cfg_, *this, clock_), radio_(cfg_, *this, clock_)
{
#ifdef OMBRIX_HUB_WEB
    web_ = std::make_unique<web_server>(cfg_, *this);
#endif
    if (cfg_.radio_listen.empty())
        heard_.set_status(HUB_RADIO_NONE);
    if (!cfg_.backup_dir.empty()) {
        // The hub's clock: on virtual time, tests state the instants of the copy.
        backup_ = std::make_unique<backup_mirror>(
            cfg_.config_dir, cfg_.backup_dir, [this] { return clock_.now() / 1000000; },
            backup_mirror::logger{}, &clock_);
        backup_->on_status([this](const std::string &s) { link_.backup_status(s); });
        // The watcher's events are the backup's: one watch on config/.
        watcher_.also_tell([b = backup_.get()](const dir_change *c) {
            if (c == nullptr)
                b->changed();
            else if (c->left())
                b->deleted(c->name);
            else
                b->changed(c->name);
        });
    }
}

hub::~hub() { stop(); }

hub_result hub::start()
{
    if (check_dir_config(cfg_.config_dir) != 0)
        return {2, strf(HUB_ERR_NO_DIR, cfg_.config_dir.c_str())};
    if (hub_result r = watcher_.start(); !r.ok())
        return r;
    started_ = true;
    state_.rescan(true);
    if (hub_result r = check_groups(); !r.ok())
        return r;
    store_.load();
    notifier_.start([this] { store_.save(); });
    worker_.start();
    if (cfg_.has_place)
        upcoming_.start();
    hub_result r;
    if (const char *path = std::getenv("OMBRIX_HUB_CLOCK_SOCKET"); clock_.is_virtual() && path)
        r = control_.start(path);
    if (r.ok() && backup_)
        r = backup_->start(false);
    if (r.ok() && cfg_.mqtt)
        r = link_.start();
    if (r.ok() && cfg_.http && !web_)
        r = {2, HUB_ERR_NO_WEB};
    if (r.ok() && cfg_.http)
        r = web_->start();
    if (r.ok())
        r = radio_.start();
    if (!r.ok())
        return r;
    size_t count;
    {
        checked_lock g(state_.mutex());
        count = state_.recs().size();
    }
    hub_log(HUB_LOG_START, cfg_.config_dir.c_str(), count);
    return {};
}

// Every member of a group names a shutter of config/: a typing error in a
// number would otherwise leave a shutter out of every group order.
hub_result hub::check_groups() const
{
    checked_lock g(state_.mutex());
    for (const hub_group &grp : cfg_.groups)
        for (int n : grp.shutters)
            if (state_.find(n) == nullptr)
                return {2, strf(HUB_ERR_GROUP_MEMBER, grp.id.c_str(), n, cfg_.config_dir.c_str())};
    return {};
}

hub_port::next_view hub::next_movement(int n) const
{
    if (!cfg_.has_place)
        return {};
    volet_settings s;
    {
        checked_lock g(state_.mutex());
        const shutter_rec *r = state_.find(n);
        if (r == nullptr)
            return {};
        s = r->s;
    }
    return upcoming_.get(n, s);
}

void hub::refuse_orders()
{
    checked_lock g(state_.mutex());
    state_.refuse_orders();
}

void hub::stop()
{
    if (!started_)
        return;
    refuse_orders();
    radio_.stop();
    if (web_)
        web_->stop();
    worker_.stop();
    if (backup_)
        backup_->stop(); // what the write gap still held back
    watcher_.stop();
    control_.stop();
    upcoming_.stop();
    notifier_.stop(); // what is queued reaches the link before it goes
    store_.save();
    link_.stop();
    started_ = false;
}

std::vector<hub_shutter> hub::snapshot() const
{
    std::vector<hub_shutter> out;
    checked_lock g(state_.mutex());
    int64_t now = clock_.now();
    for (auto &[n, r] : state_.recs())
        out.push_back(state_.snapshot_of(r, now));
    return out;
}

hub_result hub::submit(int n, hub_order order, int position)
{
    auto refuse = [](int status, std::string why) { return hub_result{status, std::move(why)}; };
    checked_lock g(state_.mutex());
    if (state_.stopping())
        return refuse(409, HUB_REJ_STOPPING);
    shutter_rec *found = state_.find(n);
    if (found == nullptr)
        return refuse(404, strf(HUB_REJ_UNKNOWN, n));
    shutter_rec &r = *found;
    const shutter_kind *k = kind_of(r.s.type);
    switch (order_row_of(order).need) {
    case NEED_NOTHING: break;
    case NEED_STOP:
        if (k == nullptr || !k->can_stop)
            return refuse(409, strf(HUB_REJ_NO_STOP, n));
        break;
    case NEED_PAIR:
        if (k == nullptr || !k->can_pair)
            return refuse(409, strf(HUB_REJ_NO_PROG, n));
        break;
    case NEED_POSITION:
        if (position < 0 || position > 100)
            return refuse(400, strf(HUB_REJ_RANGE, position));
        if (k == nullptr || !k->can_position || !r.m.timed())
            return refuse(409, strf(HUB_REJ_NO_POSITION, n));
        break;
    }
    int64_t now = clock_.now();
    while (!r.accepted.empty() && now - r.accepted.front() > RATE_WINDOW_NS)
        r.accepted.pop_front();
    if (int(r.accepted.size()) >= RATE_ORDERS)
        return refuse(429, strf(HUB_REJ_FLOOD, n));
    if (state_.queue_full())
        return refuse(429, HUB_REJ_FULL);
    r.accepted.push_back(now);
    job j;
    j.n = n;
    j.order = order;
    j.position = position;
    state_.enqueue(j);
    return {};
}

void hub::watch(std::function<void(const hub_shutter &)> listener)
{
    notifier_.listen(std::move(listener));
}

std::string hub::device_key(int n) const
{
    checked_lock g(state_.mutex());
    const shutter_rec *r = state_.find(n);
    return r == nullptr ? "" : r->key;
}

void hub::radio_press(uint32_t id, int counter, int command)
{
    presses_.press(id, counter, command);
}

void hub::radio_heard(const rtl_press &p)
{
    radio_frame f;
    f.id = p.id;
    f.counter = uint16_t(p.counter);
    f.command = uint8_t(p.command);
    f.repeat = p.repeat;
    f.rssi = p.rssi;
    f.snr = p.snr;
    f.noise = p.noise;
    f.who = presses_.press(p.id, p.counter, p.command);
    heard_.add(f, clock_.now());
}

void block_hub_signals()
{
    sigset_t s = stop_signals();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

hub_result run_hub(const hub_config &cfg, pins &pins)
{
    const char *pins_clock = std::getenv("OMBRIX_GPIO_CLOCK");
    const char *control = std::getenv("OMBRIX_HUB_CLOCK_SOCKET");
    bool virtual_time = pins_clock != nullptr && std::strcmp(pins_clock, "virtual") == 0 &&
                        control != nullptr && *control != '\0';
    hub h(cfg, pins, virtual_time);
    service_link sd;
    hub_result r = h.start();
    if (r.ok()) {
        std::string status = service_status(cfg, h.snapshot().size());
        hub_log_written(); // « démarré » is in the journal when the manager hears
        sd.ready(status);
        auto alive = [&h] { return h.alive(); };
        serve_until_signal(stop_signals(), sd, alive, status);
        sd.stopping(HUB_STATUS_STOPPING);
    }
    h.refuse_orders();
    h.stop();
    return r;
}

} // namespace ombrix::hub
