// Web page and REST API of ombrix-hub on GNU libmicrohttpd: the page
// compiled into the program, JSON calls that queue orders for the core, and
// a Server-Sent Events stream of state changes (web/stream.cpp).
//
// One thread polls every connection, so a slow client holds nobody else. A
// request is judged on its head, before any body is read; the only body
// read is a set position's, at most WEB_BODY_MAX bytes. Every answer closes
// its connection, so that every head meets the bounds.
#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/base.h"
#include "base/locks.h"
#include "hub/hub.h"
#include "hub/model/groups.h"
#include "hub/texts.h"
#include "hub/web/parts.h"
#include "records/kinds.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::hub {

// Callbacks return enum MHD_Result since 0.9.71, an int before.
#if MHD_VERSION >= 0x00097100
using mhd_result = enum MHD_Result;
#else
using mhd_result = int;
#endif

namespace {

constexpr auto TICK = std::chrono::milliseconds(200); // how late a deadline can be cut
constexpr char JSON_TYPE[] = "application/json; charset=utf-8";

constexpr const char *PAGE_HEADERS[][2] = {
    {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; "
                                "connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-cache"},
};

// What the page's placeholders become.
constexpr const char *PAGE_TEXTS[][2] = {
    {"@HUB_PAGE_PAIR@", HUB_PAGE_PAIR},
    {"@HUB_PAGE_UNPAIR@", HUB_PAGE_UNPAIR},
};

using header_list = std::initializer_list<std::pair<const char *, const char *>>;

std::string json_text(const nlohmann::ordered_json &j)
{
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string html_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

const char *header(MHD_Connection *c, const char *name)
{
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

bool same_name(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b))
            return false;
    return *a == *b;
}

// What the bounds need of a head, read in one pass.
struct head_view {
    size_t size = 0; // the bytes as the client sent them, near enough
    int lengths = 0; // Content-Length headers
    bool chunked = false;
};

mhd_result add_header(void *cls, MHD_ValueKind kind, const char *key, const char *value)
{
    auto &h = *static_cast<head_view *>(cls);
    h.size += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
    if (kind == MHD_HEADER_KIND) {
        h.lengths += same_name(key, "Content-Length");
        h.chunked = h.chunked || same_name(key, "Transfer-Encoding");
    }
    return MHD_YES;
}

// The library holds up to WEB_MEMORY_MAX of a head, the API takes WEB_HEAD_MAX.
head_view view_head(MHD_Connection *c, const std::string &method, const std::string &path)
{
    head_view h;
    h.size = method.size() + path.size() + 12;
    MHD_get_connection_values(c, MHD_HEADER_KIND, add_header, &h);
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, add_header, &h);
    return h;
}

size_t unescape(void *, MHD_Connection *, char *s) { return web_unescape(s); }

const web_file *page_file(const std::string &path)
{
    for (size_t i = 0; i < WEB_FILE_COUNT; ++i)
        if (path == WEB_FILES[i].path)
            return &WEB_FILES[i];
    return nullptr;
}

MHD_Response *text_response(const std::string &body, const char *type)
{
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r != nullptr)
        MHD_add_response_header(r, "Content-Type", type);
    return r;
}

// The request a connection is on, kept from its head to its end.
struct request {
    std::string method, path, from;
    int n = -1;
    const hub_group *group = nullptr; // an order for a group rather than shutter n
    const order_row *order = nullptr;
    std::string body;
    bool too_long = false;
};

// The kind's name as the page shows it: the summary's label, unpadded.
std::string kind_label(const shutter_kind *k)
{
    std::string l = k != nullptr ? k->label : "inconnu";
    while (!l.empty() && l.back() == ' ')
        l.pop_back();
    return l;
}

} // namespace

std::string web_shutter_json(const hub_shutter &s, const std::string &next_line)
{
    if (s.position == -2)
        return json_text({{"numero", s.n}, {"retire", true}});
    const shutter_kind *k = kind_of(s.type);
    const char *type = k != nullptr ? k->key : "inconnu";
    nlohmann::ordered_json takes = nlohmann::ordered_json::array();
    for (int i = 0; i < HUB_ORDER_COUNT; ++i)
        if (shutter_takes(s, HUB_ORDERS[i].order))
            takes.push_back(HUB_ORDERS[i].word);
    nlohmann::ordered_json j = {{"numero", s.n},
                                {"nom", s.name},
                                {"type", type},
                                {"libelle", kind_label(k)},
                                {"etat", state_word(s.state)},
                                {"position", s.position},
                                {"positionnable", s.positionable},
                                {"capacites", takes}};
    if (s.repeat > 0)
        j["repetitions"] = s.repeat;
    if (!next_line.empty())
        j["prochain"] = next_line;
    return json_text(j);
}

struct web_server::impl {
    hub_config cfg;
    hub_port &port;
    std::string token, page_html;
    web_rate_table rates;
    web_refusal_log refusals;
    web_deadlines deadlines;
    web_streams streams;
    MHD_Daemon *daemon = nullptr;
    std::atomic<bool> stopping{false};
    std::thread ticker;
    // Held by the ticker while it cuts and pings: before the guard's and
    // the streams' mutexes.
    checked_mutex tick_m;
    std::condition_variable tick_cv;
    bool tick_stop GUARDED_BY(tick_m) = false;

    impl(const hub_config &c, hub_port &p) : cfg(c), port(p), streams(p) {}

    hub_result start();
    void stop();
    void tick();
    void build_page();
    mhd_result send(MHD_Connection *c, int status, MHD_Response *r, header_list extra);
    mhd_result send_text(MHD_Connection *c, int status, const std::string &body, const char *type,
                         header_list extra = {});
    mhd_result fail(MHD_Connection *c, const request &rq, int status, const char *why,
                    header_list extra = {});
    mhd_result judge(MHD_Connection *c, request &rq);
    mhd_result serve_page(MHD_Connection *c, const request &rq);
    mhd_result serve_api(MHD_Connection *c, request &rq, bool owner);
    // The routes' handlers (ROUTES below).
    using handler = mhd_result (impl::*)(MHD_Connection *, request &, const web_path_args &, bool);
    mhd_result list_shutters(MHD_Connection *c, request &, const web_path_args &, bool);
    mhd_result open_stream(MHD_Connection *c, request &rq, const web_path_args &, bool owner);
    mhd_result backup_state(MHD_Connection *c, request &, const web_path_args &, bool);
    mhd_result radio_heard(MHD_Connection *c, request &, const web_path_args &, bool);
    mhd_result list_groups(MHD_Connection *c, request &, const web_path_args &, bool);
    mhd_result shutter_order(MHD_Connection *c, request &rq, const web_path_args &a, bool);
    mhd_result group_order(MHD_Connection *c, request &rq, const web_path_args &a, bool);
    mhd_result take_order(MHD_Connection *c, request &rq);
    // Every REST route: its path, the methods it takes (the Allow header a
    // request with another gets) and its handler. A path no route has is 404.
    struct route {
        const char *pattern;
        const char *allow;
        handler run;
    };
    static const route ROUTES[];
    mhd_result run_order(MHD_Connection *c, const request &rq);

    static mhd_result on_request(void *cls, MHD_Connection *c, const char *url, const char *method,
                                 const char *, const char *upload, size_t *upload_size,
                                 void **req_cls);
    static void on_completed(void *, MHD_Connection *, void **req_cls, MHD_RequestTerminationCode);
    static void on_connection(void *cls, MHD_Connection *c, void **,
                              MHD_ConnectionNotificationCode code);
};

mhd_result web_server::impl::on_request(void *cls, MHD_Connection *c, const char *url,
                                        const char *method, const char *, const char *upload,
                                        size_t *upload_size, void **req_cls)
{
    auto &w = *static_cast<web_server::impl *>(cls);
    auto *rq = static_cast<request *>(*req_cls);
    if (rq == nullptr) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        rq = new request;
        rq->method = method;
        rq->path = url;
        rq->from = web_address_text(info ? info->client_addr : nullptr);
        *req_cls = rq;
        return w.judge(c, *rq);
    }
    if (*upload_size > 0) {
        if (rq->body.size() + *upload_size > WEB_BODY_MAX)
            rq->too_long = true;
        else
            rq->body.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    if (rq->too_long)
        return w.fail(c, *rq, 413, HUB_WEB_ERR_TOO_LONG);
    return w.run_order(c, *rq);
}

void web_server::impl::on_completed(void *, MHD_Connection *, void **req_cls,
                                    MHD_RequestTerminationCode)
{
    delete static_cast<request *>(*req_cls);
    *req_cls = nullptr;
}

void web_server::impl::on_connection(void *cls, MHD_Connection *c, void **,
                                     MHD_ConnectionNotificationCode code)
{
    auto &w = *static_cast<web_server::impl *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        w.deadlines.closed(c);
        return;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr)
        w.deadlines.opened(c, info->connect_fd, web_clock::now());
}

mhd_result web_server::impl::send(MHD_Connection *c, int status, MHD_Response *r, header_list extra)
{
    if (r == nullptr)
        return MHD_NO;
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Connection", "close");
    for (const auto &[name, value] : extra)
        MHD_add_response_header(r, name, value);
    mhd_result ok = MHD_queue_response(c, unsigned(status), r);
    MHD_destroy_response(r);
    return ok;
}

mhd_result web_server::impl::send_text(MHD_Connection *c, int status, const std::string &body,
                                       const char *type, header_list extra)
{
    return send(c, status, text_response(body, type), extra);
}

mhd_result web_server::impl::fail(MHD_Connection *c, const request &rq, int status, const char *why,
                                  header_list extra)
{
    refusals.refused(status, why, rq.method, rq.path, rq.from, web_clock::now());
    MHD_Response *r = text_response(json_text({{"erreur", why}}) + "\n", JSON_TYPE);
    if (r != nullptr && rq.path.compare(0, 4, "/api") == 0)
        MHD_add_response_header(r, "Cache-Control", "no-store");
    return send(c, status, r, extra);
}

// The head decides: the token first, so that its holder is never limited by
// others' traffic; then the rate of everyone else, the bounds and the route.
mhd_result web_server::impl::judge(MHD_Connection *c, request &rq)
{
    const bool owner = !token.empty() && web_bearer_ok(header(c, "Authorization"), token);
    if (owner) {
        deadlines.owner(c); // a slot the table full never takes back
    } else {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (!rates.allow(web_rate_key(info ? info->client_addr : nullptr), web_clock::now()))
            return fail(c, rq, 429, HUB_WEB_ERR_RATE);
    }
    const head_view head = view_head(c, rq.method, rq.path);
    if (head.size > WEB_HEAD_MAX)
        return fail(c, rq, 400, HUB_WEB_ERR_TOO_LONG);
    // Two lengths, or a length beside chunks, are read one way here and
    // another by a proxy in front.
    if (head.lengths > 1 || (head.lengths == 1 && head.chunked))
        return fail(c, rq, 400, HUB_WEB_ERR_LENGTH);
    if (web_has_control(rq.path))
        return fail(c, rq, 400, HUB_WEB_ERR_DOTS);
    if (web_has_dot_segment(rq.path))
        return fail(c, rq, 400, HUB_WEB_ERR_DOTS);
    if (rq.path.compare(0, 5, "/api/") != 0 && rq.path != "/api")
        return serve_page(c, rq);
    if (const char *why = web_origin_refusal(header(c, "Host"), header(c, "Origin"),
                                             header(c, "Sec-Fetch-Site"), !token.empty()))
        return fail(c, rq, 403, why);
    if (!token.empty() && !owner)
        return fail(c, rq, 401, HUB_WEB_ERR_TOKEN, {{"WWW-Authenticate", "Bearer"}});
    if (stopping.load())
        return fail(c, rq, 503, HUB_WEB_ERR_STOPPING);
    return serve_api(c, rq, owner);
}

mhd_result web_server::impl::serve_page(MHD_Connection *c, const request &rq)
{
    const web_file *f = rq.path == "/" ? page_file("/index.html") : page_file(rq.path);
    if (f == nullptr)
        return fail(c, rq, 404, HUB_WEB_ERR_NOT_FOUND);
    if (rq.method != "GET" && rq.method != "HEAD")
        return fail(c, rq, 405, HUB_WEB_ERR_METHOD, {{"Allow", "GET, HEAD"}});
    const bool html = std::strcmp(f->path, "/index.html") == 0;
    MHD_Response *r =
        html ? MHD_create_response_from_buffer(
                   page_html.size(), const_cast<char *>(page_html.data()), MHD_RESPMEM_PERSISTENT)
             : MHD_create_response_from_buffer(f->size, const_cast<unsigned char *>(f->data),
                                               MHD_RESPMEM_PERSISTENT);
    if (r == nullptr)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", f->content_type);
    for (const auto &h : PAGE_HEADERS)
        MHD_add_response_header(r, h[0], h[1]);
    return send(c, 200, r, {});
}

namespace {

bool allows(const char *allow, const std::string &method)
{
    std::string_view a = allow;
    for (size_t at = 0; at < a.size();) {
        size_t end = std::min(a.find(", ", at), a.size());
        if (a.substr(at, end - at) == method)
            return true;
        at = end + 2;
    }
    return false;
}

constexpr const char *READ = "GET, HEAD";
constexpr const char *ORDER = "POST";

} // namespace

// clang-format off
const web_server::impl::route web_server::impl::ROUTES[] = {
    {"/api/volets",                          READ, &impl::list_shutters},
    {"/api/events",                          READ, &impl::open_stream},
    {"/api/sauvegarde",                      READ, &impl::backup_state},
    {"/api/radio",                           READ, &impl::radio_heard},
    {"/api/groupes",                         READ, &impl::list_groups},
    {"/api/volets/{n}/{ordre}",              ORDER, &impl::shutter_order},
    {"/api/groupes/{groupe}/{ordre_groupe}", ORDER, &impl::group_order},
};
// clang-format on

mhd_result web_server::impl::serve_api(MHD_Connection *c, request &rq, bool owner)
{
    for (const route &r : ROUTES) {
        web_path_args a;
        if (!web_match_path(r.pattern, rq.path, a))
            continue;
        if (!allows(r.allow, rq.method))
            return fail(c, rq, 405, HUB_WEB_ERR_METHOD, {{"Allow", r.allow}});
        return (this->*r.run)(c, rq, a, owner);
    }
    return fail(c, rq, 404, HUB_WEB_ERR_NOT_FOUND);
}

mhd_result web_server::impl::list_shutters(MHD_Connection *c, request &, const web_path_args &,
                                           bool)
{
    std::string body = "[";
    for (const hub_shutter &s : port.snapshot())
        body +=
            (body.size() > 1 ? ",\n" : "\n") + web_shutter_json(s, port.next_movement(s.n).line);
    return send_text(c, 200, body + "\n]\n", JSON_TYPE, {{"Cache-Control", "no-store"}});
}

mhd_result web_server::impl::open_stream(MHD_Connection *c, request &rq, const web_path_args &,
                                         bool owner)
{
    MHD_Response *r = streams.open(c, owner, port.now_ns());
    if (r == nullptr)
        return fail(c, rq, 503, HUB_WEB_ERR_STREAMS, {{"Retry-After", "10"}});
    deadlines.exempt(c);
    // Exactly this type, uncompressed: events must not wait in a compressor.
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    return send(c, 200, r, {{"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}});
}

mhd_result web_server::impl::backup_state(MHD_Connection *c, request &, const web_path_args &, bool)
{
    return send_text(c, 200, json_text({{"etat", port.backup_status()}}) + "\n", JSON_TYPE,
                     {{"Cache-Control", "no-store"}});
}

mhd_result web_server::impl::radio_heard(MHD_Connection *c, request &, const web_path_args &, bool)
{
    return send_text(c, 200, port.radio_json(), JSON_TYPE, {{"Cache-Control", "no-store"}});
}

mhd_result web_server::impl::list_groups(MHD_Connection *c, request &, const web_path_args &, bool)
{
    return send_text(c, 200, web_groups_json(cfg.groups, port.snapshot()), JSON_TYPE,
                     {{"Cache-Control", "no-store"}});
}

mhd_result web_server::impl::group_order(MHD_Connection *c, request &rq, const web_path_args &a,
                                         bool)
{
    for (const hub_group &g : cfg.groups)
        if (g.id == a.group)
            rq.group = &g;
    if (rq.group == nullptr)
        return fail(c, rq, 404, HUB_WEB_ERR_UNKNOWN_GROUP);
    rq.order = a.order;
    return take_order(c, rq);
}

mhd_result web_server::impl::shutter_order(MHD_Connection *c, request &rq, const web_path_args &a,
                                           bool)
{
    if (a.n < 0)
        return fail(c, rq, 404, HUB_WEB_ERR_UNKNOWN_SHUTTER);
    rq.n = a.n;
    rq.order = a.order;
    return take_order(c, rq);
}

// An order's head is judged; a set position's body comes before run_order.
mhd_result web_server::impl::take_order(MHD_Connection *c, request &rq)
{
    if (rq.order->order != ORDER_POSITION)
        return run_order(c, rq);
    const char *type = header(c, "Content-Type");
    if (type == nullptr || std::strncmp(type, "application/json", 16) != 0)
        return fail(c, rq, 415, HUB_WEB_ERR_MEDIA);
    const char *length = header(c, "Content-Length");
    if (length != nullptr && std::strtoull(length, nullptr, 10) > WEB_BODY_MAX)
        return fail(c, rq, 413, HUB_WEB_ERR_TOO_LONG);
    if ((length != nullptr && std::strtoull(length, nullptr, 10) > 0) ||
        header(c, "Transfer-Encoding") != nullptr)
        return MHD_YES; // the body comes, then run_order
    return run_order(c, rq);
}

mhd_result web_server::impl::run_order(MHD_Connection *c, const request &rq)
{
    int position = 0;
    const hub_order order = rq.order->order;
    if (order == ORDER_POSITION && !web_parse_position(rq.body, position))
        return fail(c, rq, 400, HUB_WEB_ERR_JSON);
    hub_result r = rq.group != nullptr
                       ? group_result(submit_group(port, *rq.group, order, position))
                       : port.submit(rq.n, order, position);
    if (!r.ok()) {
        int status = r.code >= 400 && r.code < 600 ? r.code : 500;
        std::string why = r.why.empty() ? HUB_WEB_ERR_BAD_REQUEST : r.why;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        return fail(c, rq, status, why.c_str());
    }
    const char *word = rq.order->word;
    if (rq.group != nullptr)
        return send_text(c, 202, json_text({{"groupe", rq.group->id}, {"ordre", word}}) + "\n",
                         JSON_TYPE, {{"Cache-Control", "no-store"}});
    return send_text(c, 202, json_text({{"numero", rq.n}, {"ordre", word}}) + "\n", JSON_TYPE,
                     {{"Cache-Control", "no-store"}});
}

void web_server::impl::build_page()
{
    const web_file *f = page_file("/index.html");
    page_html = f ? std::string(reinterpret_cast<const char *>(f->data), f->size) : "";
    for (const auto &[key, text] : PAGE_TEXTS)
        if (size_t at = page_html.find(key); at != std::string::npos)
            page_html.replace(at, std::strlen(key), html_escape(text));
}

// Cuts requests past their deadline and pings the streams.
void web_server::impl::tick()
{
    auto ping = web_clock::now();
    checked_unique_lock l(tick_m);
    for (;;) {
        auto until = web_clock::now() + TICK;
        while (!tick_stop && tick_cv.wait_until(l.native(), until) != std::cv_status::timeout)
            ;
        if (tick_stop)
            return;
        auto now = web_clock::now();
        deadlines.cut_overdue(now);
        if (now - ping >= std::chrono::seconds(WEB_STREAM_PING_S)) {
            ping = now;
            streams.ping_all();
        }
    }
}

hub_result web_server::impl::start()
{
    if (daemon != nullptr)
        return {};
    std::string host;
    int port_number = 0;
    if (!web_parse_listen(cfg.http_listen, host, port_number))
        return {2, strf(HUB_WEB_BAD_LISTEN, cfg.http_listen.c_str())};
    if (hub_result r = web_load_token(cfg.token_file, token); !r.ok())
        return r;
    if (!web_is_loopback(host) && token.empty())
        return {2, strf(HUB_WEB_OPEN_NO_TOKEN, cfg.http_listen.c_str())};
    sockaddr_storage addr{};
    if (!web_resolve(host, port_number, addr))
        return {1, strf(HUB_WEB_NO_LISTEN, cfg.http_listen.c_str())};
    build_page();
    streams.watch();
    stopping = false;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
    if (addr.ss_family == AF_INET6)
        flags |= host == "::" ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
    daemon = MHD_start_daemon(
        flags, uint16_t(port_number), nullptr, nullptr, on_request, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr *>(&addr), MHD_OPTION_CONNECTION_LIMIT, WEB_CONNECTIONS,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, WEB_PER_ADDRESS, MHD_OPTION_CONNECTION_TIMEOUT,
        WEB_IDLE_S, MHD_OPTION_CONNECTION_MEMORY_LIMIT, WEB_MEMORY_MAX, MHD_OPTION_NOTIFY_COMPLETED,
        on_completed, this, MHD_OPTION_NOTIFY_CONNECTION, on_connection, this,
        MHD_OPTION_UNESCAPE_CALLBACK, unescape, nullptr, MHD_OPTION_END);
    if (daemon == nullptr)
        return {1, strf(HUB_WEB_NO_LISTEN, cfg.http_listen.c_str())};
    {
        checked_lock l(tick_m);
        tick_stop = false;
    }
    ticker = std::thread([this] {
        name_this_thread("hub-web-ticker");
        tick();
    });
    bool any = false;
    std::string address = web_page_address(host, port_number, any);
    if (any)
        hub_log(HUB_LOG_WEB_UP_ANY, address.c_str(), port_number);
    else
        hub_log(HUB_LOG_WEB_UP, address.c_str());
    return {};
}

// No stream may stay suspended when the library stops, and nothing may
// resume one after: the ticker first, then the streams, then the library.
void web_server::impl::stop()
{
    if (daemon == nullptr)
        return;
    stopping = true;
    {
        checked_lock l(tick_m);
        tick_stop = true;
    }
    tick_cv.notify_all();
    if (ticker.joinable())
        ticker.join();
    streams.end_all();
    MHD_stop_daemon(daemon);
    daemon = nullptr;
}

web_server::web_server(const hub_config &cfg, hub_port &port) : p_(new impl(cfg, port)) {}
web_server::~web_server() { stop(); }
hub_result web_server::start() { return p_->start(); }
void web_server::stop() { p_->stop(); }

} // namespace ombrix::hub
