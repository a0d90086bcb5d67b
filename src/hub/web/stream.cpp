// The event stream of ombrix-hub's page: one libmicrohttpd callback
// response per open page, suspended while it has nothing to write, so that
// open pages cost no thread and never hold a command back.
#include <microhttpd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "base/locks.h"
#include "hub/radio/ring.h"
#include "hub/web/parts.h"

using namespace ombrix::base;

namespace ombrix::hub {

namespace {

constexpr size_t STREAM_BLOCK = 16384;
constexpr auto END_WAIT = std::chrono::seconds(2);
constexpr char STREAM_START[] = "retry: 2000\n\n";
constexpr char STREAM_PING[] = ": ping\n\n";

std::string event_of(const hub_shutter &s)
{
    return "event: volet\ndata: " + web_shutter_json(s) + "\n\n";
}

struct change {
    hub_shutter s;
    uint64_t count;
};

struct stream {
    MHD_Connection *conn;
    hub_port *port;
    std::shared_ptr<web_streams::board> board;
    uint64_t seen = 0, radio_seen = 0;
    int64_t born = 0; // on the hub's clock
    bool started = false, suspended = false, ping = false;
    bool ending = false;             // made room for a newer one
    std::deque<std::string> pending; // whole events, so no chunk splits one
    std::atomic<bool> gone{false};
};

} // namespace

// Shared with the port's listener, which may outlive the server.
struct web_streams::board {
    // Also the streams' fields; held while the library is told to resume
    // a connection, never while the port is asked.
    checked_mutex m;
    std::mutex end_m; // never held while calling the library
    std::condition_variable ended;
    std::map<int, change> changes GUARDED_BY(m);
    uint64_t count GUARDED_BY(m) = 0;
    // The radio's last frames, as the ring keeps them (fixed size, written
    // out by each stream): a stream writes those after its own last.
    std::deque<radio_frame> radio GUARDED_BY(m);
    std::vector<std::shared_ptr<stream>> streams GUARDED_BY(m);
    std::atomic<int> open{0};
    bool stopping GUARDED_BY(m) = false;

    // A suspended connection stays until resumed, so only one that is
    // suspended is resumed, and only once.
    void wake(stream &s) REQUIRES(m)
    {
        if (!s.suspended)
            return;
        s.suspended = false;
        MHD_resume_connection(s.conn);
    }
    void prune() REQUIRES(m)
    {
        streams.erase(
            std::remove_if(streams.begin(), streams.end(),
                           [](const std::shared_ptr<stream> &s) { return s->gone.load(); }),
            streams.end());
    }
};

namespace {

// What the stream has to write, the first time everything as it stands
// (the snapshot taken outside the lock).
void fill(stream &s, web_streams::board &b) REQUIRES(b.m)
{
    if (!s.started) {
        s.started = true;
        s.seen = b.count;
        s.radio_seen = b.radio.empty() ? 0 : b.radio.back().seq; // the page reads the rest
        std::vector<hub_shutter> now;
        {
            checked_unlock u(b.m);
            now = s.port->snapshot();
        }
        s.pending.push_back(STREAM_START);
        for (const hub_shutter &sh : now)
            s.pending.push_back(event_of(sh));
    }
    if (s.pending.empty()) {
        for (const auto &[n, c] : b.changes)
            if (c.count > s.seen)
                s.pending.push_back(event_of(c.s));
        s.seen = b.count;
        for (const radio_frame &f : b.radio)
            if (f.seq > s.radio_seen)
                s.pending.push_back("event: radio\ndata: " + radio_frame_json(f, f.at) + "\n\n");
        if (!b.radio.empty())
            s.radio_seen = b.radio.back().seq;
    }
    if (s.pending.empty() && s.ping)
        s.pending.push_back(STREAM_PING);
    s.ping = false;
}

ssize_t read_stream(void *cls, uint64_t, char *buf, size_t max)
{
    stream &s = **static_cast<std::shared_ptr<stream> *>(cls);
    web_streams::board &b = *s.board;
    checked_lock l(b.m);
    if (b.stopping || s.ending)
        return MHD_CONTENT_READER_END_OF_STREAM;
    fill(s, b);
    if (s.pending.empty()) {
        s.suspended = true;
        MHD_suspend_connection(s.conn);
        return 0;
    }
    size_t n = 0;
    while (!s.pending.empty() && n + s.pending.front().size() <= max) {
        std::memcpy(buf + n, s.pending.front().data(), s.pending.front().size());
        n += s.pending.front().size();
        s.pending.pop_front();
    }
    if (n == 0) { // an event longer than the library's buffer: in parts
        std::string &front = s.pending.front();
        n = std::min(max, front.size());
        std::memcpy(buf, front.data(), n);
        front.erase(0, n);
    }
    return ssize_t(n);
}

void free_stream(void *cls)
{
    auto *held = static_cast<std::shared_ptr<stream> *>(cls);
    std::shared_ptr<web_streams::board> keep = (*held)->board;
    (*held)->gone = true;
    delete held;
    std::lock_guard<std::mutex> l(keep->end_m);
    if (keep->open.fetch_sub(1) == 1)
        keep->ended.notify_all();
}

} // namespace

web_streams::web_streams(hub_port &port) : port_(port), b_(std::make_shared<board>()) {}

// The library let go of every stream by now (the server stopped first);
// the registry and the streams point at each other.
web_streams::~web_streams()
{
    checked_lock l(b_->m);
    b_->streams.clear();
}

void web_streams::watch()
{
    {
        checked_lock l(b_->m);
        b_->stopping = false;
    }
    if (watching_)
        return;
    watching_ = true;
    std::weak_ptr<board> weak = b_;
    port_.watch([weak](const hub_shutter &s) {
        std::shared_ptr<board> b = weak.lock();
        if (!b)
            return;
        checked_lock l(b->m);
        b->changes[s.n] = change{s, ++b->count};
        for (auto &st : b->streams)
            b->wake(*st);
    });
    port_.watch_radio([weak](const radio_frame &f) {
        std::shared_ptr<board> b = weak.lock();
        if (!b)
            return;
        checked_lock l(b->m);
        b->radio.push_back(f);
        if (b->radio.size() > RADIO_KEPT)
            b->radio.pop_front();
        for (auto &st : b->streams)
            b->wake(*st);
    });
}

MHD_Response *web_streams::open(MHD_Connection *c, bool owner, int64_t now)
{
    auto s = std::make_shared<stream>();
    s->conn = c;
    s->port = &port_;
    s->board = b_;
    s->born = now;
    b_->open.fetch_add(1);
    auto *held = new std::shared_ptr<stream>(s);
    MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, STREAM_BLOCK, read_stream,
                                                        held, free_stream);
    if (r == nullptr) {
        delete held;
        b_->open.fetch_sub(1);
        return nullptr;
    }
    bool room = true;
    {
        checked_lock l(b_->m);
        b_->prune();
        int live = 0;
        stream *oldest = nullptr;
        for (auto &st : b_->streams)
            if (!st->ending) {
                ++live;
                if (oldest == nullptr || st->born < oldest->born)
                    oldest = st.get();
            }
        if (live >= WEB_STREAMS_MAX) {
            room = oldest != nullptr && (owner || std::chrono::nanoseconds(now - oldest->born) >=
                                                      std::chrono::seconds(WEB_STREAM_KEEP_S));
            if (room) {
                oldest->ending = true;
                b_->wake(*oldest);
            }
        }
        if (room)
            b_->streams.push_back(s);
    }
    if (!room) {
        MHD_destroy_response(r); // frees the stream
        return nullptr;
    }
    return r;
}

void web_streams::ping_all()
{
    checked_lock l(b_->m);
    b_->prune();
    for (auto &s : b_->streams) {
        s->ping = true;
        b_->wake(*s);
    }
}

void web_streams::end_all()
{
    {
        checked_lock l(b_->m);
        b_->stopping = true;
        for (auto &s : b_->streams)
            b_->wake(*s);
    }
    std::unique_lock<std::mutex> l(b_->end_m);
    b_->ended.wait_for(l, END_WAIT, [this] { return b_->open.load() == 0; });
}

} // namespace ombrix::hub
