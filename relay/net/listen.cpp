/*
 * Opens listening sockets, reads a connection's peer address and logs exceptions that escaped
 * tasks; socket errors become return values here, not exceptions.
 */
#include "relay/net/listen.hpp"

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "relay/log.hpp"

namespace tarvello::relay {

Result<void> listen(asio::ip::tcp::acceptor& a, const std::string& host, int port) {
    using Tcp = asio::ip::tcp;
    std::error_code ec;
    // Only a literal IP address parses; a name such as "localhost" fails here, as nothing is
    // resolved.
    auto address = asio::ip::make_address(host, ec);
    if (ec) return Fail(fmt::format("bad listen address {}: {}", host, ec.message()));
    Tcp::endpoint ep(address, static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
    // Must come before bind() to affect it. Each step runs only if ec is still clear, so the
    // message carries the first failure.
    if (!ec) a.set_option(Tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(fmt::format("cannot listen on {}:{}: {}", host, port, ec.message()));
    return {};
}

}  // namespace tarvello::relay

namespace tarvello::relay {

std::string remoteAddress(const asio::ip::tcp::socket& socket) {
    std::error_code ec;
    // The peer may already be gone; the error_code overload keeps that from throwing.
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

// `e` must not be null, since rethrowing a null pointer is undefined; spawn() checks first.
void logTaskFailure(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        logLine(std::string("task failed: ") + ex.what());
    } catch (...) {
        logLine("task failed");
    }
}

}  // namespace tarvello::relay
