// MQTT side of the hub: the connection to the broker, by a thread of its
// own that sleeps in poll() on the broker's socket and a wake-up pipe (TCP
// and TLS alike), reconnects with a back-off waited on the hub's clock, and
// says once why the broker cannot be reached. Nothing here ever ends the hub.
#include <fcntl.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/base.h"
#include "hub/mqtt/link_state.h"
#include "hub/texts.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace ombrix::hub {

namespace {

using steady = std::chrono::steady_clock;

constexpr int KEEPALIVE_S = 30;
constexpr int POLL_MS = 1000; // keep-alive and timeouts are checked this often
constexpr double BACKOFF_MIN_S = 1, BACKOFF_MAX_S = 30;
constexpr double JITTER = 0.1;              // each wait drawn within ±10 %
constexpr int64_t LASTED_NS = 5 * NS_PER_S; // a connection this long resets the back-off
constexpr int CONNECT_TIMEOUT_S = 10;       // the broker's answer, in real time
constexpr auto OFFLINE_WAIT = std::chrono::seconds(2);

} // namespace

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

// Before the broker's answer, OpenSSL's own words come first: a refused
// certificate reaches the program as MOSQ_ERR_TLS from a write, as
// MOSQ_ERR_ERRNO (EPROTO) from a read, or as the handshake's code,
// depending on which call met the server's answer and on the library's
// version (2.0.11 shakes hands apart, 2.0.21 inside its reads and writes).
void mqtt_link::impl::fail_rc(int rc)
{
    int e = errno;
    if (!connected && tls_verify_failed)
        return fail(mqtt_cause::tls_ca);
    if (!connected && (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE ||
                       (rc == MOSQ_ERR_ERRNO && e == EPROTO) || !tls_error.empty()))
        return fail(mqtt_cause::tls, tls_error.empty() ? mosquitto_strerror(rc) : tls_error);
    if (rc == MOSQ_ERR_ERRNO)
        return fail_errno(e);
    if (rc == MOSQ_ERR_EAI)
        return fail(mqtt_cause::no_name);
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
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
        rc = mosquitto_loop_read(m, 1);
        await_peer = false;
    }
    if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT)) {
        rc = mosquitto_loop_write(m, 1);
        // What a write before the broker's answer leaves is the TLS
        // handshake waiting for the server: a writable socket polled again
        // would spin until the server's flight, which a read then meets.
        await_peer = !connected && mosquitto_want_write(m);
    }
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_loop_misc(m);
    if (connack > 0) {
        // MQTT 5's bad user name or password, not authorised (3.1.1's 4 and 5)
        bool auth = connack == MQTT_RC_BAD_USERNAME_OR_PASSWORD ||
                    connack == MQTT_RC_NOT_AUTHORIZED || connack == 4 || connack == 5;
        fail(auth ? mqtt_cause::auth : mqtt_cause::broker,
             connack < 128 ? mosquitto_connack_string(connack) : mosquitto_reason_string(connack));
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
    await_peer = false;
    tls_error.clear();
    int rc = mosquitto_connect_async(m, cfg.host.c_str(), cfg.port, KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) {
        fail_rc(rc);
        return false;
    }
    auto deadline = steady::now() + std::chrono::seconds(CONNECT_TIMEOUT_S);
    bool up = false;
    int watched = -1, watched_fd = -1;
    short revents = 0;
    for (;;) {
        int fd = mosquitto_socket(m);
        if (fd < 0) {
            fail(mqtt_cause::lost, mosquitto_strerror(MOSQ_ERR_NO_CONN));
            break;
        }
        bool out = mosquitto_want_write(m) && (connected || !await_peer);
        short events = short(POLLIN | (out ? POLLOUT : 0));
        if (fd != watched_fd) { // the library's socket, closed by it
            loop.forget(watched);
            watched = loop.watch_borrowed(fd, events, [&](short ev) { revents = ev; });
            watched_fd = fd;
        }
        loop.set_events(watched, events);
        revents = 0;
        // The births' window ends on the hub's clock; keep-alive and
        // timeouts are looked at in real time.
        int birth = birth_pending ? loop.at(birth_until, [] {}) : -1;
        bool running = loop.pass(NO_TIME, POLL_MS);
        loop.cancel(birth);
        if (stopping || !running) {
            mosquitto_disconnect(m);
            mosquitto_loop_write(m, 1);
            break;
        }
        birth_if_due();
        if (!pump(fd, revents))
            break;
        hand_over();
        if (connected && !up)
            rest.idle(); // a step of the clock goes on while the link is up
        up = up || connected;
        if (!connected && steady::now() > deadline) {
            fail(mqtt_cause::timeout, std::to_string(CONNECT_TIMEOUT_S));
            break;
        }
    }
    loop.forget(watched);
    rest.busy(); // until the wait after this attempt has begun
    loop.idle(); // the waits between attempts are rest's
    connected = false;
    return up;
}

// Each wait is about as long as the broker has been away so far (1 s, 1 s,
// 2 s, 4 s ... 30 s): a short restart is caught within a second or so, a
// long absence costs an attempt every 30 s. A connection that did not last
// (a broker that takes it and drops it at once) does not start it again.
void mqtt_link::impl::run()
{
    int64_t away_since = clock.now();
    while (!stopping) {
        bool up = session();
        if (stopping)
            break;
        int64_t now = clock.now();
        if (up && now - up_since >= LASTED_NS)
            away_since = now;
        report();
        double away = double(now - away_since) / NS_PER_S;
        std::uniform_real_distribution<double> jitter(1 - JITTER, 1 + JITTER);
        double wait = std::clamp(away, BACKOFF_MIN_S, BACKOFF_MAX_S) * jitter(rng);
        rest.sleep_until(now + seconds_ns(wait));
    }
}

hub_result mqtt_link::impl::start()
{
    if (!cfg.password_file.empty()) {
        if (hub_result r = read_secret_file(cfg.password_file, password); !r.ok())
            return r;
    }
    if (!cfg.cafile.empty() && access(cfg.cafile.c_str(), R_OK) != 0)
        return {2, strf(HUB_ERR_CAFILE, cfg.cafile.c_str())};
    mosquitto_lib_init();
    std::string id = "ombrix-hub-" + cfg.node;
    m = mosquitto_new(id.c_str(), true, this);
    if (m == nullptr || loop.error() != 0)
        return {1, strf(HUB_ERR_MQTT_INIT, std::strerror(m == nullptr ? errno : loop.error()))};
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The library keeps a connection's properties for the asynchronous
    // attempts that follow; the invalid port makes this call connect nothing.
    mosquitto_property *props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, PACKET_MAX);
    mosquitto_connect_bind_v5(m, cfg.host.c_str(), -1, KEEPALIVE_S, nullptr, props);
    mosquitto_property_free_all(&props);
    if (!cfg.username.empty() || !cfg.password_file.empty())
        mosquitto_username_pw_set(m, cfg.username.c_str(),
                                  cfg.password_file.empty() ? nullptr : password.c_str());
    if (!cfg.cafile.empty() &&
        mosquitto_tls_set(m, cfg.cafile.c_str(), nullptr, nullptr, nullptr, nullptr) != 0)
        return {2, strf(HUB_ERR_CAFILE, cfg.cafile.c_str())};
    mosquitto_will_set(m, names.status().c_str(), 7, "offline", 1, true);
    mosquitto_threaded_set(m, true); // publishes from the core's thread only queue
    set_callbacks();
    if (mqtt_read_announced(cfg.state_file, old))
        withdraw_old = old.node != names.node || old.prefix != names.prefix;
    else
        mqtt_write_announced(cfg.state_file, names);
    {
        checked_lock g(gate->mu);
        gate->link = this;
    }
    port.watch([g = gate](const hub_shutter &s) {
        checked_lock lk(g->mu);
        if (g->link != nullptr)
            g->link->publish_shutter(s, false);
    });
    port.watch_radio([g = gate](const radio_frame &f) {
        checked_lock lk(g->mu);
        if (g->link != nullptr)
            g->link->publish_radio(f);
    });
    rest.busy(); // the first attempt, from now on
    thread = std::thread([this] {
        name_this_thread("hub-mqtt");
        run();
    });
    return {};
}

mqtt_link::mqtt_link(const hub_config &cfg, hub_port &port, hub_clock &clock)
    : p_(new impl(cfg, port, clock))
{
}
mqtt_link::~mqtt_link() { stop(); }
hub_result mqtt_link::start() { return p_->start(); }

void mqtt_link::stop()
{
    impl &p = *p_;
    if (p.m == nullptr)
        return;
    {
        checked_lock g(p.gate->mu);
        p.gate->link = nullptr;
    }
    if (p.thread.joinable() && p.connected) {
        checked_unique_lock lk(p.mu);
        int mid = -1;
        if (mosquitto_publish(p.m, &mid, p.names.status().c_str(), 7, "offline", 1, true) ==
            MOSQ_ERR_SUCCESS) {
            p.offline_mid = mid;
            p.poke();
            auto until = std::chrono::steady_clock::now() + OFFLINE_WAIT;
            while (!p.offline_sent &&
                   p.offline_cv.wait_until(lk.native(), until) != std::cv_status::timeout)
                ;
        }
    }
    p.stopping = true;
    p.rest.wake();
    p.loop.stop();
    if (p.thread.joinable()) {
        p.poke();
        p.thread.join();
    }
    mosquitto_destroy(p.m);
    p.m = nullptr;
    mosquitto_lib_cleanup();
    p.password.assign(p.password.size(), '\0');
}

void mqtt_link::backup_status(const std::string &status)
{
    impl &p = *p_;
    checked_lock g(p.mu);
    p.backup_status = status;
    // connected first: the backup's thread may report before the link has
    // started, and m is the link's to set until its thread runs.
    if (p.connected && p.m != nullptr)
        p.publish_backup_status();
}

} // namespace ombrix::hub
