// ombrix-auto [--config DIR] [--date YYYY-MM-DD] [--lat D] [--lon D] [--days N] [--crontab|--run]
#include <cstdio>
#include <cstdlib>

#include "auto/auto.h"
#include "auto/auto_texts.h"
#include "base/texts.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::plan;

namespace ombrix::autoprog {

namespace {

// Chooses between printing plans and running the service, and turns each failure into an exit
// status. main parses the options and checks the directory, then calls show for a table or
// crontab, or run for the daemon. show gets its plans from plans_for, one per day from the given
// date or today. Refused options or a refused clock setting give 2, other start-up failures 1.
int plans_for(const auto_options &o, std::vector<day_plan> &plans, std::string &messages)
{
    std::vector<shutter> shutters = load_shutters(o.dir, messages);
    auto_date first = o.has_date ? o.date : local_date(std::time(nullptr));
    for (int i = 0; i < o.days; ++i) {
        auto_date d = add_days(first, i);
        time_t start, end;
        // Checked before the day is planned; one day that fails ends the whole request, and show
        // then prints no plan at all.
        if (!local_day_bounds(d, start, end)) {
            std::fprintf(stderr, AUTO_ERR_DAY, format_date(d).c_str());
            return 1;
        }
        plans.push_back(plan_day(shutters, d, o.place));
    }
    return 0;
}

int show(const auto_options &o)
{
    std::vector<day_plan> plans;
    std::string messages;
    if (int rc = plans_for(o, plans, messages); rc != 0)
        return rc;
    std::string ombrix;
    if (o.mode == MODE_CRONTAB) {
        ombrix = find_ombrix();
        if (ombrix.empty()) {
            std::fputs(AUTO_ERR_NO_OMBRIX, stderr);
            return 1;
        }
        // The fragment goes to crontab: what does not load is told aside.
        std::fputs(messages.c_str(), stderr);
        std::fputs(format_crontab(plans, ombrix, o.place).c_str(), stdout);
        return 0;
    }
    for (size_t i = 0; i < plans.size(); ++i)
        std::printf("%s%s", i > 0 ? "\n" : "", format_table(plans[i], o.place).c_str());
    std::fputs(messages.c_str(), stdout);
    return 0;
}

int run(const auto_options &o)
{
    std::string ombrix = find_ombrix();
    if (ombrix.empty()) {
        std::fputs(AUTO_ERR_NO_OMBRIX, stderr);
        return 1;
    }
    block_daemon_signals();
    auto_clock clock = real_clock();
    if (const char *setting = std::getenv("OMBRIX_AUTO_CLOCK")) {
        std::string error;
        if (!virtual_clock(setting, clock, error)) {
            std::fputs(error.c_str(), stderr);
            return 2;
        }
    }
    return run_daemon(o, ombrix, clock);
}

} // namespace

} // namespace ombrix::autoprog

int main(int argc, char **argv)
{
    using namespace ombrix::autoprog;
    // Line by line, so that the journal gets each movement as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    auto_options o;
    std::string error;
    if (parse_options(argc, argv, o, error) != 0) {
        std::fprintf(stderr, "%s%s\n%s", AUTO_ERR_PREFIX, error.c_str(), AUTO_USAGE);
        return 2;
    }
    if (o.mode == MODE_HELP) {
        std::fputs(AUTO_USAGE, stdout);
        return 0;
    }
    if (check_dir_config(o.dir) != 0) {
        std::fprintf(stderr, MSG_NO_DIR, o.dir.c_str());
        return 1;
    }
    return o.mode == MODE_RUN ? run(o) : show(o);
}
