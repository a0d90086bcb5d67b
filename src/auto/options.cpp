// Command line of ombrix-auto, and where its files and ombrix are.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "auto/auto.h"
#include "auto/auto_texts.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::plan;

namespace ombrix::autoprog {

namespace {

// Reads the command line and environment into auto_options and locates the ombrix program.
// parse_options looks each word up in OPTIONS and calls its handler, which records the value in
// option_state. Checks that depend on several options wait until all words are read: conflicting
// modes, then the place, then the directory. find_ombrix is independent of this and searches PATH
// before the program's own directory.
bool parse_days(const std::string &text, int &out)
{
    // At most three digits, so atoi cannot overflow; 007 is accepted as 7.
    if (text.empty() || text.size() > 3 || std::strspn(text.c_str(), "0123456789") != text.size())
        return false;
    int v = std::atoi(text.c_str());
    if (v < 1 || v > 366)
        return false;
    out = v;
    return true;
}

// A coordinate as given, and where it came from (option or variable).
struct place_word {
    std::string text;
    // Not owned: it points to a literal or a PLAN_ENV_ constant, and appears in the error message.
    const char *from;
};

// What the options set beyond auto_options, until the checks of the whole line.
struct option_state {
    // Refers to the caller's options: the date and day handlers write there directly, even if a
    // later word is refused.
    auto_options &o;
    std::optional<place_word> lat{}, lon{};
    std::string config{};
    bool crontab = false, run = false, days_given = false, help = false;
    std::string error{}; // the message when a handler refuses its value
};

// The place from the options, else from the environment.
int resolve_place(const std::optional<place_word> &lat, const std::optional<place_word> &lon,
                  auto_place &p, std::string &error)
{
    // Each coordinate is settled separately, so --lat can be combined with a longitude from the
    // environment.
    if (!lat || !lon) {
        error = AUTO_ERR_NO_PLACE;
        return 2;
    }
    if (!parse_degrees(lat->text, 90, p.lat)) {
        error = strf(AUTO_ERR_LAT, lat->text.c_str(), lat->from);
        return 2;
    }
    if (!parse_degrees(lon->text, 180, p.lon)) {
        error = strf(AUTO_ERR_LON, lon->text.c_str(), lon->from);
        return 2;
    }
    return 0;
}

// One handler per option: false, with the message in st.error, when the
// value is refused. Flags get an empty value.
bool opt_config(option_state &st, const std::string &v)
{
    // Refused here because an empty st.config later means that the option was not given.
    if (v.empty()) {
        st.error = AUTO_ERR_CONFIG_EMPTY;
        return false;
    }
    st.config = v;
    return true;
}

bool opt_date(option_state &st, const std::string &v)
{
    if (!parse_date(v, st.o.date)) {
        st.error = strf(AUTO_ERR_DATE, v.c_str());
        return false;
    }
    st.o.has_date = true;
    return true;
}

bool opt_lat(option_state &st, const std::string &v)
{
    // Only stored; resolve_place checks the number. A bad environment value therefore does no harm
    // when the option replaces it.
    st.lat = {v, "--lat"};
    return true;
}

bool opt_lon(option_state &st, const std::string &v)
{
    st.lon = {v, "--lon"};
    return true;
}

bool opt_days(option_state &st, const std::string &v)
{
    if (!parse_days(v, st.o.days)) {
        st.error = strf(AUTO_ERR_DAYS, v.c_str());
        return false;
    }
    st.days_given = true;
    return true;
}

bool opt_crontab(option_state &st, const std::string &)
{
    st.crontab = true;
    return true;
}

bool opt_run(option_state &st, const std::string &)
{
    st.run = true;
    return true;
}

bool opt_help(option_state &st, const std::string &)
{
    st.help = true;
    return true;
}

struct option_def {
    const char *word;
    bool takes_value;
    bool (*handle)(option_state &st, const std::string &value);
};

constexpr option_def OPTIONS[] = {
    {"--config", true, opt_config}, {"--crontab", false, opt_crontab}, {"--date", true, opt_date},
    {"--days", true, opt_days},     {"--help", false, opt_help},       {"-h", false, opt_help},
    {"--lat", true, opt_lat},       {"--lon", true, opt_lon},          {"--run", false, opt_run},
};

bool is_executable_file(const std::string &path)
{
    struct stat st;
    // access alone would accept a directory that can be searched, so the regular file test is
    // needed too.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string canonical(const std::string &path)
{
    char buf[PATH_MAX];
    // If the path cannot be resolved, it is returned as it came.
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

} // namespace

int parse_options(int argc, char **argv, auto_options &o, std::string &error)
{
    option_state st{o};
    // Read before the arguments, so that --lat and --lon overwrite the environment.
    if (const char *lat = std::getenv(PLAN_ENV_LAT))
        st.lat = {lat, PLAN_ENV_LAT};
    if (const char *lon = std::getenv(PLAN_ENV_LON))
        st.lon = {lon, PLAN_ENV_LON};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        size_t eq = arg.find('=');
        // Only words starting with -- are split: --lat=48.5 becomes --lat and 48.5, while -h=x
        // stays whole and is unknown.
        bool inline_value = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inline_value) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const option_def *def = nullptr;
        for (const option_def &d : OPTIONS)
            if (arg == d.word)
                def = &d;
        // A flag given a value, such as --run=1, is refused as unknown.
        if (def == nullptr || (inline_value && !def->takes_value)) {
            error = strf(AUTO_ERR_UNKNOWN, argv[i]);
            return 2;
        }
        if (def->takes_value && !inline_value) {
            if (i + 1 >= argc) {
                error = strf(AUTO_ERR_MISSING_VALUE, argv[i]);
                return 2;
            }
            // The next word is taken whatever it looks like, which lets --lon -1.5 work; it also
            // means that --lat --run takes --run as the latitude.
            value = argv[++i];
        }
        if (!def->handle(st, value)) {
            error = st.error;
            return 2;
        }
        // Stops at once, so later words, conflicts and a missing place are not examined; an error
        // in an earlier word still wins.
        if (st.help) {
            o.mode = MODE_HELP;
            return 0;
        }
    }
    if (st.crontab && st.run) {
        error = AUTO_ERR_MODES;
        return 2;
    }
    // has_date and days_given are tested, not the values, so even --days 1 conflicts with --run.
    if (st.run && (o.has_date || st.days_given)) {
        error = AUTO_ERR_RUN_DATE;
        return 2;
    }
    o.mode = st.run ? MODE_RUN : st.crontab ? MODE_CRONTAB : MODE_TABLE;
    if (int rc = resolve_place(st.lat, st.lon, o.place, error); rc != 0)
        return rc;
    if (st.config.empty())
        o.dir =
            get_dir_config(pwd_if_current(std::getenv("PWD")), argc > 0 ? argv[0] : "ombrix-auto");
    else
        o.dir = st.config.back() == '/' ? st.config : st.config + "/";
    return 0;
}

std::string find_ombrix()
{
    const char *path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        // Without a colon, the position is npos and substr takes all that is left.
        std::string entry = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        // Empty entries are skipped: /usr/bin::/bin tries only the two named directories. The
        // first match wins.
        if (!entry.empty() && is_executable_file(entry + "/ombrix"))
            return canonical(entry + "/ombrix");
    }
    std::string dir = program_dir();
    return dir.empty() || !is_executable_file(dir + "ombrix") ? "" : canonical(dir + "ombrix");
}

} // namespace ombrix::autoprog
