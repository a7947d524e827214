// Listening sockets of the relay: its own ports and each tcp tunnel's.
#pragma once

#include <string>

#include <asio/ip/tcp.hpp>

#include "internal/error.hpp"

namespace tarvello::relay {

// Opens, binds and listens `acceptor` on HOST:PORT (port 0: one the system
// picks). SO_REUSEADDR only: a port in TIME_WAIT can be bound again, a port
// another process listens on cannot.
Result<void> listen(asio::ip::tcp::acceptor& acceptor, const std::string& host, int port);

}  // namespace tarvello::relay
