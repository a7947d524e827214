// Outgoing connections of the relay: the cluster's links to other nodes, and
// the check that a node is gone.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "internal/error.hpp"

namespace tarvello::relay {

// Connects `socket` to HOST:PORT within `limit` (asio's timed_out after it).
asio::awaitable<Result<void>> dial(asio::ip::tcp::socket& socket, std::string addr, std::chrono::milliseconds limit);

// True when every one of a few attempts to connect to HOST:PORT is refused
// (nothing listens there); a timeout proves nothing and gives false.
asio::awaitable<bool> refuses(std::string addr);

}  // namespace tarvello::relay
