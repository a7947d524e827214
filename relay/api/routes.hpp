// The relay's HTTP API: assignments, guest and device-code sign-in, the
// diagnostics sink and two small pages.
#pragma once

#include <functional>
#include <memory>

#include "relay/relay.hpp"

namespace httplib {
class Server;
}

namespace tarvello::relay {

// Installs the routes on `server`.
void installAPI(httplib::Server& server, State& state, const std::string& relayAddr);

// For a balancer's health check: /healthz answers while the process does;
// /readyz 200 while the node serves, 503 with `notReady`'s word ("draining",
// "fenced") while it does not. `notReady` returns nullptr when ready.
void installHealth(httplib::Server& server, std::function<const char*()> notReady);

}  // namespace tarvello::relay
