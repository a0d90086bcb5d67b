// The bounds of ombrix-hub's web server: the token, the origin of a call,
// the rate of requests without the token, the journal of refusals and the
// deadline of a whole request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/base.h"
#include "hub/texts.h"
#include "hub/web/parts.h"

using namespace ombrix::base;

namespace ombrix::hub {

namespace {

std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text.substr(0, WEB_LOG_PATH_MAX))
        out += c >= 0x20 && c < 0x7f ? char(c) : '?';
    return text.size() > WEB_LOG_PATH_MAX ? out + "..." : out;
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

// An IPv4 client of a socket listening on IPv6 comes as ::ffff:a.b.c.d.
bool mapped_v4(const sockaddr *a, in_addr &v4)
{
    if (a == nullptr || a->sa_family != AF_INET6)
        return false;
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(a);
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
        return false;
    std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof v4);
    return true;
}

} // namespace

bool web_same_secret(const std::string &given, const std::string &expected)
{
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= (unsigned char)(expected[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0;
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

hub_result web_load_token(const std::string &file, std::string &token)
{
    token.clear();
    if (file.empty())
        return {};
    if (hub_result r = read_secret_file(file, token); !r.ok())
        return r;
    while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.empty())
        return {2, strf(HUB_WEB_EMPTY_TOKEN, file.c_str())};
    for (unsigned char c : token)
        if (c <= 0x20 || c >= 0x7f) {
            token.clear();
            return {2, strf(HUB_WEB_BAD_TOKEN, file.c_str())};
        }
    return {};
}

bool web_bearer_ok(const char *authorization, const std::string &token)
{
    if (authorization == nullptr || token.empty())
        return false;
    const std::string given = authorization;
    const std::string scheme = "bearer "; // the scheme's case does not count
    if (given.size() < scheme.size())
        return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower((unsigned char)given[i]) != scheme[i])
            return false;
    return web_same_secret(given.substr(scheme.size()), token);
}

// A page of another site must not be able to move shutters through the
// visitor's browser: no cross-site call, and, when no token guards the hub,
// no Host but this machine's own (a renamed address is how a site reaches
// 127.0.0.1 as if it were its own).
const char *web_origin_refusal(const char *host, const char *origin, const char *fetch_site,
                               bool has_token)
{
    const std::string h = host != nullptr ? host : "";
    if (!has_token && !web_is_loopback(host_name(h)))
        return HUB_WEB_ERR_HOST;
    if (fetch_site != nullptr && std::strcmp(fetch_site, "cross-site") == 0)
        return HUB_WEB_ERR_ORIGIN;
    if (origin != nullptr && origin != "http://" + h)
        return HUB_WEB_ERR_ORIGIN;
    return nullptr;
}

bool web_has_dot_segment(const std::string &path)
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

std::string web_address_text(const sockaddr *a)
{
    char text[INET6_ADDRSTRLEN] = "?";
    in_addr v4;
    if (mapped_v4(a, v4))
        inet_ntop(AF_INET, &v4, text, sizeof text);
    else if (a != nullptr && a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, text, sizeof text);
    else if (a != nullptr && a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr, text,
                  sizeof text);
    return text;
}

std::string web_rate_key(const sockaddr *a)
{
    in_addr v4;
    if (a == nullptr || a->sa_family != AF_INET6 || mapped_v4(a, v4))
        return web_address_text(a);
    sockaddr_in6 prefix = *reinterpret_cast<const sockaddr_in6 *>(a);
    std::memset(prefix.sin6_addr.s6_addr + 8, 0, 8);
    return web_address_text(reinterpret_cast<const sockaddr *>(&prefix)) + "/64";
}

double web_rate_table::refilled(const bucket &b, web_clock::time_point now)
{
    double s = std::chrono::duration<double>(now - b.last).count();
    return std::min(WEB_RATE_BURST, b.tokens + std::max(0.0, s) * WEB_RATE_PER_S);
}

void web_rate_table::make_room(web_clock::time_point now)
{
    auto fullest = buckets_.end();
    double most = -WEB_RATE_DEBT - 1;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        double t = refilled(it->second, now);
        if (t >= WEB_RATE_BURST) {
            it = buckets_.erase(it);
            continue;
        }
        if (t > most) {
            most = t;
            fullest = it;
        }
        ++it;
    }
    if (buckets_.size() >= WEB_RATE_ADDRESSES && fullest != buckets_.end())
        buckets_.erase(fullest);
}

bool web_rate_table::allow(const std::string &key, web_clock::time_point now)
{
    checked_lock l(m_);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
        if (buckets_.size() >= WEB_RATE_ADDRESSES)
            make_room(now);
        it = buckets_.emplace(key, bucket{WEB_RATE_BURST, now}).first;
    }
    bucket &b = it->second;
    b.tokens = refilled(b, now);
    b.last = now;
    bool ok = b.tokens >= 1;
    b.tokens = std::max(-WEB_RATE_DEBT, b.tokens - 1);
    return ok;
}

size_t web_rate_table::size() const
{
    checked_lock l(m_);
    return buckets_.size();
}

void web_refusal_log::refused(int status, const char *why, const std::string &method,
                              const std::string &path, const std::string &from,
                              web_clock::time_point now)
{
    checked_lock l(m_);
    if (now - window_ >= std::chrono::seconds(WEB_LOG_WINDOW_S)) {
        if (dropped_ > 0)
            hub_log(HUB_LOG_WEB_DROPPED, dropped_);
        window_ = now;
        lines_ = 0;
        dropped_ = 0;
    }
    if (lines_ >= WEB_LOG_PER_WINDOW) {
        ++dropped_;
        return;
    }
    ++lines_;
    hub_log(HUB_LOG_WEB_REFUSED, status, why, printable(method).c_str(), printable(path).c_str(),
            from.c_str());
}

// The library closes a socket only after telling closed(), under the same
// lock as here, so the descriptor cut is still this connection's. Shutting
// it down makes the library see the end and free the connection itself.
void web_deadlines::cut(entry &e)
{
    ::shutdown(e.fd, SHUT_RDWR);
    e.cut = true;
    --live_;
}

void web_deadlines::opened(MHD_Connection *c, int fd, web_clock::time_point now)
{
    checked_lock l(m_);
    if (live_ + 1 > WEB_CONNECTIONS - WEB_SPARE) {
        entry *oldest = nullptr;
        for (auto &[other, e] : open_)
            if (!e.cut && !e.exempt && !e.owner && (oldest == nullptr || e.start < oldest->start))
                oldest = &e;
        if (oldest != nullptr)
            cut(*oldest);
    }
    if (auto it = open_.find(c); it != open_.end() && !it->second.cut)
        --live_;
    open_[c] = entry{fd, now};
    ++live_;
}

void web_deadlines::closed(MHD_Connection *c)
{
    checked_lock l(m_);
    if (auto it = open_.find(c); it != open_.end()) {
        if (!it->second.cut)
            --live_;
        open_.erase(it);
    }
}

void web_deadlines::exempt(MHD_Connection *c)
{
    checked_lock l(m_);
    if (auto it = open_.find(c); it != open_.end())
        it->second.exempt = true;
}

void web_deadlines::owner(MHD_Connection *c)
{
    checked_lock l(m_);
    if (auto it = open_.find(c); it != open_.end())
        it->second.owner = true;
}

void web_deadlines::cut_overdue(web_clock::time_point now)
{
    checked_lock l(m_);
    for (auto &[c, e] : open_)
        if (!e.exempt && !e.cut && now - e.start >= std::chrono::seconds(WEB_REQUEST_S))
            cut(e);
}

} // namespace ombrix::hub
