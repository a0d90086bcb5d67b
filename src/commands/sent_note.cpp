#include <charconv>
#include <cstdio>

#include "commands/commands.h"
#include "records/records.h"
#include "rts/rts.h"

namespace {

struct action_word {
    int command;
    const char *word;
};
constexpr action_word ACTIONS[] = {
    {RTS_UP, "up"}, {RTS_DOWN, "down"}, {RTS_STOP, "stop"}, {RTS_PROG, "prog"}};

} // namespace

std::string format_sent_note(const sent_note &note)
{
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
    size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
    if (b == std::string_view::npos)
        return false;
    std::string_view num = text.substr(0, a), word = text.substr(a + 1, b - a - 1),
                     code = text.substr(b + 1);
    sent_note note;
    if (num.empty() || num[0] < '0' || num[0] > '9')
        return false;
    auto r = std::from_chars(num.data(), num.data() + num.size(), note.n);
    if (r.ec != std::errc() || r.ptr != num.data() + num.size())
        return false;
    if (!parse_int32(code, note.code) || note.code < -1)
        return false;
    bool known = false;
    for (const action_word &a : ACTIONS)
        if (word == a.word) {
            note.command = a.command;
            known = true;
        }
    if (!known)
        return false;
    out = note;
    return true;
}
