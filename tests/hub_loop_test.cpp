// The rooms' loop: timers at exact instants of a virtual clock, its
// wake-up, descriptors ready and descriptors closed with their owner.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "harness.h"
#include "hub/core/loop.h"

using namespace ombrix::base;
using namespace ombrix::hub;

namespace fs = std::filesystem;

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A virtual clock stepped as the worker does: each instant a sleeper waits
// for is reached in turn, and the step waits for it to have acted there.
void advance_to(hub_clock &clock, int64_t target)
{
    for (;;) {
        int64_t next = clock.settle_sleepers();
        if (next == NO_TIME || next > target)
            break;
        clock.set(next);
        clock.sleepers_after(next);
    }
    clock.set(target);
}

// A loop on a thread of its own, what its timers saw kept.
struct running_loop {
    hub_clock clock{true};
    room_loop loop{clock};
    std::mutex mu;
    std::vector<std::pair<int, int64_t>> fired; // timer, instant
    std::thread thread;

    void start()
    {
        loop.starting();
        thread = std::thread([this] { loop.run(); });
    }
    ~running_loop()
    {
        loop.stop();
        if (thread.joinable())
            thread.join();
    }
    room_loop::on_time record(int which)
    {
        return [this, which] {
            std::lock_guard g(mu);
            fired.emplace_back(which, clock.now());
        };
    }
    std::vector<std::pair<int, int64_t>> seen()
    {
        std::lock_guard g(mu);
        return fired;
    }
};

} // namespace

TEST(HubLoop, TimersFireAtTheirExactVirtualInstantsInOrder)
{
    running_loop r;
    const int64_t S = NS_PER_S;
    r.loop.at(3 * S, r.record(3));
    r.loop.at(1 * S, r.record(1));
    r.loop.at(5 * S / 2, r.record(2));
    r.loop.at(3 * S, r.record(4)); // same instant: in the order they were set
    int cancelled = r.loop.at(2 * S, r.record(9));
    r.loop.cancel(cancelled);
    // A timer that sets the next one, as a back-off does.
    r.loop.at(4 * S, [&] {
        r.record(5)();
        r.loop.at(r.clock.now() + 7 * S / 10, r.record(6));
    });
    r.start();

    advance_to(r.clock, 2 * S);
    using seen_t = std::vector<std::pair<int, int64_t>>;
    EXPECT_EQ(r.seen(), (seen_t{{1, 1 * S}}));
    advance_to(r.clock, 3 * S - 1);
    EXPECT_EQ(r.seen(), (seen_t{{1, 1 * S}, {2, 5 * S / 2}}));
    advance_to(r.clock, 10 * S);
    EXPECT_EQ(r.seen(), (seen_t{{1, 1 * S},
                                {2, 5 * S / 2},
                                {3, 3 * S},
                                {4, 3 * S},
                                {5, 4 * S},
                                {6, 4 * S + 7 * S / 10}}));
}

TEST(HubLoop, ALooseTimerHoldsNoStepAndFiresWhereTheClockJumped)
{
    running_loop r;
    const int64_t S = NS_PER_S;
    r.loop.at(1 * S, r.record(1), true);
    r.loop.at(3 * S, r.record(2));
    r.loop.at(20 * S, r.record(3), true);
    r.start();
    advance_to(r.clock, 10 * S);
    using seen_t = std::vector<std::pair<int, int64_t>>;
    EXPECT_EQ(r.seen(), (seen_t{{1, 3 * S}, {2, 3 * S}}));
    advance_to(r.clock, 30 * S); // no step stops at 20 s: the jump's end wakes the loop
    ASSERT_TRUE(wait_until([&] { return r.seen().size() == 3; }));
    EXPECT_EQ(r.seen().back(), (std::pair<int, int64_t>{3, 30 * S}));
}

TEST(HubLoop, WakeEndsAPassAndStopEndsEveryOne)
{
    hub_clock clock(false);
    room_loop loop(clock);
    ASSERT_EQ(loop.error(), 0);
    // Rung before the pass: the pass does not wait (the eventfd holds it).
    loop.wake();
    EXPECT_TRUE(loop.pass());
    std::thread other([&] { loop.wake(); });
    EXPECT_TRUE(loop.pass()); // no descriptor, no timer: only the wake-up ends it
    other.join();

    std::thread stopper([&] { loop.stop(); });
    loop.run(); // returns once stopped
    stopper.join();
    EXPECT_TRUE(loop.stopped());
    int fired = 0;
    loop.at(clock.now(), [&] { ++fired; });
    EXPECT_FALSE(loop.pass());
    EXPECT_EQ(fired, 0);
}

TEST(HubLoop, ARealClockTimerDueFiresInThePass)
{
    hub_clock clock(false);
    room_loop loop(clock);
    std::vector<int> order;
    loop.at(clock.now() + 2000000, [&] { order.push_back(2); });
    loop.at(clock.now(), [&] { order.push_back(1); });
    while (order.size() < 2)
        ASSERT_TRUE(loop.pass());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(loop.next_timer(), NO_TIME);
}

TEST(HubLoop, ReadyDescriptorsAndTheOnesTheLoopCloses)
{
    hub_clock clock(false);
    int own[2], other[2];
    ASSERT_EQ(pipe2(own, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(other, O_CLOEXEC | O_NONBLOCK), 0);
    int owned_read = own[0], borrowed_read = other[0];
    std::string got;
    {
        room_loop loop(clock);
        int a = loop.watch(unique_fd(own[0]), POLLIN, [&](short ev) {
            EXPECT_TRUE(ev & POLLIN);
            char c;
            while (read(owned_read, &c, 1) == 1)
                got += c;
        });
        int b = loop.watch_borrowed(other[0], POLLIN, [&](short) {
            char c;
            while (read(borrowed_read, &c, 1) == 1)
                got += char(c - 'a' + 'A');
        });
        EXPECT_EQ(loop.fd_of(a), owned_read);
        ASSERT_EQ(write(own[1], "ab", 2), 2);
        ASSERT_TRUE(loop.pass());
        EXPECT_EQ(got, "ab");
        ASSERT_EQ(write(other[1], "c", 1), 1);
        ASSERT_TRUE(loop.pass());
        EXPECT_EQ(got, "abC");

        // Not watched: its data stays unread; an owned descriptor is closed.
        loop.forget(b);
        ASSERT_EQ(write(other[1], "d", 1), 1);
        ASSERT_EQ(write(own[1], "e", 1), 1);
        ASSERT_TRUE(loop.pass());
        EXPECT_EQ(got, "abCe");
        EXPECT_TRUE(is_open(borrowed_read));
        EXPECT_TRUE(is_open(owned_read));
    }
    EXPECT_FALSE(is_open(owned_read)); // closed with the loop
    EXPECT_TRUE(is_open(borrowed_read));
    for (int fd : {own[1], other[0], other[1]})
        close(fd);

    room_loop loop(clock);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int id = loop.watch(unique_fd(p[0]), POLLIN, [](short) {});
    loop.forget(id);
    EXPECT_FALSE(is_open(p[0]));
    close(p[1]);
}

TEST(HubLoop, DirectoryWatchNamesWhatChangedAndWhatLeft)
{
    install inst;
    dir_watch w;
    ASSERT_EQ(w.open(inst.dir), 0);
    write_file_text(inst.dir + "1_RLC", "5");
    fs::rename(inst.dir + "1_RLC", inst.dir + "2_RLC");
    fs::remove(inst.dir + "2_RLC");
    std::vector<dir_change> got;
    bool lost = false;
    dir_watch::read(w.fd(), got, lost);
    EXPECT_FALSE(lost);
    std::vector<std::pair<std::string, bool>> seen;
    for (const dir_change &c : got)
        if (c.mask != IN_CREATE)
            seen.emplace_back(c.name, c.left());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {"1_RLC", false}, {"1_RLC", true}, {"2_RLC", false}, {"2_RLC", true}}));
    EXPECT_EQ(dir_watch().open(inst.root + "/absent"), ENOENT);
}
