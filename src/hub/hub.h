// ombrix-hub: every shutter of config/ as a cover for MQTT homes (Home
// Assistant discovery) and a web page, with an assumed state and position.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

struct hub_shutter_conf {
    double travel_up_s = 0, travel_down_s = 0;
    std::vector<std::string> remotes;
};
struct hub_config {
    std::string config_dir; // shutters' directory (default beside the program)
    bool mqtt = false;
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string node, username, password_file, cafile, discovery_prefix = "homeassistant";
    bool http = false;
    std::string http_listen = "127.0.0.1:8080";
    std::string token_file;
    std::string radio_listen; // command printing rtl_433 -F json lines; "" none
    std::map<int, hub_shutter_conf> shutters;
    std::string state_file; // where positions survive a restart
};
// Parses the TOML file; 0, or 2 with a French message in err.
int load_hub_config(const std::string &path, hub_config &out, std::string &err);
// Reads a secret file (first line), refusing a group- or world-readable file;
// 0, or 2 with a French message.
int read_secret_file(const std::string &path, std::string &out, std::string &err);

struct hub_shutter {
    int n;
    std::string name;
    int type;          // TYPE_SOMFY / TYPE_BUBENDORFF / TYPE_SOMFY_STOP
    std::string state; // open, opening, closed, closing, stopped
    int position;      // 0 closed .. 100 open, -1 unknown
    bool positionable; // radio shutter with both travel times
};
enum hub_order { ORDER_UP, ORDER_DOWN, ORDER_STOP, ORDER_POSITION, ORDER_PROG, ORDER_UNPROG };
// Thread-safe snapshot of every shutter of config/, in number order.
std::vector<hub_shutter> hub_snapshot();
// Queues an order for the worker (never blocks for the radio). 0 accepted;
// otherwise an HTTP-like status (404 unknown shutter, 409 not possible for
// this kind / not positionable, 429 flood) with a French message.
int hub_submit(int n, hub_order order, int position, std::string &err);
// Called (from the core's thread; must not block) after every change of a
// shutter's state or position, and with a shutter of position -2 / state ""
// when it was withdrawn from config/.
void hub_watch(std::function<void(const hub_shutter &)> listener);

// Web side (web.cpp; main calls them when cfg.http): 0, or 2 / 1 with a
// French message.
int web_start(const hub_config &cfg, std::string &err);
void web_stop();
