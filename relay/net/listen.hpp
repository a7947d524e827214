// Listening sockets of the relay (its own ports and each tcp tunnel's), the
// loop that accepts on them, and spawn(): how every task of the relay is
// started, so that none ends in an exception nobody hears of.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/error.hpp"
#include "internal/waits.hpp"

namespace tarvello::relay {

// Opens, binds and listens `acceptor` on HOST:PORT (port 0: one the system
// picks). SO_REUSEADDR only: a port in TIME_WAIT can be bound again, a port
// another process listens on cannot.
Result<void> listen(asio::ip::tcp::acceptor& acceptor, const std::string& host, int port);

// The address a connection came from ("" when the socket no longer knows).
std::string remoteAddress(const asio::ip::tcp::socket& socket);

// Writes a task's exception to the log.
void logTaskFailure(std::exception_ptr e);

// Runs `task` on `ex`; a task that ends in an exception says so in the log.
template <typename Task>
void spawn(const asio::any_io_executor& ex, Task task) {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        if (e) logTaskFailure(e);
    });
}

// Accepts onto the loop `pick` names, and serves each connection there with
// `serve(socket)`, until the acceptor closes. `keep` holds what owns the
// acceptor (a tunnel's listener) for as long as the loop runs.
template <typename Pick, typename Serve>
asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, Pick pick, Serve serve,
                                 [[maybe_unused]] std::shared_ptr<void> keep = nullptr) {
    for (;;) {
        asio::io_context& loop = pick();
        auto [ec, socket] = co_await acceptor.async_accept(loop, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            // Out of descriptors (or a similar passing failure): the pending
            // connection stays queued, so trying again at once would spin.
            // Wait a little for connections to end.
            co_await internal::sleepFor(std::chrono::milliseconds(50));
            continue;
        }
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        spawn(loop.get_executor(), serve(std::move(socket)));
    }
}

}  // namespace tarvello::relay
