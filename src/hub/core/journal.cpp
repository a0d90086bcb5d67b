// The hub's journal: one French line per event on standard output, which
// the service manager keeps; a line repeated within a minute is counted.
// The rooms only queue their lines (under the journal's own mutex, the last
// of the hub's); a thread of the journal writes them with no lock held, so
// that an output nobody reads stalls no order.
#include <signal.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "base/locks.h"
#include "hub/hub.h"
#include "hub/texts.h"

using namespace ombrix::base;

namespace ombrix::hub {

namespace {

using steady = std::chrono::steady_clock;
using tp = steady::time_point;

// What waits for a stalled output at most; beyond, lines are counted.
constexpr size_t PENDING_MAX = 1 << 20;

class journal {
  public:
    // Started with the first line; the process's end writes what is left.
    ~journal()
    {
        {
            checked_lock g(mu_);
            if (!thread_.joinable())
                return;
            stop_ = true;
            cv_.notify_all();
        }
        thread_.join();
    }

    void add(bool merge, const char *line) EXCLUDES(mu_)
    {
        checked_lock g(mu_);
        tp now = steady::now();
        auto it = recent_.find(line);
        if (merge && it != recent_.end() && now - it->second.first < std::chrono::minutes(1)) {
            ++it->second.second;
            return;
        }
        unsigned skipped = it != recent_.end() ? it->second.second : 0;
        if (recent_.size() > 512)
            recent_.clear();
        recent_[line] = {now, 0};
        std::string text = line;
        if (skipped > 0) {
            char more[128];
            std::snprintf(more, sizeof more, HUB_LOG_REPEATED, skipped);
            text += more;
        } else {
            text += '\n';
        }
        if (pending_.size() + text.size() > PENDING_MAX) {
            ++lost_;
            return;
        }
        pending_ += text;
        ++queued_;
        if (!thread_.joinable())
            start();
        cv_.notify_one();
    }

    void written() EXCLUDES(mu_)
    {
        checked_unique_lock lk(mu_);
        uint64_t mark = queued_;
        while (written_ < mark)
            done_cv_.wait(lk.native());
    }

  private:
    // With every signal blocked, whichever thread logs first: the stop
    // signals are the main thread's to take.
    void start() REQUIRES(mu_)
    {
        sigset_t all, was;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &was);
        thread_ = std::thread([this] { loop(); });
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
    }

    void loop() EXCLUDES(mu_)
    {
        name_this_thread("hub-journal");
        checked_unique_lock lk(mu_);
        for (;;) {
            while (pending_.empty() && lost_ == 0 && !stop_)
                cv_.wait(lk.native());
            if (pending_.empty() && lost_ == 0)
                return;
            std::string text;
            text.swap(pending_);
            uint64_t upto = queued_;
            if (lost_ > 0) {
                char more[128];
                std::snprintf(more, sizeof more, HUB_LOG_LOST, lost_);
                text += more;
                lost_ = 0;
            }
            lk.unlock();
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            lk.lock();
            written_ = upto;
            done_cv_.notify_all();
        }
    }

    checked_mutex mu_;
    std::condition_variable cv_, done_cv_;
    std::map<std::string, std::pair<tp, unsigned>> recent_ GUARDED_BY(mu_);
    std::string pending_ GUARDED_BY(mu_);
    unsigned long lost_ GUARDED_BY(mu_) = 0;
    uint64_t queued_ GUARDED_BY(mu_) = 0, written_ GUARDED_BY(mu_) = 0; // lines
    bool stop_ GUARDED_BY(mu_) = false;
    std::thread thread_ GUARDED_BY(mu_);
};

journal &the_journal()
{
    static journal j;
    return j;
}

void write_line(bool merge, const char *fmt, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    the_journal().add(merge, buf);
}

} // namespace

void hub_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_line(true, fmt, ap);
    va_end(ap);
}

void hub_log_written() { the_journal().written(); }

void hub_log_always(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_line(false, fmt, ap);
    va_end(ap);
}

} // namespace ombrix::hub
