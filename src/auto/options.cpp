// Command line of ombrix-auto, and where its files and ombrix are.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "auto/auto.h"
#include "auto/auto_texts.h"

namespace {

enum { OPT_CONFIG, OPT_DATE, OPT_LAT, OPT_LON, OPT_DAYS, OPT_CRONTAB, OPT_RUN, OPT_HELP };

struct option_word {
    const char *word;
    int id;
    bool takes_value;
};

constexpr option_word option_words[] = {
    {"--config", OPT_CONFIG, true}, {"--crontab", OPT_CRONTAB, false}, {"--date", OPT_DATE, true},
    {"--days", OPT_DAYS, true},     {"--help", OPT_HELP, false},       {"-h", OPT_HELP, false},
    {"--lat", OPT_LAT, true},       {"--lon", OPT_LON, true},          {"--run", OPT_RUN, false},
};

// Decimal degrees; a decimal comma is taken as well.
bool parse_degrees(const std::string &text, double limit, double &out)
{
    std::string t = text;
    for (char &c : t)
        if (c == ',')
            c = '.';
    if (t.empty() || std::strspn(t.c_str(), "+-.0123456789") != t.size())
        return false;
    char *end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(v) || v < -limit || v > limit)
        return false;
    out = v;
    return true;
}

bool parse_days(const std::string &text, int &out)
{
    if (text.empty() || text.size() > 3 || std::strspn(text.c_str(), "0123456789") != text.size())
        return false;
    int v = std::atoi(text.c_str());
    if (v < 1 || v > 366)
        return false;
    out = v;
    return true;
}

// The place from the options, else from the environment.
int resolve_place(const char *lat, const char *lat_from, const char *lon, const char *lon_from,
                  auto_place &p, std::string &error)
{
    if (lat == nullptr || lon == nullptr) {
        error = AUTO_ERR_NO_PLACE;
        return 2;
    }
    if (!parse_degrees(lat, 90, p.lat)) {
        error = strf(AUTO_ERR_LAT, lat, lat_from);
        return 2;
    }
    if (!parse_degrees(lon, 180, p.lon)) {
        error = strf(AUTO_ERR_LON, lon, lon_from);
        return 2;
    }
    return 0;
}

bool is_executable_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string canonical(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

} // namespace

int parse_options(int argc, char **argv, auto_options &o, std::string &error)
{
    const char *lat = std::getenv("OMBRIX_LAT"), *lon = std::getenv("OMBRIX_LON");
    const char *lat_from = "OMBRIX_LAT", *lon_from = "OMBRIX_LON";
    bool crontab = false, run = false, days_given = false;
    std::string config;
    std::vector<std::string> values; // keeps the texts of --opt=value alive
    values.reserve(size_t(argc));
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        size_t eq = arg.find('=');
        bool inline_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inline_value) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const option_word *w = nullptr;
        for (const option_word &ow : option_words)
            if (arg == ow.word)
                w = &ow;
        if (w == nullptr || (inline_value && !w->takes_value)) {
            error = strf(AUTO_ERR_UNKNOWN, argv[i]);
            return 2;
        }
        if (w->takes_value && !inline_value) {
            if (i + 1 >= argc) {
                error = strf(AUTO_ERR_MISSING_VALUE, argv[i]);
                return 2;
            }
            value = argv[++i];
        }
        values.push_back(value);
        const char *v = values.back().c_str();
        switch (w->id) {
        case OPT_CONFIG:
            if (value.empty()) {
                error = AUTO_ERR_CONFIG_EMPTY;
                return 2;
            }
            config = value;
            break;
        case OPT_DATE:
            if (!parse_date(value, o.date)) {
                error = strf(AUTO_ERR_DATE, v);
                return 2;
            }
            o.has_date = true;
            break;
        case OPT_LAT:
            lat = v;
            lat_from = "--lat";
            break;
        case OPT_LON:
            lon = v;
            lon_from = "--lon";
            break;
        case OPT_DAYS:
            if (!parse_days(value, o.days)) {
                error = strf(AUTO_ERR_DAYS, v);
                return 2;
            }
            days_given = true;
            break;
        case OPT_CRONTAB: crontab = true; break;
        case OPT_RUN: run = true; break;
        default: o.mode = MODE_HELP; return 0;
        }
    }
    if (crontab && run) {
        error = AUTO_ERR_MODES;
        return 2;
    }
    if (run && (o.has_date || days_given)) {
        error = AUTO_ERR_RUN_DATE;
        return 2;
    }
    o.mode = run ? MODE_RUN : crontab ? MODE_CRONTAB : MODE_TABLE;
    if (int rc = resolve_place(lat, lat_from, lon, lon_from, o.place, error); rc != 0)
        return rc;
    if (config.empty())
        o.dir = get_dir_config(std::getenv("PWD"), argc > 0 ? argv[0] : "ombrix-auto");
    else
        o.dir = config.back() == '/' ? config : config + "/";
    return 0;
}

std::string find_ombrix()
{
    const char *path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string entry = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!entry.empty() && is_executable_file(entry + "/ombrix"))
            return canonical(entry + "/ombrix");
    }
    std::string dir = program_dir();
    return dir.empty() || !is_executable_file(dir + "ombrix") ? "" : canonical(dir + "ombrix");
}
