// The radio listener: runs the [radio] listen command (rtl_433 -F json) and
// turns the Somfy RTS presses it prints into movements of the shutters whose
// original remotes they come from. The command is started again, with a
// bounded back-off, whenever it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "hub/hub.h"
#include "hub/hub_texts.h"
#include "rts/rts.h"

namespace {

hub_port *port = nullptr; // the hub's, from the constructor

constexpr size_t LINE_MAX_BYTES = 4096; // rtl_433's Somfy lines are about 150
constexpr int BACKOFF_MIN_S = 1, BACKOFF_MAX_S = 60;
constexpr auto STEADY_RUN = std::chrono::seconds(60); // resets the back-off

std::string command;
std::thread listener;
int wake[2] = {-1, -1};
pid_t child = -1;

pid_t spawn(int &out_fd)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::fflush(stdout);
    pid_t hub = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        setpgid(0, 0); // its own group: rtl_433 under sh ends with it
        // A hub killed outright must not leave the receiver's device held
        // by an orphaned listener that the next hub cannot open.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != hub)
            _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(p[1], STDOUT_FILENO);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        // Nor keep the hub's broker and web sockets: an orphan would hold
        // the port, and the listener has no business with them.
        close_range(3, ~0U, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    close(p[1]);
    out_fd = p[0];
    return pid;
}

void line_in(const std::string &line)
{
    rtl_press p;
    if (parse_rtl433_line(line, p))
        port->radio_press(p.id, p.counter, p.command);
}

// Reads lines until the command ends; false when the hub is stopping.
bool read_lines(int fd)
{
    std::string line;
    bool too_long = false;
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return true;
        if (fds[1].revents != 0)
            return false;
        if (fds[0].revents == 0)
            continue;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0)
            return true;
        for (ssize_t i = 0; i < got; ++i) {
            if (buf[i] == '\n') {
                if (too_long)
                    hub_log(HUB_LOG_RADIO_LONG, LINE_MAX_BYTES);
                else
                    line_in(line);
                line.clear();
                too_long = false;
            } else if (line.size() >= LINE_MAX_BYTES) {
                too_long = true;
            } else {
                line += buf[i];
            }
        }
    }
}

void listen_loop()
{
    int backoff = BACKOFF_MIN_S;
    for (;;) {
        hub_log(HUB_LOG_RADIO_START, command.c_str());
        int fd = -1;
        auto began = std::chrono::steady_clock::now();
        child = spawn(fd);
        bool go_on = true;
        int status = 0;
        if (child > 0) {
            go_on = read_lines(fd);
            close(fd);
            if (!go_on)
                kill(-child, SIGTERM);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR)
                ;
            child = -1;
        }
        if (!go_on)
            return;
        if (std::chrono::steady_clock::now() - began > STEADY_RUN)
            backoff = BACKOFF_MIN_S;
        hub_log(HUB_LOG_RADIO_ENDED,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), backoff);
        pollfd w = {wake[0], POLLIN, 0};
        if (poll(&w, 1, backoff * 1000) > 0)
            return;
        backoff = std::min(backoff * 2, BACKOFF_MAX_S);
    }
}

int command_code(const nlohmann::json &control)
{
    if (!control.is_string())
        return 0;
    std::string c = control.get<std::string>();
    // "Up (2)": the code in brackets when there is one, else the word.
    size_t open = c.find('(');
    if (open != std::string::npos) {
        int code = std::atoi(c.c_str() + open + 1);
        if (code == RTS_STOP || code == RTS_UP || code == RTS_DOWN || code == RTS_PROG)
            return code;
        return 0;
    }
    std::string word = c.substr(0, c.find(' '));
    if (word == "Up")
        return RTS_UP;
    if (word == "Down")
        return RTS_DOWN;
    if (word == "My" || word == "Stop")
        return RTS_STOP;
    if (word == "Prog")
        return RTS_PROG;
    return 0;
}

} // namespace

bool parse_rtl433_line(const std::string &line, rtl_press &out)
{
    if (line.size() > LINE_MAX_BYTES)
        return false;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return false;
    auto model = j.find("model");
    auto id = j.find("id");
    auto counter = j.find("counter");
    if (model == j.end() || !model->is_string() ||
        model->get<std::string>().rfind("Somfy", 0) != 0 || id == j.end() ||
        !id->is_number_integer() || counter == j.end() || !counter->is_number_integer())
        return false;
    long long i = id->get<long long>(), c = counter->get<long long>();
    if (i < 0 || i > 0xFFFFFF || c < 0 || c > 0xFFFF)
        return false;
    auto control = j.find("control");
    if (control == j.end())
        control = j.find("command");
    int code = control == j.end() ? 0 : command_code(*control);
    if (code == 0)
        return false;
    out.id = uint32_t(i);
    out.counter = int(c);
    out.command = code;
    return true;
}

int radio_start(const hub_config &cfg, hub_port &the_port, std::string &err)
{
    port = &the_port;
    if (cfg.radio_listen.empty())
        return 0;
    command = cfg.radio_listen;
    if (pipe2(wake, O_CLOEXEC) != 0) {
        err = std::strerror(errno);
        return 1;
    }
    listener = std::thread(listen_loop);
    return 0;
}

void radio_stop()
{
    if (!listener.joinable())
        return;
    [[maybe_unused]] ssize_t w = write(wake[1], "x", 1);
    listener.join();
}

struct radio_listener::impl {
    hub_config cfg;
    hub_port &port;
};
radio_listener::radio_listener(const hub_config &cfg, hub_port &port) : p_(new impl{cfg, port}) {}
radio_listener::~radio_listener() { stop(); }
int radio_listener::start(std::string &err) { return radio_start(p_->cfg, p_->port, err); }
void radio_listener::stop() { radio_stop(); }
