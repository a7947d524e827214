/*
 * Makes outgoing TCP connections with a bounded connect step, and builds on that a probe for a
 * port where nothing listens. Failures come back as error values, which lets the probe tell a
 * refusal from a timeout or a failed lookup.
 */
#include "relay/net/dial.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/address.hpp"
#include "internal/waits.hpp"

namespace tarvello::relay {

using namespace asio::experimental::awaitable_operators;
using Tcp = asio::ip::tcp;

asio::awaitable<Result<void>> dial(Tcp::socket& socket, std::string addr, std::chrono::milliseconds limit) {
    auto hostPort = internal::splitHostPort(addr);
    if (!hostPort) co_return Fail(hostPort.error());
    Tcp::resolver resolver(socket.get_executor());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(hostPort->first, hostPort->second, asio::experimental::as_tuple(asio::use_awaitable));
    if (rec) co_return Fail(Error(rec));
    // Nothing connects yet: the awaitable starts when it is awaited below.
    auto connecting = asio::async_connect(socket, endpoints, asio::experimental::as_tuple(asio::use_awaitable));
    // The first to finish cancels the other. With as_tuple a connect error is an ordinary
    // completion, so a refusal ends the wait at once; index 1 means the timer won.
    auto outcome = co_await (std::move(connecting) || internal::sleepFor(limit));
    if (outcome.index() == 1) co_return Fail(Error(make_error_code(asio::error::timed_out)));
    if (auto [cec, ep] = std::get<0>(outcome); cec) co_return Fail(Error(cec));
    co_return Result<void>{};
}

asio::awaitable<bool> refuses(std::string addr) {
    const auto ex = co_await asio::this_coro::executor;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) co_await internal::sleepFor(std::chrono::milliseconds(200));
        // A new socket for each attempt, so none starts from the state a failed connect left.
        Tcp::socket socket(ex);
        constexpr std::chrono::milliseconds kLimit{1000};
        auto dialed = co_await dial(socket, addr, kLimit);
        // A connection or any other error settles it at once; true takes three refusals, with 200
        // ms between them.
        if (dialed || dialed.error().code() != asio::error::connection_refused) co_return false;
    }
    co_return true;
}

}  // namespace tarvello::relay
