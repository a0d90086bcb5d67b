// The datagram a command sends a running hub, and its sender.
#include <sys/socket.h>
#include <sys/un.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/fd.h"
#include "commands/commands.h"
#include "records/records.h"
#include "rts/rts.h"

namespace ombrix::commands {
using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;

namespace {

struct action_word {
    int command;
    const char *word;
};
// Both directions read this one table, so a word added here is at once written by
// format_sent_note() and accepted by parse_sent_note().
constexpr action_word ACTIONS[] = {
    {RTS_UP, "up"}, {RTS_DOWN, "down"}, {RTS_STOP, "stop"}, {RTS_PROG, "prog"}};
constexpr int32_t MAX_CODE = 0xFFFF;

} // namespace

std::string format_sent_note(const sent_note &note)
{
    // A command the table lacks goes out as "prog".
    const char *word = "prog";
    for (const action_word &a : ACTIONS)
        if (a.command == note.command)
            word = a.word;
    char buf[SENT_NOTE_MAX];
    std::snprintf(buf, sizeof buf, "%d %s %ld", note.n, word, long(note.code));
    return buf;
}

bool parse_sent_note(std::string_view text, sent_note &out)
{
    if (text.size() >= SENT_NOTE_MAX)
        return false;
    size_t a = text.find(' ');
    // Without a first blank b takes npos as well, since npos + 1 would wrap to 0 and search from
    // the start. For "3 up 17", a is 1 and b is 4.
    size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
    if (b == std::string_view::npos)
        return false;
    std::string_view num = text.substr(0, a), word = text.substr(a + 1, b - a - 1),
                     code = text.substr(b + 1);
    sent_note note;
    // from_chars() accepts a leading minus, so the first character must be a digit: "-3" stops
    // here.
    if (num.empty() || num[0] < '0' || num[0] > '9')
        return false;
    auto r = std::from_chars(num.data(), num.data() + num.size(), note.n);
    // The whole field must be consumed: "3x" parses as 3 but leaves the x.
    if (r.ec != std::errc() || r.ptr != num.data() + num.size())
        return false;
    if (!parse_int32(code, note.code) || note.code < -1 || note.code > MAX_CODE)
        return false;
    bool known = false;
    for (const action_word &a : ACTIONS)
        if (word == a.word) {
            note.command = a.command;
            known = true;
        }
    if (!known)
        return false;
    // Assigned only after every check, so a refused text leaves the caller's note untouched.
    out = note;
    return true;
}

// A hub that is not running, gone (a socket file left behind) or not
// reading (its queue full) costs one failed send and nothing else.
void send_sent_note(const std::string &dir, const sent_note &note)
{
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::string path = dir + HUB_SOCKET_NAME;
    // A path as long as sun_path is refused too: the copy below also takes the final NUL.
    if (path.size() >= sizeof to.sun_path)
        return;
    std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
    unique_fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s)
        return;
    std::string text = format_sent_note(note);
    (void)sendto(s.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&to), socklen_t(sizeof to));
}

} // namespace ombrix::commands
