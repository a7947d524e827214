// Running coroutine test bodies on an io_context with a time limit, and a
// connected loopback socket pair.
#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio.hpp>

namespace testsupport {

// Throws from a coroutine body; gtest's ASSERT_* cannot be used there.
#define CO_REQUIRE(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) throw std::runtime_error(std::string("requirement failed: ") + #cond); \
    } while (0)

// Runs `body(io)` to completion; fails the test on a throw or on timeout.
template <typename F>
void RunCoroutine(F body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
        done = true;
        error = e;
        io.stop();
    });
    io.run_for(limit);
    if (!done) throw std::runtime_error("test body did not finish in time");
    if (error) std::rethrow_exception(error);
}

inline asio::awaitable<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>> SocketPair(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket a(io);
    // The listening socket's backlog completes the connect before accept runs.
    co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto b = co_await acceptor.async_accept(asio::use_awaitable);
    a.set_option(asio::ip::tcp::no_delay(true));
    b.set_option(asio::ip::tcp::no_delay(true));
    co_return std::pair{std::move(a), std::move(b)};
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace testsupport
