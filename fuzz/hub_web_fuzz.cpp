// What a client controls in a request to ombrix-hub's web server: the
// path, a set position's body and the headers it is judged on, as lines of
// any bytes. A position is within 0..100, a number from a path is -1 or
// positive, only the exact token passes, and a path unescaped is never
// longer, ends at its length and keeps a control byte visible.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hub/hub.h"
#include "hub/web/parts.h"

using namespace ombrix::hub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> f(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && f.size() < 5)
            f.emplace_back();
        else
            f.back() += char(data[i]);
    }
    f.resize(5);
    const std::string &path = f[0], &body = f[1], &auth = f[2], &host = f[3], &origin = f[4];

    int position = -7;
    if (web_parse_position(body, position) && (position < 0 || position > 100))
        std::abort();
    web_path_args args;
    if (web_match_path("/api/volets/{n}/{ordre}", path, args) &&
        (args.n < -1 || args.order == nullptr))
        std::abort();
    (void)web_has_dot_segment(path);
    // The library hands the unescaper the path as a C string.
    std::string raw = path.c_str();
    std::vector<char> buf(raw.begin(), raw.end());
    buf.push_back('\0');
    size_t len = web_unescape(buf.data());
    if (len > raw.size() || buf[len] != '\0' || std::string(buf.data()).size() != len)
        std::abort();
    const std::string decoded(buf.data(), len);
    bool encoded_control = false;
    for (size_t i = 0; i + 2 < raw.size(); ++i)
        if (raw[i] == '%' && std::isxdigit((unsigned char)raw[i + 1]) &&
            std::isxdigit((unsigned char)raw[i + 2])) {
            int v = std::stoi(raw.substr(i + 1, 2), nullptr, 16);
            encoded_control = encoded_control || v < 0x20 || v == 0x7f;
        }
    if ((encoded_control || web_has_control(raw)) && !web_has_control(decoded))
        std::abort();
    (void)web_origin_refusal(host.c_str(), origin.empty() ? nullptr : origin.c_str(), nullptr,
                             size % 2 == 0);
    const std::string token = "jeton-de-fuzz-0123";
    // A header reaches the server as a C string: what follows a NUL is not in it.
    const std::string header = auth.c_str();
    if (web_bearer_ok(header.c_str(), token) &&
        (header.size() != token.size() + 7 || header.compare(7, std::string::npos, token) != 0))
        std::abort();
    std::string h;
    int port = 0;
    if (web_parse_listen(path, h, port) && (port < 1 || port > 65535))
        std::abort();
    return 0;
}
