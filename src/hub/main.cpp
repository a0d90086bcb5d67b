// ombrix-hub [--conf FILE]: every shutter of config/ as an MQTT cover with
// Home Assistant discovery, and the web page, until SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gpio/gpio.h"
#include "hub/backup.h"
#include "hub/hub.h"
#include "hub/hub_texts.h"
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

#ifndef OMBRIX_HUB_WEB
constexpr const char *NO_WEB = "page web absente de cette construction : [http] refusé\n";
#endif

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string conf = HUB_DEFAULT_CONF;
    std::string restore_from;
    bool restore = false, force = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--restore" && i + 1 < argc) {
            restore = true;
            restore_from = argv[++i];
        } else if (a.rfind("--restore=", 0) == 0) {
            restore = true;
            restore_from = a.substr(10);
        } else if (a == "--force") {
            force = true;
        } else if (a == "--conf" && i + 1 < argc) {
            conf = argv[++i];
        } else if (a.rfind("--conf=", 0) == 0) {
            conf = a.substr(7);
        } else if (a == "--help" || a == "-h") {
            std::fputs(HUB_USAGE, stdout);
            std::fputs(HUB_USAGE_RESTORE, stdout);
            return 0;
        } else {
            std::fputs(HUB_USAGE, stderr);
            std::fputs(HUB_USAGE_RESTORE, stderr);
            return 2;
        }
    }
    if (force && !restore) {
        std::fputs(HUB_USAGE_RESTORE, stderr);
        return 2;
    }

    hub_config cfg;
    std::string err;
    if (load_hub_config(conf, cfg, err) != 0)
        return fail(2, err);
    if (restore)
        return hub_restore(restore_from, cfg, force);
    if (check_dir_config(cfg.config_dir) != 0) {
        char buf[1200];
        std::snprintf(buf, sizeof buf, HUB_ERR_NO_DIR, cfg.config_dir.c_str());
        return fail(2, buf);
    }
    std::string secret;
    if (!cfg.password_file.empty() && read_secret_file(cfg.password_file, secret, err) != 0)
        return fail(2, err);
    if (!cfg.token_file.empty() && read_secret_file(cfg.token_file, secret, err) != 0)
        return fail(2, err);
    secret.assign(secret.size(), '\0');

    // Every thread inherits this mask: the signals are taken here alone.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (gpio_setup() != 0 || gpio_mode_output(TRANSMITTER_PIN) != 0) {
        char buf[1200];
        std::snprintf(buf, sizeof buf, HUB_ERR_GPIO, gpio_error().c_str());
        return fail(1, buf);
    }
    gpio_release();
    gpio_realtime_memory(false);

    if (int rc = core_start(cfg, err); rc != 0)
        return fail(rc, err);
    hub_port &port = legacy_port();
    mqtt_link link(cfg, port);
    radio_listener radio(cfg, port);
    int rc = 0;
    backup_mirror backup(cfg.config_dir, cfg.backup_dir);
    if (!cfg.backup_dir.empty())
        rc = backup.start(err);
    if (rc == 0 && cfg.mqtt)
        rc = link.start(err);
#ifdef OMBRIX_HUB_WEB
    web_server web(cfg, port);
    if (rc == 0 && cfg.http)
        rc = web.start(err);
#else
    if (rc == 0 && cfg.http) {
        err = NO_WEB;
        rc = 2;
    }
#endif
    if (rc == 0)
        rc = radio.start(err);
    if (rc == 0) {
        int sig = 0;
        while (sigwait(&stop, &sig) != 0)
            ;
    }
    radio.stop();
#ifdef OMBRIX_HUB_WEB
    web.stop();
#endif
    core_stop();
    backup.stop();
    link.stop();
    if (rc != 0)
        return fail(rc, err);
    hub_log("%s", HUB_LOG_STOP);
    return 0;
}
