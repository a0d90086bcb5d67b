// ombrix-hub: every shutter of config/ as a cover for MQTT homes (Home
// Assistant discovery) and a web page, with an assumed state and position.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// What the MQTT link, the web server and the radio listener see of the
// hub's shutters; the core implements it, the hub object hands it down.
class hub_port {
  public:
    virtual ~hub_port() = default;
    // Thread-safe snapshot of every shutter of config/, in number order.
    virtual std::vector<hub_shutter> snapshot() const = 0;
    // Queues an order for the worker (never blocks for the radio). 0 accepted;
    // otherwise an HTTP-like status (404 unknown shutter, 409 not possible for
    // this kind / not positionable / hub stopping, 429 flood) with a French
    // message.
    virtual int submit(int n, hub_order order, int position, std::string &err) = 0;
    // Called (never blocking, from the core's notifier thread) after every
    // change of a shutter's state or position, and with a shutter of
    // position -2 / state "" when it was withdrawn from config/.
    virtual void watch(std::function<void(const hub_shutter &)> listener) = 0;
    // What identifies shutter n's device across restarts and boards (with
    // the node): its number and emulated address, or its two wires; "" when
    // unknown.
    virtual std::string device_key(int n) const = 0;
    // A press heard on the radio: rtl_433's id, rolling code and command code
    // (RTS_UP, RTS_DOWN, RTS_STOP, RTS_PROG).
    virtual void radio_press(uint32_t id, int counter, int command) = 0;
};

// One line of the journal (standard output), in French; the same line again
// within a minute is counted, not repeated.
void hub_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A change of state (connected, lost): always written, never merged.
void hub_log_always(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The rooms that face the outside, each owning its state and threads; start
// gives 0, or 1 / 2 with a French message; stop (and the destructor) ends
// the threads. The port outlives them.
class mqtt_link {
  public:
    mqtt_link(const hub_config &cfg, hub_port &port);
    ~mqtt_link();
    int start(std::string &err);
    void stop();

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};
class web_server {
  public:
    web_server(const hub_config &cfg, hub_port &port);
    ~web_server();
    int start(std::string &err);
    void stop();

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};
class radio_listener {
  public:
    radio_listener(const hub_config &cfg, hub_port &port);
    ~radio_listener();
    int start(std::string &err);
    void stop();

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// Until the core is an object of its own: the port over the functions below.
hub_port &legacy_port();
std::vector<hub_shutter> hub_snapshot();
int hub_submit(int n, hub_order order, int position, std::string &err);
void hub_watch(std::function<void(const hub_shutter &)> listener);
std::string hub_device_key(int n);
void hub_radio_press(uint32_t id, int counter, int command);
// Loads config/ and the saved positions, starts the worker and the watcher
// of config/; 0, or 1 with a French message.
int core_start(const hub_config &cfg, std::string &err);
// Finishes the command in flight, drops what is queued, saves the positions.
void core_stop();

struct rtl_press {
    uint32_t id = 0;
    int counter = 0;
    int command = 0;
};
// One rtl_433 -F json line; false when it is not a Somfy RTS press.
bool parse_rtl433_line(const std::string &line, rtl_press &out);

// Web page and REST API

// The files of src/hub/page/, compiled in; path is "/index.html" and so on.
struct web_file {
    const char *path;
    const char *content_type;
    const unsigned char *data;
    size_t size;
};
extern const web_file WEB_FILES[];
extern const size_t WEB_FILE_COUNT;

// "host:port" of [http] listen, an IPv6 host in brackets; false when malformed.
bool web_parse_listen(const std::string &listen, std::string &host, int &port);
// localhost, 127.0.0.0/8 or ::1.
bool web_is_loopback(const std::string &host);
// The body of POST /api/volets/N/position: {"position": 0..100} and nothing else.
bool web_parse_position(const std::string &body, int &position);
// Equal secrets, in a time that does not depend on where they differ.
bool web_same_secret(const std::string &given, const std::string &expected);
