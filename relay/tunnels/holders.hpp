// Asking the node that the store says holds a tunnel whether its session is
// still there: a reconnecting client that lands on another node must not
// wait for that node's heartbeat to go stale, and must not take a tunnel
// from a session that still serves it.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "relay/store/store.hpp"

namespace tarvello::relay {

enum class HolderAnswer {
    held,    // the node serves the tunnel and its session answers
    free,    // it does not (any longer), or its session did not answer and was closed
    gone,    // the node's link port refuses connections: its process is gone
    silent,  // no answer in time: the node is paused or out of reach
};

class HolderQuestions {
public:
    virtual ~HolderQuestions() = default;
    virtual asio::awaitable<HolderAnswer> askHolder(State::Route node, std::string subdomain) = 0;
};

}  // namespace tarvello::relay
