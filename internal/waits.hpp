// Waiting inside coroutines on one event loop. A time limit is a race:
// `co_await (work() || sleepFor(limit))` ends the work that lost, so no
// handler is ever left holding a reference into a finished coroutine.
#pragma once

#include <chrono>
#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarvello::internal {

// Whether the awaiting operation has been cancelled (a race another branch won).
inline asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Sleeps; ends early when the awaiting operation is cancelled.
inline asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Sleeps, then runs `onExpiry` (which ends what the other branch of a race
// waits on, for work that cannot be cancelled by itself). Cancelled first, it
// does nothing. `onExpiry` must own what it touches.
inline asio::awaitable<void> expireAfter(std::chrono::steady_clock::duration d, std::function<void()> onExpiry) {
    co_await sleepFor(d);
    const bool lost = co_await cancelled();  // (never co_await inside a condition: g++ 12)
    if (!lost) onExpiry();
}

// A flag that coroutines on one event loop can wait for.
class Latch {
public:
    explicit Latch(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    void set() {
        set_ = true;
        timer_.cancel();
    }
    bool isSet() const { return set_; }
    // Completes once set, or when the awaiting operation is cancelled.
    asio::awaitable<void> wait() {
        while (!set_) {
            (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            const bool gaveUp = co_await cancelled();
            if (!set_ && gaveUp) co_return;
        }
    }

private:
    asio::steady_timer timer_;
    bool set_ = false;
};

}  // namespace tarvello::internal
