// Coroutines parked on a wait list: woken in order, ended by a race they
// lose, and destroyed with their loop when nothing ever wakes them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "multiplexer/wait_list.hpp"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using multiplexer::ParkingLot;
using multiplexer::WaitList;

namespace {

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Waits once, then notes its name.
asio::awaitable<void> waitThenNote(WaitList& list, std::string name, std::vector<std::string>& woke) {
    co_await list.wait();
    woke.push_back(std::move(name));
}

}  // namespace

TEST(WaitList, NotifyOneWakesInArrivalOrderAndNotifyAllWakesTheRest) {
    asio::io_context io;
    WaitList list;
    std::vector<std::string> woke;
    for (const char* name : {"a", "b", "c", "d"}) asio::co_spawn(io, waitThenNote(list, name, woke), asio::detached);
    io.poll();
    EXPECT_EQ(ParkingLot::of(io.get_executor()).parked(), 4u);

    list.notifyOne();
    io.poll();
    EXPECT_EQ(woke, (std::vector<std::string>{"a"}));
    list.notifyOne();
    list.notifyOne();
    io.poll();
    EXPECT_EQ(woke, (std::vector<std::string>{"a", "b", "c"}));
    list.notifyAll();
    io.poll();
    EXPECT_EQ(woke, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(ParkingLot::of(io.get_executor()).parked(), 0u);
    list.notifyAll();  // nobody left: nothing happens
    io.poll();
}

// Sleepers (waits with a deadline) and parked waiters share a list: a
// notify wakes both kinds, and a sleeper already woken is not counted twice
// by notifyOne.
TEST(WaitList, SleepersAndParkedWaitersShareAList) {
    asio::io_context io;
    WaitList list;
    std::vector<std::string> woke;
    asio::co_spawn(io, [](WaitList& l, std::vector<std::string>& w) -> asio::awaitable<void> {
        co_await l.waitUntil(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + 1h);
        w.push_back("sleeper");
    }(list, woke), asio::detached);
    asio::co_spawn(io, waitThenNote(list, "parked", woke), asio::detached);
    io.poll();
    list.notifyOne();  // the sleeper, first in line
    list.notifyOne();  // the parked one, not the sleeper again
    io.run_for(1s);
    EXPECT_EQ(woke, (std::vector<std::string>{"sleeper", "parked"}));

    // A deadline that passes wakes the sleeper without a notify.
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(io, [](WaitList& l) -> asio::awaitable<void> {
        co_await l.waitUntil(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + 20ms);
    }(list), asio::detached);
    io.restart();
    io.run_for(5s);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
    EXPECT_TRUE(list.empty());
}

// A wait that loses a race ends with it; the list forgets it, and a later
// notify has nothing to wake.
TEST(WaitList, AWaitThatLosesARaceEnds) {
    asio::io_context io;
    WaitList list;
    auto outcome = asio::co_spawn(io, [](WaitList& l) -> asio::awaitable<std::size_t> {
        auto r = co_await (l.wait() || sleepFor(10ms));
        co_return r.index();
    }(list), asio::use_future);
    io.run_for(5s);
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), 1u);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(ParkingLot::of(io.get_executor()).parked(), 0u);
    list.notifyAll();
    io.restart();
    io.poll();

    // And one that wins does not leave the other side behind.
    auto won = asio::co_spawn(io, [](WaitList& l) -> asio::awaitable<std::size_t> {
        auto r = co_await (l.wait() || sleepFor(1h));
        co_return r.index();
    }(list), asio::use_future);
    io.restart();
    io.poll();
    list.notifyAll();
    io.run_for(5s);
    ASSERT_EQ(won.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(won.get(), 0u);
}

// Nothing ever wakes them: the loop's end destroys the parked coroutines,
// and with them what they hold — here the very list they wait on.
TEST(WaitList, TheLoopsEndDestroysWhatIsParked) {
    struct Owner {
        WaitList list;
    };
    std::weak_ptr<Owner> watch;
    {
        asio::io_context io;
        auto owner = std::make_shared<Owner>();
        watch = owner;
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(io, [](std::shared_ptr<Owner> o) -> asio::awaitable<void> {
                co_await o->list.wait();
            }(owner), asio::detached);
        owner.reset();
        io.poll();
        EXPECT_FALSE(watch.expired());  // the parked coroutines hold it
    }
    EXPECT_TRUE(watch.expired());
}

// A list that goes while coroutines wait on it leaves them parked until the
// loop ends, and nothing touches the list afterwards.
TEST(WaitList, AListThatGoesFirstLeavesItsWaitersToTheLoop) {
    auto ended = std::make_shared<int>(0);
    {
        asio::io_context io;
        auto list = std::make_unique<WaitList>();
        for (int i = 0; i < 2; ++i)
            asio::co_spawn(io, [](WaitList& l, std::shared_ptr<int> e) -> asio::awaitable<void> {
                struct Count {
                    std::shared_ptr<int> e;
                    ~Count() { ++*e; }
                } count{e};
                co_await l.wait();
            }(*list, ended), asio::detached);
        io.poll();
        list.reset();
        io.poll();
        EXPECT_EQ(*ended, 0);
    }
    EXPECT_EQ(*ended, 2);
}
