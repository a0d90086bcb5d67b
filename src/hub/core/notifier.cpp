// The notifier: listeners are told of each change on a thread of their
// own, so that the worker never waits for a broker or a page; the
// positions are saved from here too, coalesced for the SD card's sake.
#include <algorithm>

#include "hub/core/rooms.h"

namespace {

// A group's movement is a change every train for its members: saved once
// the changes pause this long, and at the latest this long after the first
// one not saved, instead of once a second all along.
constexpr int64_t SAVE_QUIET_NS = 2 * NS_PER_S;
constexpr int64_t SAVE_LATEST_NS = 10 * NS_PER_S;

} // namespace

hub_notifier::hub_notifier(hub_clock &clock) : clock_(clock) { clock_.on_move(mu_, cv_); }

void hub_notifier::listen(std::function<void(const hub_shutter &)> listener)
{
    std::lock_guard g(listeners_mu_);
    listeners_.push_back(std::move(listener));
}

void hub_notifier::post(const hub_shutter &s, bool save)
{
    std::lock_guard g(mu_);
    queue_.emplace_back(s, save);
    cv_.notify_one();
}

void hub_notifier::want_save()
{
    std::lock_guard g(mu_);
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
    thread_ = std::thread([this] { loop(); });
}

void hub_notifier::stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard g(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    thread_.join();
}

void hub_notifier::loop()
{
    std::unique_lock lk(mu_);
    for (;;) {
        while (!queue_.empty()) {
            auto [s, save] = queue_.front();
            queue_.pop_front();
            lk.unlock();
            {
                std::lock_guard g(listeners_mu_);
                for (auto &l : listeners_)
                    l(s);
            }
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
