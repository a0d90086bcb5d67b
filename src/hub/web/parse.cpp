// The parsers and names of ombrix-hub's web server: [http] listen and the
// address it gives, a set position's body, the routes' paths.
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "hub/web/parts.h"

namespace ombrix::hub {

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

namespace {

// A number the API takes as a shutter's: digits within int, else -1.
int shutter_number(std::string_view digits)
{
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    long long v = std::stoll(std::string(digits));
    return v <= INT32_MAX ? int(v) : -1;
}

// The next level of a path from at (past its '/'), and where the one after starts.
std::string_view level(std::string_view s, size_t &at)
{
    size_t end = s.find('/', at);
    std::string_view l =
        s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? s.size() + 1 : end + 1;
    return l;
}

} // namespace

bool web_match_path(std::string_view pattern, std::string_view path, web_path_args &out)
{
    if (path.empty() || path[0] != '/' || pattern.empty() || pattern[0] != '/')
        return false;
    web_path_args a;
    size_t p = 1, q = 1;
    while (p <= pattern.size() && q <= path.size()) {
        std::string_view want = level(pattern, p), got = level(path, q);
        if (want == "{n}") {
            a.n = shutter_number(got);
        } else if (want == "{groupe}") {
            a.group = std::string(got);
        } else if (want == "{ordre}" || want == "{ordre_groupe}") {
            a.order = order_of_word(got);
            if (a.order == nullptr || (want == "{ordre_groupe}" && !a.order->group))
                return false;
        } else if (want != got) {
            return false;
        }
    }
    if (p <= pattern.size() || q <= path.size())
        return false; // one has levels the other has not
    out = a;
    return true;
}

std::string web_page_address(const std::string &host, int port, bool &any)
{
    any = host == "0.0.0.0" || host == "::";
    std::string name = host;
    if (any) {
        char h[256] = "";
        name = gethostname(h, sizeof h - 1) == 0 && h[0] != '\0' ? h : "localhost";
    } else if (host.find(':') != std::string::npos) {
        name = "[" + host + "]";
    }
    return "http://" + name + ":" + std::to_string(port) + "/";
}

bool web_resolve(const std::string &host, int port, sockaddr_storage &out)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool ok = found != nullptr && found->ai_addrlen <= sizeof out;
    if (ok)
        std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return ok;
}

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

} // namespace

size_t web_unescape(char *s)
{
    size_t out = 0;
    for (size_t in = 0; s[in] != '\0'; ++out) {
        int high = s[in] == '%' ? hex_value(s[in + 1]) : -1;
        int low = high >= 0 ? hex_value(s[in + 2]) : -1;
        unsigned char c = (unsigned char)s[in];
        if (low >= 0) {
            c = (unsigned char)(high * 16 + low);
            in += 3;
        } else {
            ++in;
        }
        s[out] = char(is_control(c) ? 0x7f : c);
    }
    s[out] = '\0';
    return out;
}

bool web_has_control(const std::string &path)
{
    for (unsigned char c : path)
        if (is_control(c))
            return true;
    return false;
}

} // namespace ombrix::hub
