// The board under the program, as its device tree names it, and whether
// wiringPi would identify it: wiringPi exits the process on a board it
// cannot identify, so that is checked before it is called.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "gpio/backend.h"
#include "gpio/gpio.h"
#include "gpio/texts.h"

namespace ombrix::gpio {
using namespace ombrix::base;

namespace {

constexpr const char *MODEL_PATHS[] = {"/proc/device-tree/model",
                                       "/sys/firmware/devicetree/base/model"};
constexpr const char *PI_MODEL_PREFIX = "Raspberry Pi";
// The two places wiringPi reads the board's revision code from, in its order.
constexpr const char *DT_REVISION_PATH = "/proc/device-tree/system/linux,revision";
constexpr const char *CPUINFO_PATH = "/proc/cpuinfo";
constexpr size_t MODEL_MAX = 200;
constexpr size_t CPUINFO_MAX = 64 * 1024;
// wiringPi reads /proc/cpuinfo with fgets into this many bytes.
constexpr size_t WPI_LINE_MAX = 120;

// At most max bytes of a regular file; false when it is not one or does not
// open. A FIFO or a device named by mistake neither blocks nor floods.
bool read_regular(const char *path, size_t max, std::string &out)
{
    out.clear();
    if (read_regular_at_path(path, max, out, nullptr, true) == 0)
        return true;
    out.clear();
    return false;
}

// The model text as shown to the user: up to its NUL, printable ASCII only.
std::string clean_model(const std::string &raw)
{
    std::string m;
    for (char c : raw) {
        if (c == '\0' || c == '\n')
            break;
        m += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    while (!m.empty() && m.back() == ' ')
        m.pop_back();
    return m;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The revision text the way wiringPi derives it from /proc/cpuinfo: the
// first line starting with "Revision", cut at its line length, after the
// colon and blanks. Returns the cause when wiringPi would give up.
std::string cpuinfo_revision(const std::string &cpuinfo, std::string &text, uint32_t &revision)
{
    size_t at = std::string::npos;
    for (size_t pos = 0; pos < cpuinfo.size();) {
        size_t end = cpuinfo.find('\n', pos);
        if (cpuinfo.compare(pos, 8, "Revision") == 0) {
            at = pos;
            break;
        }
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    if (at == std::string::npos)
        return MSG_WPI_NO_REVISION;
    std::string line = cpuinfo.substr(at, std::min(cpuinfo.find('\n', at) - at, WPI_LINE_MAX));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return strf(MSG_WPI_BAD_REVISION, line.c_str());
    size_t start = colon + 1;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start])))
        ++start;
    text = line.substr(start);
    if (text.empty() || !is_hex(text[0]))
        return strf(MSG_WPI_BAD_REVISION, line.c_str());
    revision = uint32_t(std::strtoul(text.c_str(), nullptr, 16));
    return "";
}

} // namespace

std::string board_model()
{
    std::string raw;
    if (const char *injected = std::getenv("OMBRIX_DT_MODEL"); injected != nullptr) {
        read_regular(injected, MODEL_MAX, raw);
        return clean_model(raw);
    }
    for (const char *path : MODEL_PATHS)
        if (read_regular(path, MODEL_MAX, raw))
            return clean_model(raw);
    return "";
}

bool is_raspberry_pi(const std::string &model) { return model.rfind(PI_MODEL_PREFIX, 0) == 0; }

std::string wiringpi_board_problem(const std::string &model, const std::string *dt_revision,
                                   const std::string *cpuinfo)
{
    if (!is_raspberry_pi(model))
        return model.empty() ? std::string(MSG_WPI_NOT_A_PI_UNKNOWN)
                             : strf(MSG_WPI_NOT_A_PI, model.c_str());
    std::string text;
    uint32_t revision = 0;
    if (dt_revision != nullptr && dt_revision->size() >= 4) {
        const auto *b = reinterpret_cast<const unsigned char *>(dt_revision->data());
        revision = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        text = strf("%04x", revision);
    } else if (cpuinfo == nullptr) {
        return MSG_WPI_NO_REVISION;
    } else if (std::string cause = cpuinfo_revision(*cpuinfo, text, revision); !cause.empty()) {
        return cause;
    }
    // Codes without the new-style flag are the first boards' four digits.
    if ((revision & (1u << 23)) == 0 &&
        (!std::isdigit(static_cast<unsigned char>(text[0])) || text.size() < 4))
        return strf(MSG_WPI_BAD_REVISION, text.c_str());
    return "";
}

std::string wiringpi_board_problem()
{
    std::string dt, cpuinfo;
    bool have_dt = read_regular(DT_REVISION_PATH, 16, dt);
    bool have_cpuinfo = read_regular(CPUINFO_PATH, CPUINFO_MAX, cpuinfo);
    return wiringpi_board_problem(board_model(), have_dt ? &dt : nullptr,
                                  have_cpuinfo ? &cpuinfo : nullptr);
}

} // namespace ombrix::gpio
