// MQTT side of the hub: the connection to the broker, by a thread of its
// own that sleeps in poll() on the broker's socket and a wake-up pipe (TCP
// and TLS alike), reconnects with a back-off, and says once why the broker
// cannot be reached. Nothing here ever ends the hub.
#include <mosquitto.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "hub/hub.h"
#include "hub/hub_texts.h"
#include "hub/mqtt_link.h"

namespace {

using steady = std::chrono::steady_clock;
using seconds_d = std::chrono::duration<double>;

constexpr int KEEPALIVE_S = 30;
constexpr int POLL_MS = 1000; // keep-alive and timeouts are checked this often
constexpr seconds_d BACKOFF_MIN{1}, BACKOFF_MAX{30};
constexpr double JITTER = 0.1;                   // each wait drawn within ±10 %
constexpr auto LASTED = std::chrono::seconds(5); // a connection this long resets the back-off
constexpr int CONNECT_TIMEOUT_S = 10;
constexpr auto OFFLINE_WAIT = std::chrono::seconds(2);

} // namespace

struct mqtt_link::impl {
    hub_config cfg;
    hub_port &port;
    mqtt_names names, old; // old: announced last under another node or prefix
    bool withdraw_old = false;
    mosquitto *m = nullptr;
    std::string password;
    std::thread thread;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false}, connected{false};
    // What the core's listener reaches: nothing once the link has stopped.
    struct listener_gate {
        std::mutex mu;
        impl *link = nullptr;
    };
    std::shared_ptr<listener_gate> gate = std::make_shared<listener_gate>();

    std::mutex mu; // what was published, and the offline message
    std::map<int, std::pair<std::string, std::string>> announced; // number -> unique_id, discovery
    std::map<int, std::pair<std::string, int>> published;         // number -> state, position
    std::condition_variable offline_cv;
    int offline_mid = -1, old_sub_mid = -1;
    bool offline_sent = false;

    // The connection thread's own.
    mqtt_cause cause = mqtt_cause::none, logged = mqtt_cause::none;
    std::string detail, logged_detail, tls_error;
    bool tls_verify_failed = false;
    int connack = -1;
    steady::time_point up_since{};
    std::minstd_rand rng{std::random_device{}()};

    impl(const hub_config &c, hub_port &p) : cfg(c), port(p), names{c.node, c.discovery_prefix} {}

    void poke()
    {
        char b = 1;
        if (write(wake[1], &b, 1) < 0) {
        } // a full pipe wakes the thread anyway
    }
    void publish(const std::string &t, const std::string &payload, bool retain)
    {
        mosquitto_publish(m, nullptr, t.c_str(), int(payload.size()), payload.data(), 1, retain);
        poke();
    }

    void publish_shutter(const hub_shutter &s, bool force);
    void publish_all();
    void on_connect(int rc);
    void on_message(const mosquitto_message *msg);
    void on_command(const mosquitto_message *msg, const std::string &t);
    void on_discovery(const mosquitto_message *msg, const std::string &t);
    bool withdraw_if_old(const mosquitto_message *msg, const std::string &t);
    void on_published(int mid);
    void on_subscribed(int mid);
    void on_log(int level, const char *text);
    void set_callbacks();

    int start(std::string &err);
    void run();
    bool session();
    bool pump(int fd, short revents);
    void fail(mqtt_cause c, const std::string &d = "");
    void fail_rc(int rc);
    void fail_errno(int e);
    void report();
    void sleep_for(seconds_d d);
};

// --- What goes out -------------------------------------------------------

void mqtt_link::impl::publish_shutter(const hub_shutter &s, bool force)
{
    if (!connected)
        return; // before the broker's CONNACK it would go ahead of CONNECT
    std::lock_guard g(mu);
    if (s.position == -2) {
        announced.erase(s.n);
        published.erase(s.n);
        for (const std::string &t :
             {names.discovery(s.n), names.topic(s.n, "state"), names.topic(s.n, "position")})
            publish(t, "", true);
        return;
    }
    std::string uid = mqtt_unique_id(names, port.device_key(s.n));
    std::string config = mqtt_shutter_discovery(cfg, names, s, uid);
    auto it = announced.find(s.n);
    if (it != announced.end() && it->second.first != uid)
        publish(names.discovery(s.n), "", true); // another device now: the old one goes
    if (force || it == announced.end() || it->second.second != config)
        publish(names.discovery(s.n), config, true);
    announced[s.n] = {uid, config};
    auto &[state, position] = published.try_emplace(s.n, "", -1).first->second;
    // Nothing new is the core asking for the state again (a stop at rest).
    bool again = force || (s.state == state && s.position == position);
    if (!s.state.empty() && (again || s.state != state))
        publish(names.topic(s.n, "state"), mqtt_state_payload(s), true);
    if (s.position >= 0 && (again || s.position != position))
        publish(names.topic(s.n, "position"), std::to_string(s.position), true);
    state = s.state;
    position = s.position;
}

void mqtt_link::impl::publish_all()
{
    publish(names.status(), "online", true);
    publish(names.board_discovery(), mqtt_board_discovery(cfg, names), true);
    for (const hub_shutter &s : port.snapshot())
        publish_shutter(s, true);
}

void mqtt_link::impl::on_connect(int rc)
{
    if (rc != 0) {
        connack = rc;
        return;
    }
    connected = true;
    up_since = steady::now();
    hub_log_always(HUB_LOG_MQTT_UP, cfg.host.c_str(), cfg.port);
    cause = logged = mqtt_cause::none;
    logged_detail.clear();
    for (const std::string &f :
         {names.base() + "+/set", names.base() + "+/set_position",
          names.prefix + "/cover/" + names.node + "/+/config", names.birth()})
        mosquitto_subscribe(m, nullptr, f.c_str(), 1);
    if (withdraw_old) {
        std::vector<std::string> f = {old.discovery_filter()};
        if (old.node != names.node)
            f.push_back(old.base() + "#");
        std::vector<char *> c;
        for (auto &s : f)
            c.push_back(s.data());
        std::lock_guard g(mu);
        mosquitto_subscribe_multiple(m, &old_sub_mid, int(c.size()), c.data(), 1, 0, nullptr);
    }
    publish_all();
}

// --- What comes in -------------------------------------------------------

void mqtt_link::impl::on_command(const mosquitto_message *msg, const std::string &t)
{
    std::string rest = t.substr(names.base().size());
    size_t slash = rest.find('/');
    std::string leaf = slash == std::string::npos ? "" : rest.substr(slash + 1);
    int n = mqtt_number_level(rest.substr(0, slash));
    std::string shown = mqtt_shown(t);
    if (n < 0 || (leaf != "set" && leaf != "set_position"))
        return hub_log(HUB_LOG_BAD_TOPIC, shown.c_str(), "numéro de volet invalide");
    if (msg->retain)
        return hub_log(HUB_LOG_RETAINED, shown.c_str());
    if (msg->payloadlen < 0 || msg->payloadlen > 4096)
        return hub_log(HUB_LOG_BAD_PAYLOAD, shown.c_str(), "…", "trop long");
    std::string p(static_cast<const char *>(msg->payload), size_t(msg->payloadlen));
    hub_order order;
    int position = 0;
    const char *why = "";
    if (!mqtt_parse_command(leaf, p, order, position, why))
        return hub_log(HUB_LOG_BAD_PAYLOAD, shown.c_str(),
                       p.size() > 32 ? "…" : mqtt_shown(p).c_str(), why);
    std::string err;
    if (port.submit(n, order, position, err) != 0)
        hub_log(HUB_LOG_REJECTED, shown.c_str(), err.c_str());
}

// A retained discovery of this node left on the broker for a shutter that
// is no longer in config/ (deleted while the hub was down) is withdrawn.
void mqtt_link::impl::on_discovery(const mosquitto_message *msg, const std::string &t)
{
    if (!msg->retain || msg->payloadlen == 0)
        return;
    std::string prefix = names.prefix + "/cover/" + names.node + "/volet";
    std::string rest = t.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != "/config")
        return;
    int n = mqtt_number_level(rest.substr(0, slash));
    if (n < 0)
        return;
    for (const hub_shutter &s : port.snapshot())
        if (s.n == n)
            return;
    std::lock_guard g(mu);
    for (const std::string &x :
         {names.discovery(n), names.topic(n, "state"), names.topic(n, "position")})
        publish(x, "", true);
}

// What the broker keeps of the node announced before: every retained
// topic is cleared, so Home Assistant loses the ghost devices.
bool mqtt_link::impl::withdraw_if_old(const mosquitto_message *msg, const std::string &t)
{
    if (!withdraw_old)
        return false;
    bool under_base = old.node != names.node && t.rfind(old.base(), 0) == 0;
    bool discovery = false;
    if (t.rfind(old.prefix + "/", 0) == 0) {
        std::string rest = t.substr(old.prefix.size() + 1);
        size_t a = rest.find('/');
        discovery =
            a != std::string::npos && rest.compare(a + 1, old.node.size() + 1, old.node + "/") == 0;
        discovery = discovery && (old.node != names.node || old.prefix != names.prefix);
    }
    if (!under_base && !discovery)
        return false;
    if (msg->retain && msg->payloadlen > 0) {
        std::lock_guard g(mu);
        publish(t, "", true);
    }
    return true;
}

void mqtt_link::impl::on_message(const mosquitto_message *msg)
{
    if (msg->topic == nullptr)
        return;
    std::string t(msg->topic);
    if (withdraw_if_old(msg, t))
        return;
    if (t == names.birth()) {
        // Home Assistant started again: it forgot what it was told.
        if (!msg->retain && msg->payloadlen == 6 && std::memcmp(msg->payload, "online", 6) == 0)
            publish_all();
    } else if (t.rfind(names.base(), 0) == 0) {
        on_command(msg, t);
    } else if (t.rfind(names.prefix + "/cover/" + names.node + "/volet", 0) == 0) {
        on_discovery(msg, t);
    }
}

// --- The connection --------------------------------------------------------

void mqtt_link::impl::on_published(int mid)
{
    std::lock_guard g(mu);
    if (mid == offline_mid) {
        offline_sent = true;
        offline_cv.notify_all();
    }
}

void mqtt_link::impl::on_subscribed(int mid)
{
    std::lock_guard g(mu);
    if (withdraw_old && mid == old_sub_mid) {
        // Its retained topics follow this answer on the same connection.
        mqtt_write_announced(cfg.state_file, names);
        hub_log(HUB_LOG_MQTT_NODE_GONE, old.node.c_str());
    }
}

// OpenSSL's reasons reach the program only through the library's log.
void mqtt_link::impl::on_log(int level, const char *text)
{
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr)
        return;
    if (std::strstr(text, "certificate verify failed") != nullptr)
        tls_verify_failed = true;
    if (std::strncmp(text, "OpenSSL Error", 13) == 0)
        tls_error = std::string(text).substr(0, 200);
}

void mqtt_link::impl::set_callbacks()
{
    mosquitto_connect_callback_set(
        m, [](mosquitto *, void *o, int rc) { static_cast<impl *>(o)->on_connect(rc); });
    mosquitto_message_callback_set(m, [](mosquitto *, void *o, const mosquitto_message *msg) {
        static_cast<impl *>(o)->on_message(msg);
    });
    mosquitto_publish_callback_set(
        m, [](mosquitto *, void *o, int mid) { static_cast<impl *>(o)->on_published(mid); });
    mosquitto_subscribe_callback_set(m, [](mosquitto *, void *o, int mid, int, const int *) {
        static_cast<impl *>(o)->on_subscribed(mid);
    });
    mosquitto_log_callback_set(m, [](mosquitto *, void *o, int level, const char *text) {
        static_cast<impl *>(o)->on_log(level, text);
    });
}

void mqtt_link::impl::fail(mqtt_cause c, const std::string &d)
{
    cause = c;
    detail = d;
}

void mqtt_link::impl::fail_errno(int e)
{
    switch (e) {
    case ECONNREFUSED: return fail(mqtt_cause::refused);
    case ETIMEDOUT: return fail(mqtt_cause::timeout, std::to_string(CONNECT_TIMEOUT_S));
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL: return fail(mqtt_cause::unreachable, std::strerror(e));
    default: return fail(mqtt_cause::lost, connected ? std::strerror(e) : HUB_WORD_CLOSED_EARLY);
    }
}

void mqtt_link::impl::fail_rc(int rc)
{

    if (rc == MOSQ_ERR_ERRNO)
        return fail_errno(errno);
    if (rc == MOSQ_ERR_EAI)
        return fail(mqtt_cause::no_name);
    if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE)
        return tls_verify_failed
                   ? fail(mqtt_cause::tls_ca)
                   : fail(mqtt_cause::tls, tls_error.empty() ? mosquitto_strerror(rc) : tls_error);
    if (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN)
        return fail(mqtt_cause::lost, connected ? HUB_WORD_CLOSED : HUB_WORD_CLOSED_EARLY);
    fail(mqtt_cause::lost, mosquitto_strerror(rc));
}

// One line per cause: the same failure again is not news.
void mqtt_link::impl::report()
{
    if (cause == mqtt_cause::none || (cause == logged && detail == logged_detail))
        return;
    hub_log_always("%s", mqtt_cause_line(cfg, cause, detail).c_str());
    logged = cause;
    logged_detail = detail;
}

// Reads, writes and keeps alive whatever poll found; false when the
// connection is over (the cause set).
bool mqtt_link::impl::pump(int fd, short revents)
{
    if (!connected && (revents & (POLLERR | POLLHUP))) {
        int e = 0;
        socklen_t len = sizeof e;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
        // Over TLS the library's handshake has already read the error away;
        // a socket that never got its peer was refused all the same.
        sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        if (e == 0 && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) != 0 &&
            errno == ENOTCONN)
            e = ECONNREFUSED;
        if (e != 0) {
            fail_errno(e);
            return false;
        }
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (revents & (POLLIN | POLLERR | POLLHUP))
        rc = mosquitto_loop_read(m, 1);
    if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT))
        rc = mosquitto_loop_write(m, 1);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_loop_misc(m);
    if (connack > 0) {
        bool auth = connack == 4 || connack == 5; // bad user name or password, not authorised
        fail(auth ? mqtt_cause::auth : mqtt_cause::broker, mosquitto_connack_string(connack));
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        fail_rc(rc);
        return false;
    }
    if (revents & POLLHUP) { // nothing more can come: never poll it again
        fail(mqtt_cause::lost,
             connected ? mosquitto_strerror(MOSQ_ERR_CONN_LOST) : HUB_WORD_CLOSED_EARLY);
        return false;
    }
    return true;
}

// One connection from its attempt to its end; true when the broker took it.
bool mqtt_link::impl::session()
{
    connack = -1;
    tls_verify_failed = false;
    tls_error.clear();
    int rc = mosquitto_connect_async(m, cfg.host.c_str(), cfg.port, KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) {
        fail_rc(rc);
        return false;
    }
    auto deadline = steady::now() + std::chrono::seconds(CONNECT_TIMEOUT_S);
    bool up = false;
    for (;;) {
        int fd = mosquitto_socket(m);
        if (fd < 0) {
            fail(mqtt_cause::lost, mosquitto_strerror(MOSQ_ERR_NO_CONN));
            break;
        }
        pollfd p[2] = {{fd, short(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0},
                       {wake[0], POLLIN, 0}};
        if (poll(p, 2, POLL_MS) < 0 && errno != EINTR)
            break;
        if (p[1].revents & POLLIN) {
            char buf[64];
            while (read(wake[0], buf, sizeof buf) > 0) {
            }
        }
        if (stopping) {
            mosquitto_disconnect(m);
            mosquitto_loop_write(m, 1);
            break;
        }
        if (!pump(fd, p[0].revents))
            break;
        up = up || connected;
        if (!connected && steady::now() > deadline) {
            fail(mqtt_cause::timeout, std::to_string(CONNECT_TIMEOUT_S));
            break;
        }
    }
    connected = false;
    return up;
}

void mqtt_link::impl::sleep_for(seconds_d d)
{
    auto end = steady::now() + std::chrono::duration_cast<steady::duration>(d);
    while (!stopping) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
        if (left.count() <= 0)
            return;
        pollfd p = {wake[0], POLLIN, 0};
        poll(&p, 1, int(left.count()) + 1);
        char buf[64];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
    }
}

// Each wait is about as long as the broker has been away so far (1 s, 1 s,
// 2 s, 4 s ... 30 s): a short restart is caught within a second or so, a
// long absence costs an attempt every 30 s. A connection that did not last
// (a broker that takes it and drops it at once) does not start it again.
void mqtt_link::impl::run()
{
    auto away_since = steady::now();
    while (!stopping) {
        bool up = session();
        if (stopping)
            break;
        if (up && steady::now() - up_since >= LASTED)
            away_since = steady::now();
        report();
        seconds_d away = steady::now() - away_since;
        seconds_d wait = std::clamp(away, BACKOFF_MIN, BACKOFF_MAX);
        std::uniform_real_distribution<double> jitter(1 - JITTER, 1 + JITTER);
        sleep_for(wait * jitter(rng));
    }
}

int mqtt_link::impl::start(std::string &err)
{
    if (!cfg.password_file.empty() && read_secret_file(cfg.password_file, password, err) != 0)
        return 2;
    char buf[1200];
    if (!cfg.cafile.empty() && access(cfg.cafile.c_str(), R_OK) != 0) {
        std::snprintf(buf, sizeof buf, HUB_ERR_CAFILE, cfg.cafile.c_str());
        err = buf;
        return 2;
    }
    mosquitto_lib_init();
    std::string id = "ombrix-hub-" + cfg.node;
    m = mosquitto_new(id.c_str(), true, this);
    if (m == nullptr || pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::snprintf(buf, sizeof buf, HUB_ERR_MQTT_INIT, std::strerror(errno));
        err = buf;
        return 1;
    }
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!cfg.username.empty() || !cfg.password_file.empty())
        mosquitto_username_pw_set(m, cfg.username.c_str(),
                                  cfg.password_file.empty() ? nullptr : password.c_str());
    if (!cfg.cafile.empty() &&
        mosquitto_tls_set(m, cfg.cafile.c_str(), nullptr, nullptr, nullptr, nullptr) != 0) {
        std::snprintf(buf, sizeof buf, HUB_ERR_CAFILE, cfg.cafile.c_str());
        err = buf;
        return 2;
    }
    mosquitto_will_set(m, names.status().c_str(), 7, "offline", 1, true);
    mosquitto_threaded_set(m, true); // publishes from the core's thread only queue
    set_callbacks();
    if (mqtt_read_announced(cfg.state_file, old))
        withdraw_old = old.node != names.node || old.prefix != names.prefix;
    else
        mqtt_write_announced(cfg.state_file, names);
    gate->link = this;
    port.watch([g = gate](const hub_shutter &s) {
        std::lock_guard lk(g->mu);
        if (g->link != nullptr)
            g->link->publish_shutter(s, false);
    });
    thread = std::thread([this] { run(); });
    return 0;
}

mqtt_link::mqtt_link(const hub_config &cfg, hub_port &port) : p_(new impl(cfg, port)) {}
mqtt_link::~mqtt_link() { stop(); }
int mqtt_link::start(std::string &err) { return p_->start(err); }

void mqtt_link::stop()
{
    impl &p = *p_;
    if (p.m == nullptr)
        return;
    {
        std::lock_guard g(p.gate->mu);
        p.gate->link = nullptr;
    }
    if (p.thread.joinable() && p.connected) {
        std::unique_lock lk(p.mu);
        int mid = -1;
        if (mosquitto_publish(p.m, &mid, p.names.status().c_str(), 7, "offline", 1, true) ==
            MOSQ_ERR_SUCCESS) {
            p.offline_mid = mid;
            p.poke();
            p.offline_cv.wait_for(lk, OFFLINE_WAIT, [&] { return p.offline_sent; });
        }
    }
    p.stopping = true;
    if (p.thread.joinable()) {
        p.poke();
        p.thread.join();
    }
    mosquitto_destroy(p.m);
    p.m = nullptr;
    mosquitto_lib_cleanup();
    for (int &fd : p.wake)
        if (fd >= 0)
            close(std::exchange(fd, -1));
    p.password.assign(p.password.size(), '\0');
}
