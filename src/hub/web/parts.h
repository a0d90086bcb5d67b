// Inside ombrix-hub's web server: the bounds every request meets
// (web/guard.cpp), the event stream (web/stream.cpp) and the routing over
// libmicrohttpd (web/server.cpp). Times are arguments, so that the bounds can be
// read without a clock.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/locks.h"
#include "hub/hub.h"

struct MHD_Connection;
struct MHD_Response;

namespace ombrix::hub {

using web_clock = std::chrono::steady_clock;

// clang-format off
inline constexpr size_t   WEB_BODY_MAX       = 256;   // {"position": 100} is 17 bytes
inline constexpr size_t   WEB_HEAD_MAX       = 16384; // request line and headers
inline constexpr size_t   WEB_MEMORY_MAX     = 65536; // the library's buffers for one connection
inline constexpr unsigned WEB_CONNECTIONS    = 384;   // open at once, streams included
inline constexpr unsigned WEB_PER_ADDRESS    = 192;   // of them from one address
inline constexpr unsigned WEB_SPARE          = 64;    // kept free: the oldest without the token cut
inline constexpr int      WEB_REQUEST_S      = 5;     // head and body, from the connection's start
inline constexpr unsigned WEB_IDLE_S         = 5;     // silence allowed while writing
inline constexpr int      WEB_STREAMS_MAX    = 128;   // open event streams
inline constexpr int      WEB_STREAM_KEEP_S  = 60;    // on the hub's clock: none cut younger
inline constexpr int      WEB_STREAM_PING_S  = 15;    // comment line that finds dead clients
inline constexpr double   WEB_RATE_PER_S     = 30;    // requests without the token, per address...
inline constexpr double   WEB_RATE_BURST     = 150;   // ...after a burst of this many,
inline constexpr double   WEB_RATE_DEBT      = 300;   // refused ones counted down to this debt
inline constexpr size_t   WEB_RATE_ADDRESSES = 1024;  // addresses remembered
inline constexpr int      WEB_LOG_WINDOW_S   = 60;    // refused requests logged...
inline constexpr int      WEB_LOG_PER_WINDOW = 20;    // ...at most this many a window
inline constexpr size_t   WEB_LOG_PATH_MAX   = 80;    // bytes of a path in the log
// clang-format on

// The token of [http] token_file ("" without one); code 2 with a French
// message when refused.
hub_result web_load_token(const std::string &file, std::string &token);
// An Authorization header (nullptr when absent) that carries token.
bool web_bearer_ok(const char *authorization, const std::string &token);
// Why a call to the API from a browser page is refused (nullptr: it is not);
// the header values are nullptr when absent.
const char *web_origin_refusal(const char *host, const char *origin, const char *fetch_site,
                               bool has_token);
// A path with a ".." segment.
bool web_has_dot_segment(const std::string &path);
// The library's unescaper: %HH decoded in place, the new length. A control
// byte, sent raw or encoded (%00 included, which would end the C string
// the path reaches the routes as), comes out as DEL, which web_has_control
// finds.
size_t web_unescape(char *s);
bool web_has_control(const std::string &path);
// A client's address as the journal writes it, and the key the rate table
// counts it under (an IPv6 address by its /64, what one subscriber holds).
std::string web_address_text(const sockaddr *a);
std::string web_rate_key(const sockaddr *a);

// What a path's placeholders held, for web_match_path.
struct web_path_args {
    int n = -1;                       // {n}: a shutter's number; -1 when not one the API takes
    std::string group;                // {groupe}: a group's id, checked by the caller
    const order_row *order = nullptr; // {ordre}: any order; {ordre_groupe}: one a group takes
};
// Whether path has pattern's shape, level by level ("/api/volets/{n}/{ordre}"):
// a literal level the same, a placeholder as above.
bool web_match_path(std::string_view pattern, std::string_view path, web_path_args &out);
// GET /api/groupes: each group with its members, its state and position.
std::string web_groups_json(const std::vector<hub_group> &groups,
                            const std::vector<hub_shutter> &snapshot);
// The address the journal gives for the page; any when it listens on every
// address of the machine.
std::string web_page_address(const std::string &host, int port, bool &any);
// The socket address of [http] listen's host: a literal, or a name such as
// localhost.
bool web_resolve(const std::string &host, int port, sockaddr_storage &out);
// A shutter as the API and the event stream write it.
// next_line: the page's « Prochain : … » line, "" for none (and in events).
std::string web_shutter_json(const hub_shutter &s, const std::string &next_line = "");

// Requests per address without the token: a token bucket each. Refused
// requests still cost, down to a debt, so a flood stays refused for a while
// after it ends; when the table is full, the addresses forgotten first are
// those that spent least (a full bucket is as good as none), never the
// worst offenders.
class web_rate_table {
  public:
    bool allow(const std::string &key, web_clock::time_point now);
    size_t size() const;

  private:
    struct bucket {
        double tokens;
        web_clock::time_point last;
    };
    static double refilled(const bucket &b, web_clock::time_point now);
    void make_room(web_clock::time_point now) REQUIRES(m_);
    mutable ombrix::base::checked_mutex m_;
    std::unordered_map<std::string, bucket> buckets_ GUARDED_BY(m_);
};

// One journal line per refused request, at most WEB_LOG_PER_WINDOW a
// window; the headers, where a token travels, are never written.
class web_refusal_log {
  public:
    void refused(int status, const char *why, const std::string &method, const std::string &path,
                 const std::string &from, web_clock::time_point now);

  private:
    ombrix::base::checked_mutex m_;
    web_clock::time_point window_ GUARDED_BY(m_){};
    int lines_ GUARDED_BY(m_) = 0, dropped_ GUARDED_BY(m_) = 0;
};

// Every open connection: those whose request is not in within
// WEB_REQUEST_S of their start are cut (the library's own timeout counts
// silence only, and a byte every two seconds is not silence); when all but
// WEB_SPARE of the library's WEB_CONNECTIONS are taken, each new one cuts
// the oldest that did not show the token, so that the owner's request,
// whole at once, always finds a slot. Event streams are exempt once
// answered: they have their own bound.
class web_deadlines {
  public:
    void opened(MHD_Connection *c, int fd, web_clock::time_point now);
    void closed(MHD_Connection *c);
    void exempt(MHD_Connection *c);
    void owner(MHD_Connection *c); // its head carried the token
    void cut_overdue(web_clock::time_point now);

  private:
    struct entry {
        int fd;
        web_clock::time_point start;
        bool exempt = false, owner = false, cut = false;
    };
    void cut(entry &e) REQUIRES(m_);
    ombrix::base::checked_mutex m_;
    std::unordered_map<MHD_Connection *, entry> open_ GUARDED_BY(m_);
    size_t live_ GUARDED_BY(m_) = 0; // not cut
};

// The Server-Sent Events of state changes. The latest state of each
// shutter is kept with the change count that brought it, so a stream
// writes only what changed since it last wrote, however many changes came
// meanwhile: the core never waits for a slow page. A stream with nothing to
// write is suspended, and resumed by a change, a ping or the end.
class web_streams {
  public:
    explicit web_streams(hub_port &port);
    ~web_streams();
    // Lets streams open (again, after end_all), and registers with the port
    // once: the listener outlives this object safely.
    void watch();
    // A response for a new stream on c, or nullptr when WEB_STREAMS_MAX are
    // open and none can go. A full table makes room by ending its oldest
    // stream: for a request with the token whatever its age, for another
    // once that stream is WEB_STREAM_KEEP_S old (now: the hub's clock, ns).
    // A client that reads nothing or vanished holds its stream no longer.
    MHD_Response *open(MHD_Connection *c, bool owner, int64_t now);
    void ping_all();
    // Ends every stream and waits, a bounded time, for the library to let
    // them go: none may stay suspended when the server stops.
    void end_all();

    struct board;

  private:
    hub_port &port_;
    std::shared_ptr<board> b_;
    bool watching_ = false;
};

} // namespace ombrix::hub
