// ombrix-hub: every shutter of config/ as a cover for MQTT homes (Home
// Assistant discovery) and a web page, with an assumed state and position.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/vocabulary.h"

namespace ombrix::hub {

// What a hub function that can fail returns, instead of an int beside a
// std::string& for its message: code 0 is success; otherwise code says what
// failed in the terms of the edge that called (an HTTP-like status for an
// order, an exit status 1 or 2 on the start path) and why is the French
// message that edge shows.
struct hub_result {
    int code = 0;
    std::string why;

    bool ok() const { return code == 0; }
};

// [group.G]: several shutters moved by one order, member by member.
struct hub_group {
    std::string id;   // letters, digits, '_': the topics' and paths' name
    std::string name; // French label shown by Home Assistant and the page
    std::vector<int> shutters;
};
struct hub_shutter_conf {
    double travel_up_s = 0, travel_down_s = 0;
    std::vector<std::string> remotes;
    int my_position = -1; // where the receiver's favourite position is, 0..100; -1 unknown
    int repeat = 0;       // repeats of each frame beyond the train's own, for a far receiver
};
struct hub_config {
    std::string config_dir; // shutters' directory (default beside the program)
    bool mqtt = false;
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string node, username, password_file, cafile, discovery_prefix = "homeassistant";
    // payload_stop of a shutter without a stop: "null" (Home Assistant shows
    // no stop) or "STOP" (openHAB takes no null; the hub refuses that stop).
    std::string no_stop = "null";
    bool http = false;
    std::string http_listen = "127.0.0.1:8080";
    std::string token_file;
    std::string radio_listen; // command printing rtl_433 -F json lines; "" none
    std::map<int, hub_shutter_conf> shutters;
    std::vector<hub_group> groups; // by id
    std::string state_file;        // where positions survive a restart
    // [auto] lat, lon, else ombrix-auto's environment variables: the place of
    // the next movements shown; none without either.
    bool has_place = false;
    double lat = 0, lon = 0;
    std::string backup_dir; // [backup] dir, ends with "/"; "" none
};
// Parses the TOML file and judges the secret files it names; code 2 with a
// French message when refused.
hub_result load_hub_config(const std::string &path, hub_config &out);
// Reads a secret file (its first line): a regular file of at most 4 KiB,
// owned by this process's user or root, that neither group nor others may
// read or write; code 2 with a French message naming the fix.
hub_result read_secret_file(const std::string &path, std::string &out);
// The web page's token: a secret file whose first line is at least 16
// printable characters without spaces; code 2 with a French message.
hub_result read_token_file(const std::string &path, std::string &out);
// An errno value as a French reader would read it.
std::string hub_errno_text(int e);
// Why the state file path could not be written (errno e), in French: its
// directory, who may write there, and the state_file key.
std::string hub_state_cause(const std::string &path, int e);

struct hub_shutter {
    int n;
    std::string name;
    int type; // TYPE_SOMFY / TYPE_BUBENDORFF / TYPE_SOMFY_STOP
    shutter_state state;
    int position;      // 0 closed .. 100 open, -1 unknown
    bool positionable; // radio shutter with both travel times
    int repeat = 0;    // [shutter.N] repeat of a radio shutter
};
// Whether its kind (and travel times) give the shutter such an order: what
// the REST JSON's "capacites" lists and what a group skips.
bool shutter_takes(const hub_shutter &s, hub_order o);

struct rtl_press;
struct radio_frame;

// What the MQTT link, the web server and the radio listener see of the
// hub's shutters; the hub object (rooms.h) implements it and hands itself down.
class hub_port {
  public:
    virtual ~hub_port() = default;
    // Thread-safe snapshot of every shutter of config/, in number order.
    virtual std::vector<hub_shutter> snapshot() const = 0;
    // Queues an order for the worker (never blocks for the radio). Code 0
    // accepted; otherwise an HTTP-like status (404 unknown shutter, 409 not
    // possible for this kind / not positionable / hub stopping, 429 flood).
    virtual hub_result submit(int n, hub_order order, int position) = 0;
    // Called (never blocking, from the hub's notifier thread) after every
    // change of a shutter's state or position, and with a shutter of
    // position -2 / state unknown when it was withdrawn from config/.
    virtual void watch(std::function<void(const hub_shutter &)> listener) = 0;
    // What identifies shutter n's device across restarts and boards (with
    // the node): its number and emulated address, or its two wires; "" when
    // unknown.
    virtual std::string device_key(int n) const = 0;
    // A press heard on the radio: rtl_433's id, rolling code and command code
    // (RTS_UP, RTS_DOWN, RTS_STOP, RTS_PROG).
    virtual void radio_press(uint32_t id, int counter, int command) = 0;
    // Any frame the listener decoded, whoever sent it: kept for the page,
    // the API and MQTT, and a press as above.
    virtual void radio_heard(const rtl_press &p);
    // The listener's state: "" while it runs, else why nothing is heard
    // (one French line).
    virtual void radio_status(const std::string &) {}
    // GET /api/radio's body; and each frame kept, as it comes (from the
    // listener's thread; never block).
    virtual std::string radio_json() const { return ""; }
    virtual void watch_radio(std::function<void(const radio_frame &)>) {}
    // Shutter n's next automatic movement as ombrix-auto plans it, now: the
    // JSON of its topic and the page's line; both "" when there is none (no
    // place, automation not allowed, nothing within the plan's horizon).
    struct next_view {
        std::string json, line;
    };
    virtual next_view next_movement(int) const { return {}; }
    // The hub's clock, in nanoseconds from an origin of its own: the time
    // the rooms' bounds are measured on (virtual under test).
    virtual int64_t now_ns() const
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // The backup's state: "ok", or the French cause; "" without [backup]
    // or before its first look.
    virtual std::string backup_status() const { return ""; }
};

// One line of the journal (standard output), in French; the same line again
// within a minute is counted, not repeated.
void hub_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A change of state (connected, lost): always written, never merged.
void hub_log_always(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Until every line queued before the call is written (the lines are
// written by a thread of the journal, so that a stalled output stalls no
// room): for the virtual clock's steps, whose tests read the journal after.
void hub_log_written();

class hub_clock;

// The rooms that face the outside, each owning its state and threads; start
// gives ok, or 1 / 2 with a French message; stop (and the destructor) ends
// the threads. The port outlives them.
class hub_clock;
class mqtt_link {
  public:
    // Its windows (Home Assistant's births) and the waits between attempts
    // are on the hub's clock.
    mqtt_link(const hub_config &cfg, hub_port &port, hub_clock &clock);
    ~mqtt_link();
    hub_result start();
    void stop();
    // The backup's state ("ok" or the French cause), retained on its topic.
    void backup_status(const std::string &status);

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};
class web_server {
  public:
    web_server(const hub_config &cfg, hub_port &port);
    ~web_server();
    hub_result start();
    void stop();

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};
class hub_clock;
class radio_listener {
  public:
    // Its retries and the time a run has lasted are counted on clock.
    radio_listener(const hub_config &cfg, hub_port &port, hub_clock &clock);
    ~radio_listener();
    hub_result start();
    void stop();

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};

struct rtl_press {
    uint32_t id = 0;
    int counter = 0;
    int command = 0;
    bool repeat = false; // "retransmission" not 0
    // rtl_433 -M level's, in tenths of a dB; INT16_MIN when absent or
    // outside ±200 dB.
    int16_t rssi = INT16_MIN, snr = INT16_MIN, noise = INT16_MIN;
};
// One rtl_433 -F json line; false when it is not a Somfy RTS press.
bool parse_rtl433_line(const std::string &line, rtl_press &out);
// Seconds before the radio listener's command is started again, after a
// run of ran_s seconds that followed a wait of previous_s (0 at first): 1 s
// doubling to a minute for a command that ran a while, to ten minutes for
// one that ends at once (no receiver plugged in), 1 s after a run that lasted.
int radio_next_backoff_s(int previous_s, double ran_s);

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

} // namespace ombrix::hub
