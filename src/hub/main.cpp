// ombrix-hub [--conf FILE]: every shutter of config/ as an MQTT cover with
// Home Assistant discovery, and the web page, until SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "base/base.h"
#include "gpio/gpio.h"
#include "hub/backup/backup.h"
#include "hub/core/rooms.h"
#include "hub/core/service.h"
#include "hub/hub.h"
#include "hub/texts.h"
#include "records/records.h"
#include "rts/rts.h"

using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;

namespace ombrix::hub {

namespace {

// The journal's line, and systemctl status's.
int fail(int status, const std::string &message)
{
    std::fprintf(stderr, "%s%s", HUB_ERR_PREFIX, message.c_str());
    if (!message.empty() && message.back() != '\n')
        std::fputc('\n', stderr);
    service_link().status(HUB_ERR_PREFIX + message);
    return status;
}

struct arguments {
    std::string conf = HUB_DEFAULT_CONF;
    std::string restore_from;
    // restore is kept apart from restore_from, so --restore= with nothing after it still counts as
    // a restore.
    bool restore = false, force = false;
};

// 0 to go on, -1 after the help, else the exit status.
int parse_arguments(int argc, char **argv, arguments &out)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The value must follow: --restore as the last word matches no branch and ends in the
        // usage text with status 2.
        if (a == "--restore" && i + 1 < argc) {
            out.restore = true;
            out.restore_from = argv[++i];
        } else if (a.rfind("--restore=", 0) == 0) {
            out.restore = true;
            out.restore_from = a.substr(10);
        } else if (a == "--force") {
            out.force = true;
        } else if (a == "--conf" && i + 1 < argc) {
            out.conf = argv[++i];
        } else if (a.rfind("--conf=", 0) == 0) {
            out.conf = a.substr(7);
        } else if (a == "--help" || a == "-h") {
            std::fputs(HUB_USAGE, stdout);
            std::fputs(HUB_USAGE_RESTORE, stdout);
            return -1;
        } else {
            std::fputs(HUB_USAGE, stderr);
            std::fputs(HUB_USAGE_RESTORE, stderr);
            return 2;
        }
    }
    if (out.force && !out.restore) {
        std::fputs(HUB_USAGE_RESTORE, stderr);
        return 2;
    }
    return 0;
}

} // namespace

} // namespace ombrix::hub

int main(int argc, char **argv)
{
    using namespace ombrix::hub;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    arguments args;
    if (int rc = parse_arguments(argc, argv, args); rc != 0)
        return rc < 0 ? 0 : rc;
    hub_config cfg;
    // The secret files are judged with the file that names them.
    if (hub_result r = load_hub_config(args.conf, cfg); !r.ok())
        return fail(r.code, r.why);
    if (args.restore)
        return hub_restore(args.restore_from, cfg, args.force);
    if (check_dir_config(cfg.config_dir) != 0)
        return fail(2, strf(HUB_ERR_NO_DIR, cfg.config_dir.c_str()));
    block_hub_signals(); // before any thread
    // Every thread started from here inherits it: an order waits for no
    // ordinary work (root, or CAP_SYS_NICE as the service grants; else as is).
    (void)setpriority(PRIO_PROCESS, 0, HUB_NICE);
    signal(SIGPIPE, SIG_IGN);
    pins p;
    if (p.setup() != 0 || p.mode_output(TRANSMITTER_PIN) != 0)
        return fail(1, strf(HUB_ERR_GPIO, p.error().c_str()));
    p.release();
    p.realtime_memory(false);
    if (hub_result r = run_hub(cfg, p); !r.ok())
        return fail(r.code, r.why);
    hub_log("%s", HUB_LOG_STOP);
    return 0;
}
