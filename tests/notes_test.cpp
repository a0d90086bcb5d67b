// What a command tells a running hub: one datagram per train or pulse that
// went out, read here from the hub's socket, and the datagram's text.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd.h"
#include "commands/commands.h"
#include "gpio/gpio.h"
#include "harness.h"
#include "records/records.h"
#include "rts/rts.h"
#include "session.h"

using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;

namespace {

// The hub's end: bound in the configuration directory, read after the run.
struct hub_socket {
    // Empty after a failed bind, so each test asserts it before relying on the hub.
    unique_fd fd;
    // The socket name is appended to dir as it stands, so dir has to end with its slash. An rcvbuf
    // of 0 keeps the system's default buffer.
    explicit hub_socket(const std::string &dir, int rcvbuf = 0)
    {
        // Non-blocking, so that take() ends on an empty queue instead of waiting for a datagram
        // that never comes.
        fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (rcvbuf > 0)
            setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir + HUB_SOCKET_NAME;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            fd.reset();
    }
    // Drains the queue in order of arrival. A second call returns only what came in since the
    // first.
    std::vector<std::string> take() const
    {
        std::vector<std::string> notes;
        char buf[256];
        // Ends on the first negative result, EAGAIN once the queue is empty. A zero-length
        // datagram would still count, as an empty string.
        for (ssize_t n; (n = recv(fd.get(), buf, sizeof buf, 0)) >= 0;)
            notes.emplace_back(buf, size_t(n));
        return notes;
    }
};

// Reads the code that init printed after its label; -1 if the label is not in the output.
int drawn_code(const std::string &out)
{
    // Matched byte for byte, padding included: a change to the program's message must be made here
    // too.
    const std::string label =
        "Rolling code créé aléatoirement                                      : ";
    size_t at = out.find(label);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + label.size());
}

// One run of the program and the exact notes it must leave, in order. An empty list means the hub
// hears nothing.
struct NoteCase {
    int type, sense;
    int32_t code;
    const char *action;
    const char *input;
    std::vector<std::string> notes; // "%d" in a note: the code drawn by init
};

// With TYPE_SOMFY_STOP, a movement is followed by two stops, each on the next code, wrapping at 16
// bits: 65535 for up, then 0 and 1. Wired shutters carry no code, so their notes say -1 even
// though 5 is stored. The sense never changes the word in the note.
TEST(SentNotes, OnePerTrainOrPulseThatWentOut)
{
    // Shutter 1 holds address 291 (radio) or pins 4 up / 5 down (wired).
    const NoteCase cases[] = {
        {TYPE_SOMFY, 0, 42, "up", "", {"1 up 42"}},
        {TYPE_SOMFY, 1, 42, "up", "", {"1 up 42"}}, // the frames say down
        {TYPE_SOMFY, 0, 42, "down", "", {"1 down 42"}},
        {TYPE_SOMFY, 1, 42, "stop", "", {"1 stop 42"}},
        {TYPE_SOMFY, 0, -1, "up", "", {"1 up 65535"}}, // the 16 bits the frames carry
        {TYPE_SOMFY_STOP, 0, 65535, "up", "", {"1 up 65535", "1 stop 0", "1 stop 1"}},
        {TYPE_SOMFY_STOP, 1, 7, "down", "", {"1 down 7", "1 stop 8", "1 stop 9"}},
        {TYPE_SOMFY_STOP, 0, 7, "stop", "", {"1 stop 7"}},
        {TYPE_BUBENDORFF, 0, 5, "up", "", {"1 up -1"}},
        {TYPE_BUBENDORFF, 1, 5, "down", "", {"1 down -1"}},
        {TYPE_BUBENDORFF, 0, 5, "stop", "", {}},
        {TYPE_SOMFY, 0, 42, "disp", "", {}},
        {TYPE_SOMFY, 0, 42, "del", "o o o", {"1 prog 42"}},
        {TYPE_SOMFY, 0, 42, "del", "o n o", {}},
        {TYPE_SOMFY, 0, 0, "init", "salon 0 0 1 0 30 15 450 990 o o", {"2 prog %d"}},
        {TYPE_SOMFY, 0, 0, "init", "salon 2 1 1 0 30 15 450 990 o o", {"2 prog %d"}},
        {TYPE_SOMFY, 0, 0, "init", "salon 0 0 1 0 30 15 450 990 n", {}},
        {TYPE_SOMFY, 0, 0, "init", "salon 1 0 5 4 1 0 30 15 450 990 o o", {}},
    };
    for (const NoteCase &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " type " + std::to_string(c.type) + " sense " +
                     std::to_string(c.sense) + " [" + c.input + "]");
        install inst;
        bool wired = c.type == TYPE_BUBENDORFF;
        // Set up for init too, which then creates shutter 2 beside it; hence the 2 in its notes.
        inst.shutter(1, settings(wired ? 4 : 291, c.type, c.sense), std::to_string(c.code));
        // Bound before the run, since a datagram sent with no socket there would be lost.
        hub_socket hub(inst.dir);
        ASSERT_TRUE(hub.fd);
        bool init = std::string(c.action) == "init";
        run_result r = inst.run({init ? "2" : "1", c.action}, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> want;
        // A copy, because the placeholder is replaced by a code known only once the program has
        // run.
        for (std::string n : c.notes) {
            if (size_t at = n.find("%d"); at != std::string::npos)
                n.replace(at, 2, std::to_string(drawn_code(r.out)));
            want.push_back(n);
        }
        // Compares whole lists, so an extra, missing or misplaced note fails as much as a wrong
        // text.
        EXPECT_EQ(hub.take(), want) << r.out;
    }
}

// Both commands exit with 0 although nothing went out, so the status cannot tell; only the empty
// queue does. One take() at the end covers the two runs.
TEST(SentNotes, NothingForWhatDidNotGoOut)
{
    install inst;
    inst.shutter(1, settings(291, TYPE_SOMFY_STOP), "42");
    inst.shutter(2, settings(40, TYPE_BUBENDORFF), "5"); // pin 40: none on the board
    hub_socket hub(inst.dir);
    ASSERT_TRUE(hub.fd);
    EXPECT_EQ(inst.run_with_failing_writes({"1", "up"}).status, 0);
    EXPECT_EQ(inst.run({"2", "up"}).status, 0);
    EXPECT_EQ(hub.take(), std::vector<std::string>{});
}

// The hub calls the commands with tell_hub off: what it sent, it knows, and
// no datagram of its own comes back to its socket; any other caller tells.
TEST(SentNotes, OnlyCallersOtherThanTheHubTell)
{
    const std::pair<bool, std::vector<std::string>> cases[] = {{true, {"1 up 42", "1 stop 43"}},
                                                               {false, {}}};
    for (const auto &[tell, want] : cases) {
        SCOPED_TRACE(tell ? "tell" : "the hub");
        install inst;
        inst.shutter(1, settings(291, TYPE_SOMFY), "42");
        hub_socket hub(inst.dir);
        ASSERT_TRUE(hub.fd);
        std::fflush(nullptr);
        pid_t pid = fork_unthreaded();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("OMBRIX_GPIO", "sim", 1);
            setenv("OMBRIX_GPIO_CLOCK", "virtual", 1);
            unsetenv("OMBRIX_GPIO_TRACE");
            std::string cause;
            volet v;
            if (gpio_setup() != 0 || load_volet(1, inst.dir, v, cause) != 0)
                _exit(3);
            const command_env env{inst.dir, nullptr, tell};
            bool sent = move_volet(true, v, env).status == COMMAND_SENT &&
                        stop_volet(v, env).status == COMMAND_SENT && v.ROLLING_CODE == 44;
            gpio_finish();
            _exit(sent ? 0 : 4);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(hub.take(), want);
        EXPECT_EQ(inst.read("1_RLC"), "44");
    }
}

// No hub, a hub gone (its socket file left), a hub that does not read: the
// command goes out as ever, without waiting.
TEST(SentNotes, CommandsDoNotDependOnTheHub)
{
    for (const char *hub_state : {"none", "gone", "full"}) {
        SCOPED_TRACE(hub_state);
        install inst;
        inst.shutter(1, settings(291, TYPE_SOMFY), "42");
        std::string summary = inst.run({"1", "disp"}).out;
        hub_socket hub(inst.dir, 1); // the smallest queue the kernel allows
        ASSERT_TRUE(hub.fd);
        if (std::string(hub_state) == "none") {
            // Closing the descriptor leaves the socket file behind, so this state needs the unlink
            // as well; "gone" stops at the close.
            hub.fd.reset();
            ASSERT_EQ(unlink((inst.dir + HUB_SOCKET_NAME).c_str()), 0);
        } else if (std::string(hub_state) == "gone") {
            hub.fd.reset();
        } else {
            // Bound in another directory, as the hub already holds the name in inst.dir.
            hub_socket filler(inst.root + "/");
            ASSERT_TRUE(filler.fd);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::string path = inst.dir + HUB_SOCKET_NAME;
            std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
            int queued = 0;
            // Sends until the kernel would have to wait. The count only keeps the loop from
            // running forever; the EAGAIN check below tells a full queue from any other end.
            while (sendto(filler.fd.get(), "1 up 1", 6, MSG_DONTWAIT,
                          reinterpret_cast<sockaddr *>(&to), sizeof to) == 6 &&
                   queued < 100000)
                ++queued;
            ASSERT_EQ(errno, EAGAIN);
        }
        for (const char *action : {"up", "down", "stop"}) {
            session s(inst.prog, {"1", action}, {}, inst.root);
            // A command that blocked on the full queue would run into this limit and show up as
            // timed_out.
            EXPECT_EQ(s.finish(10000), 0) << action;
            EXPECT_FALSE(s.timed_out) << action;
            // An unreachable hub is not worth a message to the user either.
            EXPECT_EQ(s.err, "") << action;
        }
        // The three commands used 42, 43 and 44, so the code moved on each time whatever the hub's
        // state.
        EXPECT_EQ(inst.read("1_RLC"), "45");
    }
}

// Datagram text ---------------------------------------------------------------

TEST(SentNotes, FormatAndParseRoundTrip)
{
    for (int command : {RTS_UP, RTS_DOWN, RTS_STOP, RTS_PROG})
        for (int n : {0, 1, 12, INT_MAX})
            for (int32_t code : {-1, 0, 42, 65535}) {
                // back starts at -5, a value no n or code here takes, so a field the parser forgot
                // to set would show.
                sent_note note{n, command, code}, back{-5, -5, -5};
                std::string text = format_sent_note(note);
                ASSERT_TRUE(parse_sent_note(text, back)) << text;
                EXPECT_EQ(back.n, n) << text;
                EXPECT_EQ(back.command, command) << text;
                EXPECT_EQ(back.code, code) << text;
                EXPECT_LT(text.size(), SENT_NOTE_MAX);
            }
    // Literal texts as well, since a round trip alone would pass if both functions agreed on a
    // wrong format.
    EXPECT_EQ(format_sent_note({3, RTS_DOWN, -1}), "3 down -1");
    EXPECT_EQ(format_sent_note({INT_MAX, RTS_STOP, 65535}), "2147483647 stop 65535");
}

TEST(SentNotes, HostileTextIsRefused)
{
    // Each text breaks one rule or more: single spaces, nothing before or after, lower-case known
    // words, decimal digits, n from 0 to INT_MAX, code from -1 to 65535. The explicit lengths keep
    // the embedded NULs, where a plain literal would be cut short.
    const std::string refused[] = {
        "",
        "1",
        "1 up",
        "1 up ",
        " 1 up 5",
        "1 up 5 ",
        "1  up 5",
        "1 up  5",
        "1 up 5\n",
        "1 up 5 6",
        "1 UP 5",
        "1 monter 5",
        "1 up x",
        "1 up 0x10",
        "1 up -2",
        "1 up 65536",
        "1 up 2147483647",
        "1 up 2147483648",
        "1 up -2147483648",
        "-1 up 5",
        "+1 up 5",
        "2147483648 up 5",
        "99999999999999999999 up 5",
        "1x up 5",
        std::string("1 up\0 5", 7),
        std::string("1\0up 5", 6),
        "1 up 5" + std::string(SENT_NOTE_MAX, ' '),
        std::string(SENT_NOTE_MAX, '1') + " up 5",
    };
    for (const std::string &text : refused) {
        // Filled beforehand to catch a partial write: "1 up 65536" has a valid n and command, yet
        // neither may reach out.
        sent_note out{7, RTS_STOP, 9};
        EXPECT_FALSE(parse_sent_note(text, out)) << "[" << text << "]";
        EXPECT_EQ(out.n, 7); // left as it was
        EXPECT_EQ(out.command, RTS_STOP);
        EXPECT_EQ(out.code, 9);
    }
}

} // namespace
