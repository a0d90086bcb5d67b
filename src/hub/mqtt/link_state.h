// The MQTT link's state, shared by its connection (mqtt/connection.cpp) and its
// messages (mqtt/messages.cpp); owned by mqtt_link, no state elsewhere.
#pragma once

#include <mosquitto.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "hub/core/clock.h"
#include "hub/core/loop.h"
#include "hub/core/rooms.h"
#include "hub/hub.h"
#include "hub/mqtt/link.h"
#include "hub/radio/ring.h"

namespace ombrix::hub {

struct mqtt_link::impl {
    using steady = std::chrono::steady_clock;
    using seconds_d = std::chrono::duration<double>;

    hub_config cfg;
    hub_port &port;
    hub_clock &clock;
    clock_sleeper rest;    // the waits between attempts
    mqtt_names names, old; // old: announced last under another node or prefix
    bool withdraw_old = false;
    mosquitto *m = nullptr;
    std::string password;
    std::thread thread;
    room_loop loop; // the broker's socket, the wake-up, the births' window
    std::atomic<bool> stopping{false}, connected{false};
    // What the core's listener reaches: nothing once the link has stopped.
    struct listener_gate {
        ombrix::base::checked_mutex mu;
        impl *link GUARDED_BY(mu) = nullptr;
    };
    std::shared_ptr<listener_gate> gate = std::make_shared<listener_gate>();

    // What was published, and the offline message. Held while the port is
    // asked (snapshots, device keys): before the hub's state mutex.
    ombrix::base::checked_mutex mu;
    // number -> unique_id, discovery
    std::map<int, std::pair<std::string, std::string>> announced GUARDED_BY(mu);
    // number -> state, position
    std::map<int, std::pair<shutter_state, int>> published GUARDED_BY(mu);
    // number -> next movement JSON
    std::map<int, std::string> next_published GUARDED_BY(mu);
    // id -> state, position
    std::map<std::string, std::pair<shutter_state, int>> group_published GUARDED_BY(mu);
    // "ok" or the French cause; "" before the backup's first word
    std::string backup_status GUARDED_BY(mu);
    // The shutters as last told, and the groups each is in: a member's
    // change recomputes its groups alone, from what the link already holds.
    std::map<int, hub_shutter> shown GUARDED_BY(mu);
    std::map<int, std::vector<size_t>> groups_of; // number -> indexes in cfg.groups
    std::condition_variable offline_cv;
    int offline_mid GUARDED_BY(mu) = -1;
    int old_sub_mid = -1;
    bool offline_sent GUARDED_BY(mu) = false;

    // What waits to go out, one entry per topic: a newer payload replaces
    // the one not yet handed to the library, so a flood of republishes costs
    // one copy of each topic, never a queue of them. The library gets a
    // bounded number at a time, more as the broker acknowledges them.
    struct outgoing {
        std::string payload;
        bool retain = true;
        bool withdraw_first = false; // a withdrawal ("") superseded: it still goes first
    };
    ombrix::base::checked_mutex out_mu ACQUIRED_AFTER(mu);
    std::map<std::string, outgoing> out_pending GUARDED_BY(out_mu);
    // the topics of out_pending, first queued first
    std::deque<std::string> out_order GUARDED_BY(out_mu);
    // message ids not acknowledged yet, this connection
    std::set<int> out_handed GUARDED_BY(out_mu);
    static constexpr size_t HANDED_MAX = 64;
    // Commands and discovery are a few KiB: the broker is told to send
    // nothing larger (MQTT 5's maximum packet size), so a huge payload is
    // dropped there instead of being read and copied here.
    static constexpr uint32_t PACKET_MAX = 64 * 1024;
    // The radio's frames: each its own message, never retained, never kept
    // for a later connection; beyond RADIO_OUT_MAX waiting, dropped.
    std::deque<std::string> radio_out GUARDED_BY(out_mu);
    static constexpr size_t RADIO_OUT_MAX = 64;

    // Home Assistant's births (the connection thread's): the first one
    // republishes at once and opens a window; those within it give one more
    // republish at its end, which opens the next.
    int64_t birth_until = NO_TIME;
    bool birth_pending = false;

    // The connection thread's own.
    mqtt_cause cause = mqtt_cause::none, logged = mqtt_cause::none;
    std::string detail, logged_detail, tls_error;
    bool tls_verify_failed = false;
    bool await_peer = false; // before the broker's answer: what is left to write waits for a read
    int connack = -1;
    int64_t up_since = 0; // on the hub's clock
    std::minstd_rand rng{std::random_device{}()};

    impl(const hub_config &c, hub_port &p, hub_clock &k)
        : cfg(c), port(p), clock(k), rest(k), names{c.node, c.discovery_prefix}, loop(k)
    {
        for (size_t i = 0; i < cfg.groups.size(); ++i)
            for (int n : cfg.groups[i].shutters)
                groups_of[n].push_back(i);
    }

    void poke() { loop.wake(); }
    // Queues; the connection thread hands it over (hand_over).
    void publish(const std::string &t, const std::string &payload, bool retain);
    void hand_over();
    void on_birth();
    void birth_if_due();

    void publish_shutter(const hub_shutter &s, bool force);
    void publish_all();
    // mqtt/extra_states.cpp: the entities beside the covers, under mu.
    void publish_extras(const hub_shutter &s, const std::string &uid, bool force) REQUIRES(mu);
    void withdraw_extras(int n) REQUIRES(mu);
    void publish_groups(bool force) REQUIRES(mu);
    void publish_group(const hub_group &g, bool force) REQUIRES(mu);
    void publish_groups_of(int n) REQUIRES(mu);
    void publish_backup() REQUIRES(mu);
    void publish_radio(const radio_frame &f);
    void publish_backup_status() REQUIRES(mu); // connected
    void on_connect(int rc);
    void on_message(const mosquitto_message *msg);
    // mqtt/commands.cpp: a shutter's and a group's commands.
    void on_command(const mosquitto_message *msg, const std::string &t);
    void on_group_command(const mosquitto_message *msg, const std::string &t);
    // A command's payload judged; false after its journal line.
    bool read_command(const mosquitto_message *msg, const std::string &shown,
                      const std::string &leaf, bool group, hub_order &order, int &position);
    void on_discovery(const mosquitto_message *msg, const std::string &t);
    bool withdraw_if_old(const mosquitto_message *msg, const std::string &t);
    void on_published(int mid);
    void on_subscribed(int mid);
    void on_log(int level, const char *text);
    void set_callbacks();

    hub_result start();
    void run();
    bool session();
    bool pump(int fd, short revents);
    void fail(mqtt_cause c, const std::string &d = "");
    void fail_rc(int rc);
    void fail_errno(int e);
    void report();
};

} // namespace ombrix::hub
