// The relay's HTTP API: assignments, guest and device-code sign-in, the
// diagnostics sink and two small pages.
#pragma once

#include <memory>

#include "relay/relay.hpp"

namespace httplib {
class Server;
}

namespace tarvello::relay {

// Installs the routes on `server`.
void installAPI(httplib::Server& server, State& state, const std::string& relayAddr);

}  // namespace tarvello::relay
