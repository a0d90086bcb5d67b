// The notifier: listeners are told of each change on a thread of their
// own, so that the worker never waits for a broker or a page; the
// positions are saved from here too, coalesced for the SD card's sake.
#include <algorithm>

#include "hub/core/rooms.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::hub {

namespace {

// A group's movement is a change every train for its members: saved once
// the changes pause this long, and at the latest this long after the first
// one not saved, instead of once a second all along.
constexpr int64_t SAVE_QUIET_NS = 2 * NS_PER_S;
constexpr int64_t SAVE_LATEST_NS = 10 * NS_PER_S;

} // namespace

hub_notifier::hub_notifier(hub_clock &clock) : clock_(clock) { clock_.on_move(mu_, cv_); }

void hub_notifier::listen(listener l)
{
    checked_lock g(mu_);
    auto more = std::make_shared<std::vector<listener>>(*listeners_);
    more->push_back(std::move(l));
    listeners_ = std::move(more);
}

void hub_notifier::post(const hub_shutter &s, bool save)
{
    checked_lock g(mu_);
    queue_.emplace_back(s, save);
    cv_.notify_one();
}

void hub_notifier::want_save()
{
    checked_lock g(mu_);
    changed();
    cv_.notify_one();
}

void hub_notifier::changed()
{
    int64_t now = clock_.now();
    if (!save_wanted_)
        first_unsaved_ = now;
    save_wanted_ = true;
    last_change_ = now;
}

void hub_notifier::start(std::function<void()> save)
{
    save_ = std::move(save);
    thread_ = std::thread([this] {
        name_this_thread("hub-notifier");
        loop();
    });
}

void hub_notifier::stop()
{
    if (!thread_.joinable())
        return;
    {
        checked_lock g(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    thread_.join();
}

void hub_notifier::loop()
{
    checked_unique_lock lk(mu_);
    for (;;) {
        while (!queue_.empty()) {
            auto [s, save] = queue_.front();
            queue_.pop_front();
            std::shared_ptr<const std::vector<listener>> told = listeners_;
            lk.unlock();
            for (const listener &l : *told)
                l(s);
            lk.lock();
            if (save)
                changed();
        }
        if (stop_)
            return; // the hub saves once more after every thread
        int64_t due = last_save_ == NO_TIME
                          ? NO_TIME
                          : std::min(last_change_ + SAVE_QUIET_NS, first_unsaved_ + SAVE_LATEST_NS);
        if (save_wanted_ && (due == NO_TIME || clock_.now() >= due)) {
            save_wanted_ = false;
            last_save_ = clock_.now();
            lk.unlock();
            save_();
            lk.lock();
            continue;
        }
        if (queue_.empty() && !stop_)
            clock_.wait(cv_, lk, save_wanted_ ? due : NO_TIME);
    }
}

} // namespace ombrix::hub
