// ombrix-hub under a service manager: systemd's notification protocol read
// from a real unix datagram socket given as NOTIFY_SOCKET, as systemd gives
// it; readiness, the status lines, the watchdog and what stops it.
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "broker.h"
#include "child.h"
#include "harness.h"
#include "hub/core/service.h"
#include "hub/hub.h"
#include "hub_clock.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;
using namespace ombrix::hub;

using namespace std::chrono_literals;

namespace {

// The manager's end: a datagram socket bound at path.
struct manager_socket {
    std::string path;
    unique_fd fd;

    explicit manager_socket(const std::string &p) : path(p)
    {
        fd = unique_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
    }
    // The next datagram, "" when none came within limit (a generous bound:
    // the hub sends on its own, nothing here depends on how soon).
    std::string next(std::chrono::milliseconds limit = 20000ms) const
    {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, int(limit.count())) != 1)
            return "";
        char buf[4096];
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    // Datagrams until one holds want (within a bounded count); that one,
    // or "" with none.
    std::string until(const std::string &want) const
    {
        std::string m;
        for (int i = 0; i < 1000 && !(m = next()).empty(); ++i)
            if (m.find(want) != std::string::npos)
                return m;
        return "";
    }
};

// The process's environment as a manager sets it, for the in-process
// tests, put back after.
struct manager_env {
    manager_env(const std::string &socket, const char *watchdog_usec)
    {
        setenv("NOTIFY_SOCKET", socket.c_str(), 1);
        if (watchdog_usec != nullptr)
            setenv("WATCHDOG_USEC", watchdog_usec, 1);
    }
    ~manager_env()
    {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
    }
};

constexpr int ADDR1 = 0x123456;

// A web-only hub's hub.toml, shutter 1 in config/, its state at state_file
// (under the install's root); the page's port.
int web_only_hub(const install &inst, const std::string &state_file)
{
    inst.shutter(1, settings(ADDR1, TYPE_SOMFY), "7");
    int port = free_loopback_port();
    write_file_text(inst.root + "/hub.toml",
                    "config = \"" + inst.dir + "\"\nstate_file = \"" + inst.root + "/" +
                        state_file + "\"\n[http]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                        "\"\n");
    return port;
}

} // namespace

// Each answer of the rooms, in order, and what the manager hears: a
// watchdog ping only for a yes, the status when the answer changes.
TEST(HubService, WatchdogPingsOnlyWhileTheRoomsAnswer)
{
    install inst;
    manager_socket sd(inst.root + "/notify");
    manager_env env(sd.path, "40000");
    service_link link;
    EXPECT_EQ(link.watchdog_ns(), 40000000);
    const bool answers[] = {true, false, false, true};
    size_t asked = 0;
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    int sig = serve_until_signal(
        s, link,
        [&] {
            bool a = answers[asked++];
            if (asked == std::size(answers))
                pthread_kill(pthread_self(), SIGUSR1); // taken at the next wait
            return a;
        },
        "en service");
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    EXPECT_EQ(sig, SIGUSR1);
    EXPECT_EQ(asked, std::size(answers));
    const std::string heard[] = {"WATCHDOG=1",
                                 std::string("STATUS=") + "bloqué : la tâche des volets",
                                 "WATCHDOG=1", "STATUS=en service"};
    for (const std::string &want : heard)
        EXPECT_EQ(sd.next(1000ms).rfind(want, 0), 0u) << want;
    EXPECT_EQ(sd.next(0ms), "");
}

// Not watched (no WATCHDOG_USEC) nor managed (no NOTIFY_SOCKET): nothing is
// asked of the rooms and nothing is sent.
TEST(HubService, WithoutAManagerNothingIsSent)
{
    install inst;
    manager_socket sd(inst.root + "/notify");
    service_link unmanaged;
    EXPECT_EQ(unmanaged.watchdog_ns(), 0);
    unmanaged.ready("en service");
    unmanaged.alive();
    {
        manager_env env(sd.path, nullptr);
        service_link managed;
        EXPECT_EQ(managed.watchdog_ns(), 0);
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
        pthread_kill(pthread_self(), SIGUSR1);
        bool asked = false;
        auto alive = [&] { return asked = true; };
        EXPECT_EQ(serve_until_signal(s, managed, alive, "en service"), SIGUSR1);
        pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
        EXPECT_FALSE(asked);
    }
    EXPECT_EQ(sd.next(0ms), "");
}

// The real hub: READY once it has said « démarré », with the status a person
// reads; pings while its worker answers; a worker stuck inside a frame stops
// them and says so; a configuration refused says why, in the status too.
TEST(HubService, ReadyAtStartThenWatchedUntilTheWorkerSticks)
{
    install inst;
    manager_socket sd(inst.root + "/notify");
    int port = web_only_hub(inst, "state.json");
    child hub;
    hub.start({OMBRIX_HUB_FAULTS_BIN, "--conf", inst.root + "/hub.toml"}, inst.root + "/hub.log",
              {"NOTIFY_SOCKET=" + sd.path, "WATCHDOG_USEC=200000", "OMBRIX_GPIO_CLOCK=real",
               "OMBRIX_FAULT=gpio-delay:1:hang"},
              inst.root);
    std::string ready = sd.next();
    // The line is queued before READY is sent; its thread writes it.
    EXPECT_TRUE(wait_until([&] {
        return hub.output().find("ombrix-hub démarré") != std::string::npos;
    })) << hub.output();
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=en service : 1 volet(s) de " + inst.dir +
                              " ; page web 127.0.0.1:" + std::to_string(port),
                          0),
              0u)
        << ready;
    EXPECT_EQ(sd.until("WATCHDOG=1"), "WATCHDOG=1");
    unique_fd s(connect_loopback(port));
    std::string req = "POST /api/volets/1/up HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(write(s.get(), req.data(), req.size()), ssize_t(req.size()));
    auto head_read = [](const std::string &t) { return t.find("\r\n\r\n") != t.npos; };
    std::string answer = read_until(s.get(), head_read);
    EXPECT_NE(answer.find(" 202 "), std::string::npos) << answer;
    EXPECT_NE(sd.until("STATUS=bloqué").find("watchdog de systemd va relancer"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return hub.output().find("bloqué") != std::string::npos; }));
}

TEST(HubService, RefusedConfigurationIsTheStatusAndStatus2)
{
    install inst;
    manager_socket sd(inst.root + "/notify");
    const std::pair<std::string, std::string> cases[] = {
        {"", "absent : écrivez-le, au moins [mqtt] host"},
        {"[mqtt]\nport = 0\n", "port 0 hors de 1 à 65535"},
    };
    for (const auto &[text, why] : cases) {
        std::string conf = inst.root + "/hub.toml";
        unlink(conf.c_str());
        if (!text.empty())
            write_file_text(conf, text);
        run_result r =
            run_program(OMBRIX_HUB_BIN, {"--conf", conf}, "", {"NOTIFY_SOCKET=" + sd.path});
        EXPECT_EQ(r.status, 2) << why;
        EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
        std::string status = sd.next();
        EXPECT_EQ(status.rfind("STATUS=ombrix-hub : ", 0), 0u) << status;
        EXPECT_NE(status.find(why), std::string::npos) << status;
        EXPECT_EQ(status.find('\n'), std::string::npos) << status; // one line
    }
    EXPECT_EQ(sd.next(0ms), "");
}

// The state file's directory named with who may write there, and the key.
TEST(HubService, StateFileThatCannotBeWrittenSaysWhyInFrench)
{
    install inst;
    std::string shared = inst.root + "/partage";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
    std::string own = inst.root + "/a-moi";
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chmod(own.c_str(), 0755), 0); // whatever the umask
    // Both directories are this user's: root in CI, anyone else at home.
    const passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string me = pw->pw_name;
    const struct {
        std::string path;
        int e;
        std::string want;
    } cases[] = {
        {inst.root + "/absent/etat", ENOENT,
         "le répertoire " + inst.root + "/absent n'existe pas ; créez-le pour l'utilisateur"},
        {own + "/etat", EACCES,
         "le répertoire " + own + " n'est modifiable que par " + me + " (mode 755)"},
        {shared + "/etat", EACCES, "n'est modifiable que par " + me + " et le groupe "},
        {own + "/etat", EROFS, "le répertoire " + own + " est en lecture seule pour le hub"},
        {own + "/etat", ENOSPC, "(state_file du fichier de configuration)"},
    };
    for (const auto &c : cases) {
        std::string why = hub_state_cause(c.path, c.e);
        EXPECT_NE(why.find(c.want), std::string::npos) << why;
        EXPECT_NE(why.find("state_file"), std::string::npos) << why;
    }
    // The hub itself, its state file in a directory that is not there.
    int port = web_only_hub(inst, "absent/etat");
    child hub;
    hub.start({OMBRIX_HUB_BIN, "--conf", inst.root + "/hub.toml"}, inst.root + "/hub.log",
              {hub_clock_env(inst.root + "/clock.sock")}, inst.root);
    ASSERT_TRUE(wait_until([&] { return loopback_port_open(port); })) << hub.output();
    EXPECT_EQ(hub.stop(), 0); // saves the positions on the way out
    EXPECT_NE(hub.output().find("positions non enregistrées dans " + inst.root +
                                "/absent/etat : le répertoire " + inst.root +
                                "/absent n'existe pas"),
              std::string::npos)
        << hub.output();
}
