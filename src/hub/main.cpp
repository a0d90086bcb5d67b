// ombrix-hub [--conf FILE]: every shutter of config/ as an MQTT cover with
// Home Assistant discovery, and the web page, until SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "base/base.h"
#include "gpio/gpio.h"
#include "hub/hub.h"
#include "hub/hub_texts.h"
#include "hub/rooms.h"
#include "records/records.h"
#include "rts/rts.h"

namespace {

int fail(int status, const std::string &message)
{
    std::fprintf(stderr, "%s%s", HUB_ERR_PREFIX, message.c_str());
    if (!message.empty() && message.back() != '\n')
        std::fputc('\n', stderr);
    return status;
}

// 0 to go on, else the exit status; conf set from --conf.
int parse_arguments(int argc, char **argv, std::string &conf)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--conf" && i + 1 < argc) {
            conf = argv[++i];
        } else if (a.rfind("--conf=", 0) == 0) {
            conf = a.substr(7);
        } else if (a == "--help" || a == "-h") {
            std::fputs(HUB_USAGE, stdout);
            return -1;
        } else {
            std::fputs(HUB_USAGE, stderr);
            return 2;
        }
    }
    return 0;
}

// The secrets read once, so that a bad one stops the start here.
int check_secrets(const hub_config &cfg, std::string &err)
{
    std::string secret;
    for (const std::string *path : {&cfg.password_file, &cfg.token_file})
        if (!path->empty() && read_secret_file(*path, secret, err) != 0)
            return 2;
    secret.assign(secret.size(), '\0');
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string conf = HUB_DEFAULT_CONF, err;
    if (int rc = parse_arguments(argc, argv, conf); rc != 0)
        return rc < 0 ? 0 : rc;
    hub_config cfg;
    if (load_hub_config(conf, cfg, err) != 0)
        return fail(2, err);
    if (check_dir_config(cfg.config_dir) != 0)
        return fail(2, strf(HUB_ERR_NO_DIR, cfg.config_dir.c_str()));
    if (check_secrets(cfg, err) != 0)
        return fail(2, err);
    block_stop_signals(); // before any thread
    signal(SIGPIPE, SIG_IGN);
    if (gpio_setup() != 0 || gpio_mode_output(TRANSMITTER_PIN) != 0)
        return fail(1, strf(HUB_ERR_GPIO, gpio_error().c_str()));
    gpio_release();
    gpio_realtime_memory(false);
    if (int rc = run_hub(cfg, err); rc != 0)
        return fail(rc, err);
    hub_log("%s", HUB_LOG_STOP);
    return 0;
}
