// Races on one event loop: the loser of a time limit is ended, never left
// behind, even when both finish in the same turn of the loop.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "internal/waits.hpp"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tarvello::internal::expireAfter;
using tarvello::internal::Latch;
using tarvello::internal::sleepFor;

namespace {

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return done.get();
}

asio::awaitable<int> answerAfter(std::chrono::milliseconds d) {
    co_await sleepFor(d);
    co_return 42;
}

}  // namespace

// The work and the limit due at the same instant, many times: whichever wins,
// the expiry runs only when the limit won, and nothing is touched afterwards
// (the sanitizer builds see that).
TEST(Race, ExpiryOnlyWhenTheLimitWins) {
    asio::io_context io;
    for (int i = 0; i < 500; ++i) {
        auto expired = std::make_shared<bool>(false);
        std::function<void()> onExpiry = [expired] { *expired = true; };
        auto working = answerAfter(std::chrono::milliseconds(i % 3));
        auto outcome = run(io, [](asio::awaitable<int> w, std::function<void()> f, int i) -> asio::awaitable<std::variant<int, std::monostate>> {
            co_return co_await (std::move(w) || expireAfter(std::chrono::milliseconds(i % 2), std::move(f)));
        }(std::move(working), onExpiry, i));
        EXPECT_EQ(*expired, outcome.index() == 1) << i;
    }
}

TEST(Race, LatchWakesWaitersAndLosesQuietly) {
    asio::io_context io;
    Latch latch(io.get_executor());
    // Not set: the other branch wins and the wait ends.
    auto first = run(io, [](Latch& l) -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
        co_return co_await (l.wait() || sleepFor(5ms));
    }(latch));
    EXPECT_EQ(first.index(), 1u);
    // Set while waited on, and already set.
    asio::steady_timer later(io, 5ms);
    later.async_wait([&](std::error_code) { latch.set(); });
    auto second = run(io, [](Latch& l) -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
        co_return co_await (l.wait() || sleepFor(10s));
    }(latch));
    EXPECT_EQ(second.index(), 0u);
    EXPECT_TRUE(latch.isSet());
    auto third = run(io, [](Latch& l) -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
        co_return co_await (l.wait() || sleepFor(10s));
    }(latch));
    EXPECT_EQ(third.index(), 0u);
}
