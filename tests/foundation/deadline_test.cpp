// A time limit whose expiry meets the end of the work it guards: the timer's
// handler is already queued when the work completes and the coroutine frame
// goes away; it must then touch nothing of that frame (AddressSanitizer
// reports the use after free this once was).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "internal/deadline.hpp"

using tarvello::internal::Deadline;
using namespace std::chrono_literals;

namespace {

TEST(Deadline, AnExpiryQueuedBehindTheWorkDoesNothing) {
    for (int i = 0; i < 100; ++i) {
        asio::io_context io;
        int fired = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                auto inFrame = std::make_unique<int>(0);
                // Both are due at once; the work is older, so its completion
                // runs first and the limit's handler waits in the queue.
                asio::steady_timer work(ex, std::chrono::steady_clock::now() - 2s);
                {
                    Deadline limit(ex, -1s, [&] {
                        ++*inFrame;
                        ++fired;
                    });
                    co_await work.async_wait(asio::use_awaitable);
                    EXPECT_FALSE(limit.expired());
                }
            },
            asio::detached);
        io.run();
        EXPECT_EQ(fired, 0);
    }
}

TEST(Deadline, FiresWhenTheWorkIsLate) {
    asio::io_context io;
    bool closed = false, expired = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer work(ex, 10s);
            Deadline limit(ex, 20ms, [&] {
                closed = true;
                work.cancel();  // what closing a socket does to a read
            });
            auto [ec] = co_await work.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            expired = limit.expired();
            EXPECT_EQ(ec, asio::error::operation_aborted);
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(expired);
}

}  // namespace
