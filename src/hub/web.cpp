// Web page and REST API of ombrix-hub: the page compiled into the program,
// JSON calls that queue orders for the core, and a Server-Sent Events stream
// of state changes.
//
// cpp-httplib gives every connection a worker thread for its whole life, and
// an event stream keeps its connection open, so the stock pool (a handful of
// threads) would let a few open pages starve every command. The pool below
// grows on demand to room for every allowed stream plus a margin for calls.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/base.h"
#include "dialogs/texts.h"
#include "hub/hub.h"
#include "records/records.h"

namespace {

hub_port *port = nullptr; // the hub's, from the constructor

constexpr size_t BODY_MAX = 256;            // {"position": 100} is 17 bytes
constexpr int STREAMS_MAX = 128;            // open event streams
constexpr int CALL_WORKERS = 32;            // threads beyond the streams
constexpr int STREAM_PING_S = 15;           // comment line that finds dead clients
constexpr double RATE_PER_S = 30;           // requests per client address...
constexpr double RATE_BURST = 150;          // ...after a burst of this many
constexpr size_t RATE_ADDRESSES_MAX = 1024; // addresses remembered
constexpr int LOG_WINDOW_S = 60;            // refused requests logged...
constexpr int LOG_PER_WINDOW = 20;          // ...at most this many a window
constexpr size_t LOG_PATH_MAX = 80;         // bytes of a path in the log
constexpr size_t HEAD_MAX = 16384;          // request line and headers
constexpr int HEAD_TIMEOUT_MS = 5000;       // for the whole head
constexpr int IO_TIMEOUT_MS = 5000;         // for each later read or write

constexpr char ERR_BAD_REQUEST[] = "requête invalide";
constexpr char ERR_DOTS[] = "chemin invalide";
constexpr char ERR_NOT_FOUND[] = "chemin inconnu";
constexpr char ERR_UNKNOWN_SHUTTER[] = "volet inconnu";
constexpr char ERR_METHOD[] = "méthode non permise";
constexpr char ERR_TOKEN[] = "jeton absent ou faux";
constexpr char ERR_ORIGIN[] = "appel d'une autre origine refusé";
constexpr char ERR_HOST[] = "nom d'hôte refusé";
constexpr char ERR_TOO_LONG[] = "requête trop longue";
constexpr char ERR_MEDIA[] = "corps JSON attendu (Content-Type: application/json)";
constexpr char ERR_JSON[] = "JSON invalide : attendu {\"position\": 0 à 100}";
constexpr char ERR_RATE[] = "trop de requêtes, réessayez dans un instant";
constexpr char ERR_STREAMS[] = "trop de pages ouvertes sur le flux d'événements";
constexpr char ERR_STOPPING[] = "le hub s'arrête";

constexpr char MSG_BAD_LISTEN[] = "[http] listen = « %s » : attendu hôte:port, par exemple "
                                  "127.0.0.1:8080 ou [::1]:8080";
constexpr char MSG_OPEN_WITHOUT_TOKEN[] =
    "[http] listen = « %s » n'est pas une adresse de cette machine seule : donnez un token_file "
    "(un jeton dans un fichier lisible par son seul propriétaire, chmod 600) ou écoutez sur "
    "127.0.0.1";
constexpr char MSG_EMPTY_TOKEN[] = "[http] token_file = %s : le fichier ne contient pas de jeton";
constexpr char MSG_BAD_TOKEN[] = "[http] token_file = %s : le jeton ne doit contenir que des "
                                 "caractères imprimables, sans espace";
constexpr char MSG_NO_LISTEN[] = "[http] impossible d'écouter sur %s (adresse occupée ou "
                                 "absente de cette machine ?)";
constexpr char LOG_REFUSED[] = "web : requête refusée (%d %s) : %s %s de %s";
constexpr char LOG_DROPPED[] = "web : %d autres requêtes refusées non journalisées";

constexpr const char *PAGE_HEADERS[][2] = {
    {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; "
                                "connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-cache"},
};

struct order_name {
    const char *word;
    hub_order order;
};
constexpr order_name ORDERS[] = {
    {"up", ORDER_UP},     {"down", ORDER_DOWN},     {"stop", ORDER_STOP},
    {"prog", ORDER_PROG}, {"unprog", ORDER_UNPROG}, {"position", ORDER_POSITION},
};

const char *type_word(int type)
{
    switch (type) {
    case TYPE_SOMFY: return "somfy";
    case TYPE_BUBENDORFF: return "bubendorff";
    case TYPE_SOMFY_STOP: return "somfy_stop";
    default: return "inconnu";
    }
}

// Connections run on threads started as they are needed, up to a limit, and
// kept for the next connections.
class growing_pool : public httplib::TaskQueue {
  public:
    explicit growing_pool(size_t max) : max_(max) {}
    void enqueue(std::function<void()> fn) override
    {
        std::lock_guard<std::mutex> l(m_);
        jobs_.push_back(std::move(fn));
        if (jobs_.size() > idle_ && threads_.size() < max_) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error &) {
                // no thread to spare: the connection waits for a free one
            }
        }
        cv_.notify_one();
    }
    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }

  private:
    void work()
    {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            ++idle_;
            cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty())
                return;
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            l.unlock();
            fn();
            l.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t max_;
    size_t idle_ = 0;
    bool stop_ = false;
};

// The library bounds each header line but not their number, so a request is
// read through this stream, which ends the connection once the head passes
// HEAD_MAX bytes or HEAD_TIMEOUT_MS; one request per connection, so that
// every head is counted.
class bounded_stream : public httplib::Stream {
  public:
    explicit bounded_stream(int sock)
        : sock_(sock),
          head_end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(HEAD_TIMEOUT_MS))
    {
    }
    bool is_readable() const override { return ready(POLLIN, read_wait_ms()); }
    bool is_writable() const override { return ready(POLLOUT, IO_TIMEOUT_MS); }
    ssize_t read(char *ptr, size_t size) override
    {
        if (off_ == len_) {
            if (!is_readable())
                return -1;
            ssize_t n = recv(sock_, buf_, sizeof buf_, 0);
            if (n <= 0)
                return n;
            off_ = 0;
            len_ = size_t(n);
        }
        size_t n = std::min(size, len_ - off_);
        for (size_t i = 0; i < n && !head_done_; ++i) {
            char c = buf_[off_ + i];
            // An empty line ends the head ("\r\n" or a bare "\n").
            head_done_ = c == '\n' && (line_ == 0 || (line_ == 1 && last_ == '\r'));
            line_ = c == '\n' ? 0 : line_ + 1;
            last_ = c;
            if (++head_ > HEAD_MAX)
                return -1;
        }
        std::memcpy(ptr, buf_ + off_, n);
        off_ += n;
        return ssize_t(n);
    }
    ssize_t write(const char *ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        return send(sock_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        address_of(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        address_of(getsockname, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    int read_wait_ms() const
    {
        if (head_done_)
            return IO_TIMEOUT_MS;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            head_end_ - std::chrono::steady_clock::now());
        return int(std::max<int64_t>(0, left.count()));
    }
    bool ready(short events, int ms) const
    {
        pollfd p{sock_, events, 0};
        return poll(&p, 1, ms) > 0 && (p.revents & events) != 0;
    }
    void address_of(int (*get)(int, sockaddr *, socklen_t *), std::string &ip, int &port) const
    {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        char text[INET6_ADDRSTRLEN] = "";
        port = -1;
        if (get(sock_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        if (a.ss_family == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }
    int sock_;
    std::chrono::steady_clock::time_point head_end_;
    char buf_[4096];
    size_t off_ = 0, len_ = 0, head_ = 0, line_ = 0;
    char last_ = 0;
    bool head_done_ = false;
};

class patched_server : public httplib::Server {
    bool process_and_close_socket(socket_t sock) override
    {
        bool ok;
        {
            bounded_stream strm(sock);
            bool closed = false;
            ok = process_request(strm, true, closed, nullptr);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }
};

struct bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
};

// Latest state of each shutter with the change count that brought it, so a
// stream sends only what changed since it last wrote, however many changes
// came meanwhile: the core never waits for a slow client.
struct change {
    hub_shutter s;
    uint64_t count;
};

std::unique_ptr<patched_server> server;
std::thread listener;
std::string token;
std::string page_html;
std::atomic<bool> stopping{false};
std::atomic<int> streams{0};

std::mutex changes_m;
std::condition_variable changes_cv;
std::map<int, change> changes;
uint64_t change_count = 0;
bool watching = false;

std::mutex rate_m;
std::map<std::string, bucket> buckets;

std::mutex log_m;
std::chrono::steady_clock::time_point log_window;
int log_lines = 0;
int log_dropped = 0;

std::string json_text(const nlohmann::ordered_json &j)
{
    // Bytes that are not valid UTF-8, in a shutter's name for example, become the replacement
    // character. The default would throw, and this runs inside a C library's callback.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string html_escape(const std::string &s)
{
    std::string out;
    // Going character by character, an ampersand just written is never escaped again. Both quotes
    // are covered, so the result also fits inside an attribute.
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

std::string shutter_json(const hub_shutter &s)
{
    if (s.position == -2)
        return json_text({{"numero", s.n}, {"retire", true}});
    return json_text({{"numero", s.n},
                      {"nom", s.name},
                      {"type", type_word(s.type)},
                      {"etat", s.state},
                      {"position", s.position},
                      {"positionnable", s.positionable}});
}

std::string printable_path(const std::string &path)
{
    std::string out;
    for (unsigned char c : path.substr(0, LOG_PATH_MAX))
        out += c >= 0x20 && c < 0x7f ? char(c) : '?';
    return path.size() > LOG_PATH_MAX ? out + "..." : out;
}

// One line per refused request, at most LOG_PER_WINDOW a minute; the
// headers, where a token travels, are never written.
void log_refused(const httplib::Request &req, int status, const char *why)
{
    std::lock_guard<std::mutex> l(log_m);
    auto now = std::chrono::steady_clock::now();
    if (now - log_window >= std::chrono::seconds(LOG_WINDOW_S)) {
        if (log_dropped > 0)
            hub_log(LOG_DROPPED, log_dropped);
        log_window = now;
        log_lines = 0;
        log_dropped = 0;
    }
    if (log_lines >= LOG_PER_WINDOW) {
        ++log_dropped;
        return;
    }
    ++log_lines;
    hub_log(LOG_REFUSED, status, why, printable_path(req.method).c_str(),
            printable_path(req.path).c_str(),
            req.remote_addr.empty() ? "?" : req.remote_addr.c_str());
}

void fail(const httplib::Request &req, httplib::Response &res, int status, const char *why)
{
    res.status = status;
    res.set_content(json_text({{"erreur", why}}) + "\n", "application/json; charset=utf-8");
    log_refused(req, status, why);
}

bool rate_ok(const std::string &address)
{
    std::lock_guard<std::mutex> l(rate_m);
    auto now = std::chrono::steady_clock::now();
    if (buckets.size() >= RATE_ADDRESSES_MAX && buckets.find(address) == buckets.end())
        buckets.clear();
    auto [it, fresh] = buckets.try_emplace(address, bucket{RATE_BURST, now});
    bucket &b = it->second;
    if (!fresh) {
        double s = std::chrono::duration<double>(now - b.last).count();
        b.tokens = std::min(RATE_BURST, b.tokens + s * RATE_PER_S);
        b.last = now;
    }
    if (b.tokens < 1)
        return false;
    b.tokens -= 1;
    return true;
}

bool has_dot_segment(const std::string &path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The host part of a Host header: "name:port", "[v6]:port" or a bare name.
std::string host_name(const std::string &host)
{
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(1, close - 1);
    }
    return host.substr(0, host.find(':'));
}

// A page of another site must not be able to move shutters through the
// visitor's browser: no cross-site call, and, when no token guards the hub,
// no Host but this machine's own (a renamed address is how a site reaches
// 127.0.0.1 as if it were its own).
const char *origin_refusal(const httplib::Request &req)
{
    std::string host = req.get_header_value("Host");
    if (token.empty() && !web_is_loopback(host_name(host)))
        return ERR_HOST;
    if (req.get_header_value("Sec-Fetch-Site") == "cross-site")
        return ERR_ORIGIN;
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host)
        return ERR_ORIGIN;
    return nullptr;
}

bool authorised(const httplib::Request &req)
{
    if (token.empty())
        return true;
    const std::string given = req.get_header_value("Authorization");
    const std::string scheme = "bearer "; // the scheme's case does not count
    if (given.size() < scheme.size())
        return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower((unsigned char)given[i]) != scheme[i])
            return false;
    return web_same_secret(given.substr(scheme.size()), token);
}

void serve_file(const std::string &path, httplib::Response &res)
{
    for (const auto &h : PAGE_HEADERS)
        res.set_header(h[0], h[1]);
    if (path == "/" || path == "/index.html") {
        res.set_content(page_html, "text/html; charset=utf-8");
        return;
    }
    for (size_t i = 0; i < WEB_FILE_COUNT; ++i)
        if (path == WEB_FILES[i].path)
            res.set_content(reinterpret_cast<const char *>(WEB_FILES[i].data), WEB_FILES[i].size,
                            WEB_FILES[i].content_type);
}

bool is_page_file(const std::string &path)
{
    if (path == "/")
        return true;
    for (size_t i = 0; i < WEB_FILE_COUNT; ++i)
        if (path == WEB_FILES[i].path)
            return true;
    return false;
}

void list_shutters(httplib::Response &res)
{
    std::string body = "[";
    for (const hub_shutter &s : port->snapshot())
        body += (body.size() > 1 ? ",\n" : "\n") + shutter_json(s);
    res.set_content(body + "\n]\n", "application/json; charset=utf-8");
}

std::string pending_events(uint64_t &seen)
{
    std::string out;
    std::lock_guard<std::mutex> l(changes_m);
    for (const auto &[n, c] : changes)
        if (c.count > seen)
            out += "event: volet\ndata: " + shutter_json(c.s) + "\n\n";
    seen = change_count;
    return out;
}

void stream_events(const httplib::Request &req, httplib::Response &res)
{
    if (streams.fetch_add(1) >= STREAMS_MAX) {
        streams.fetch_sub(1);
        res.set_header("Retry-After", "10");
        fail(req, res, 503, ERR_STREAMS);
        return;
    }
    res.set_header("X-Accel-Buffering", "no");
    auto seen = std::make_shared<uint64_t>(0);
    auto started = std::make_shared<bool>(false);
    // Exactly this type: with a parameter, the library would compress the
    // stream for browsers and hold events back in the compressor.
    res.set_chunked_content_provider(
        "text/event-stream",
        [seen, started](size_t, httplib::DataSink &sink) {
            std::string out;
            if (!*started) {
                // Everything as it stands, then only what changes.
                *started = true;
                {
                    std::lock_guard<std::mutex> l(changes_m);
                    *seen = change_count;
                }
                out = "retry: 2000\n\n";
                for (const hub_shutter &s : port->snapshot())
                    out += "event: volet\ndata: " + shutter_json(s) + "\n\n";
            } else {
                std::unique_lock<std::mutex> l(changes_m);
                bool changed = changes_cv.wait_for(l, std::chrono::seconds(STREAM_PING_S), [&] {
                    return stopping.load() || change_count > *seen;
                });
                l.unlock();
                if (stopping.load()) {
                    sink.done();
                    return true;
                }
                out = changed ? pending_events(*seen) : ": ping\n\n";
            }
            return out.empty() || sink.write(out.data(), out.size());
        },
        [](bool) { streams.fetch_sub(1); });
}

void run_order(const httplib::Request &req, httplib::Response &res, const std::string &body, int n,
               hub_order order)
{
    int position = 0;
    if (order == ORDER_POSITION) {
        std::string type = req.get_header_value("Content-Type");
        if (type.compare(0, 16, "application/json") != 0)
            return fail(req, res, 415, ERR_MEDIA);
        if (!web_parse_position(body, position))
            return fail(req, res, 400, ERR_JSON);
    }
    std::string err;
    int status = port->submit(n, order, position, err);
    if (status != 0) {
        status = status >= 400 && status < 600 ? status : 500;
        std::string why = err.empty() ? ERR_BAD_REQUEST : err;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        return fail(req, res, status, why.c_str());
    }
    res.status = 202;
    for (const order_name &o : ORDERS)
        if (o.order == order)
            res.set_content(json_text({{"numero", n}, {"ordre", o.word}}) + "\n",
                            "application/json; charset=utf-8");
}

// "/api/volets/N/word": the number (-1 when it is not one) and the word.
bool split_order_path(const std::string &path, int &n, std::string &word)
{
    const std::string prefix = "/api/volets/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t slash = path.find('/', prefix.size());
    if (slash == std::string::npos)
        return false;
    std::string digits = path.substr(prefix.size(), slash - prefix.size());
    word = path.substr(slash + 1);
    if (word.find('/') != std::string::npos)
        return false;
    n = digits.empty() || digits.size() > 10 ? -1 : 0;
    long long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            n = -1;
            break;
        }
        v = v * 10 + (c - '0');
    }
    if (n == 0)
        n = v <= INT32_MAX ? int(v) : -1;
    return true;
}

void handle(const httplib::Request &req, httplib::Response &res, const std::string &body)
{
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!rate_ok(req.remote_addr))
        return fail(req, res, 429, ERR_RATE);
    if (has_dot_segment(req.path) || has_dot_segment(req.target))
        return fail(req, res, 400, ERR_DOTS);
    const bool get = req.method == "GET" || req.method == "HEAD";

    if (req.path.compare(0, 5, "/api/") != 0 && req.path != "/api") {
        if (!is_page_file(req.path))
            return fail(req, res, 404, ERR_NOT_FOUND);
        if (!get) {
            res.set_header("Allow", "GET, HEAD");
            return fail(req, res, 405, ERR_METHOD);
        }
        return serve_file(req.path, res);
    }

    res.set_header("Cache-Control", "no-store");
    if (const char *why = origin_refusal(req))
        return fail(req, res, 403, why);
    if (!authorised(req)) {
        res.set_header("WWW-Authenticate", "Bearer");
        return fail(req, res, 401, ERR_TOKEN);
    }
    if (stopping.load())
        return fail(req, res, 503, ERR_STOPPING);

    if (req.path == "/api/volets" || req.path == "/api/events") {
        if (!get) {
            res.set_header("Allow", "GET, HEAD");
            return fail(req, res, 405, ERR_METHOD);
        }
        return req.path == "/api/volets" ? list_shutters(res) : stream_events(req, res);
    }
    int n = -1;
    std::string word;
    if (!split_order_path(req.path, n, word))
        return fail(req, res, 404, ERR_NOT_FOUND);
    const order_name *order = nullptr;
    for (const order_name &o : ORDERS)
        if (word == o.word)
            order = &o;
    if (order == nullptr)
        return fail(req, res, 404, ERR_NOT_FOUND);
    if (req.method != "POST") {
        res.set_header("Allow", "POST");
        return fail(req, res, 405, ERR_METHOD);
    }
    if (n < 0)
        return fail(req, res, 404, ERR_UNKNOWN_SHUTTER);
    run_order(req, res, body, n, order->order);
}

void handle_bodiless(const httplib::Request &req, httplib::Response &res)
{
    handle(req, res, req.body);
}

// The library would refuse a POST without Content-Length, which is how a
// command without a body is usually sent (curl -X POST), so POST bodies are
// read here, and only when there is one.
void handle_post(const httplib::Request &req, httplib::Response &res,
                 const httplib::ContentReader &reader)
{
    std::string body;
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
        bool ok = reader([&body](const char *data, size_t n) {
            if (body.size() + n > BODY_MAX)
                return false;
            body.append(data, n);
            return true;
        });
        if (!ok) {
            res.set_header("Connection", "close");
            return fail(req, res, 413, ERR_TOO_LONG);
        }
    }
    handle(req, res, body);
}

// Errors the library answers by itself: a malformed request line, a body or
// a line too long.
httplib::Server::HandlerResponse library_error(const httplib::Request &req, httplib::Response &res)
{
    if (!res.body.empty() || res.content_provider_)
        return httplib::Server::HandlerResponse::Unhandled;
    fail(req, res, res.status,
         res.status == 413 || res.status == 414 || res.status == 431 ? ERR_TOO_LONG
                                                                     : ERR_BAD_REQUEST);
    return httplib::Server::HandlerResponse::Handled;
}

void on_change(const hub_shutter &s)
{
    {
        std::lock_guard<std::mutex> l(changes_m);
        changes[s.n] = change{s, ++change_count};
    }
    changes_cv.notify_all();
}

std::string replaced(std::string text, const std::string &key, const std::string &value)
{
    size_t at = text.find(key);
    return at == std::string::npos ? text : text.replace(at, key.size(), value);
}

void build_page()
{
    page_html.clear();
    for (size_t i = 0; i < WEB_FILE_COUNT; ++i)
        if (std::string(WEB_FILES[i].path) == "/index.html")
            page_html.assign(reinterpret_cast<const char *>(WEB_FILES[i].data), WEB_FILES[i].size);
    page_html = replaced(page_html, "@MSG_PAIR_INSTRUCTION@", html_escape(MSG_PAIR_INSTRUCTION));
    page_html =
        replaced(page_html, "@MSG_UNPAIR_INSTRUCTION@", html_escape(MSG_UNPAIR_INSTRUCTION));
}

int load_token(const hub_config &cfg, std::string &err)
{
    token.clear();
    if (cfg.token_file.empty())
        return 0;
    if (int rc = read_secret_file(cfg.token_file, token, err); rc != 0)
        return rc;
    while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.empty()) {
        err = strf(MSG_EMPTY_TOKEN, cfg.token_file.c_str());
        return 2;
    }
    for (unsigned char c : token)
        if (c <= 0x20 || c >= 0x7f) {
            token.clear();
            err = strf(MSG_BAD_TOKEN, cfg.token_file.c_str());
            return 2;
        }
    return 0;
}

} // namespace

bool web_parse_listen(const std::string &listen, std::string &host, int &port)
{
    size_t colon;
    if (!listen.empty() && listen[0] == '[') {
        size_t close = listen.find(']');
        if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
            return false;
        host = listen.substr(1, close - 1);
        in6_addr a6;
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1)
            return false;
        colon = close + 1;
    } else {
        colon = listen.rfind(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        host = listen.substr(0, colon);
        if (host.find_first_of(":[] \t/") != std::string::npos)
            return false;
    }
    std::string digits = listen.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(digits);
    return port >= 1 && port <= 65535;
}

bool web_is_loopback(const std::string &host)
{
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&a6);
    return host == "localhost";
}

bool web_parse_position(const std::string &body, int &position)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.size() != 1 || !j.contains("position"))
        return false;
    const nlohmann::ordered_json &p = j["position"];
    if (!p.is_number_integer() || p.get<int64_t>() < 0 || p.get<int64_t>() > 100)
        return false;
    position = p.get<int>();
    return true;
}

bool web_same_secret(const std::string &given, const std::string &expected)
{
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= (unsigned char)(expected[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0;
}

int web_start(const hub_config &cfg, hub_port &the_port, std::string &err)
{
    port = &the_port;
    std::string host;
    int port = 0;
    if (!web_parse_listen(cfg.http_listen, host, port)) {
        err = strf(MSG_BAD_LISTEN, cfg.http_listen.c_str());
        return 2;
    }
    if (int rc = load_token(cfg, err); rc != 0)
        return rc;
    if (!web_is_loopback(host) && token.empty()) {
        err = strf(MSG_OPEN_WITHOUT_TOKEN, cfg.http_listen.c_str());
        return 2;
    }
    build_page();
    if (!watching) {
        watching = true;
        the_port.watch(on_change);
    }

    stopping = false;
    server = std::make_unique<patched_server>();
    server->new_task_queue = [] { return new growing_pool(STREAMS_MAX + CALL_WORKERS); };
    server->set_payload_max_length(BODY_MAX);
    server->set_tcp_nodelay(true);
    server->set_error_handler(httplib::Server::HandlerWithResponse(library_error));
    const httplib::Server::Handler h = handle_bodiless;
    server->Get(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h).Options(".*", h);
    server->Post(".*", httplib::Server::HandlerWithContentReader(handle_post));
    if (!server->bind_to_port(host, port)) {
        server.reset();
        err = strf(MSG_NO_LISTEN, cfg.http_listen.c_str());
        return 1;
    }
    listener = std::thread([] { server->listen_after_bind(); });
    return 0;
}

void web_stop()
{
    if (!server)
        return;
    stopping = true;
    changes_cv.notify_all();
    server->stop();
    if (listener.joinable())
        listener.join();
    server.reset();
}

struct web_server::impl {
    hub_config cfg;
    hub_port &port;
};
web_server::web_server(const hub_config &cfg, hub_port &port) : p_(new impl{cfg, port}) {}
web_server::~web_server() { stop(); }
int web_server::start(std::string &err) { return web_start(p_->cfg, p_->port, err); }
void web_server::stop() { web_stop(); }
