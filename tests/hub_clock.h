// A hub under test on virtual time: the steps of its clock through its
// control socket, and the datagrams other programs of the family send it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "commands/commands.h"

using namespace ombrix::commands;

// The environment entry that puts a hub on virtual time, controlled there.
inline std::string hub_clock_env(const std::string &socket_path)
{
    return "OMBRIX_HUB_CLOCK_SOCKET=" + socket_path;
}

// Sends one control line, "advance S" or "now": the hub's instant after
// it (ns), -1 when the hub does not answer, or not within a minute (a step
// that never ends fails its test with the hub's journal, not at ctest's
// timeout with nothing).
inline int64_t hub_clock_call(const std::string &socket_path, const std::string &line)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    const timeval answer_within{60, 0};
    for (int attempt = 0; attempt < 250; ++attempt) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0)
            (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &answer_within, sizeof answer_within);
        if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            std::string text = line + "\n", got;
            char c;
            if (write(s, text.data(), text.size()) == ssize_t(text.size()))
                while (read(s, &c, 1) == 1 && c != '\n')
                    got += c;
            close(s);
            return got.rfind("ok ", 0) == 0 ? std::stoll(got.substr(3)) : -1;
        }
        if (s >= 0)
            close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Every timer of the hub due within s seconds has run; the new instant.
inline int64_t hub_advance(const std::string &socket_path, double s)
{
    char line[64];
    std::snprintf(line, sizeof line, "advance %.6f", s);
    return hub_clock_call(socket_path, line);
}

// One datagram to the hub's socket in config_dir, as a command of another
// program sends it; as_pid: the sender it claims to be (root only), 0 this one.
inline bool send_to_hub(const std::string &config_dir, const std::string &text, pid_t as_pid = 0)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", config_dir.c_str(), HUB_SOCKET_NAME);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    iovec io{const_cast<char *>(text.data()), text.size()};
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    if (as_pid != 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred cred{as_pid, getuid(), getgid()};
        std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
    }
    bool ok = s >= 0 && sendmsg(s, &m, 0) == ssize_t(text.size());
    if (s >= 0)
        close(s);
    return ok;
}
