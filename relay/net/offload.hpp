// Blocking calls (the database's) run here, on threads of their own, never
// on an event loop: a slow commit must not stall every tunnel of a loop. The
// calling coroutine resumes on its own executor afterwards. The server owns
// one pool for the sessions' calls and one for the routes' lookups, so a
// flood of lookups never delays a handshake.
#pragma once

#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace tarvello::relay {

class Offload {
public:
    explicit Offload(std::size_t threads) : pool_(threads) {}

    // Runs `f` on the pool and gives its result back to the caller's loop.
    template <typename R>
    asio::awaitable<R> run(std::function<R()> f) {
        co_return co_await asio::co_spawn(pool_, call<R>(std::move(f)), asio::use_awaitable);
    }
    // Waits for the calls under way (the server's teardown).
    void join() { pool_.join(); }

private:
    // `f` is a parameter, so it lives in the coroutine's frame.
    template <typename R>
    static asio::awaitable<R> call(std::function<R()> f) {
        co_return f();
    }

    asio::thread_pool pool_;
};

}  // namespace tarvello::relay
