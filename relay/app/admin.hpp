// The operators' listener (--admin-port): Prometheus metrics, health and
// readiness, and the admin page with its JSON (live tunnels, nodes,
// accounts, invitations; ending a tunnel, removing an account, inviting an
// address). Loopback unless --admin-listen says otherwise; with a token
// (--admin-token-file, required off loopback) every route but the health
// checks and the page itself asks for it as a bearer token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/error.hpp"
#include "relay/options.hpp"

namespace tarvello::relay {

class Certificates;
class Server;
class State;

struct AdminParts {
    const Options& options;
    State& store;
    Server& server;
    const Certificates& certificates;
    // Why the node is not ready (draining, fenced), or nothing.
    std::function<const char*()> notReady;
    // How long ago the last heartbeat went through.
    std::function<std::chrono::milliseconds()> sinceBeat;
    long descriptorLimit = 0, descriptorReserve = 0;
};

class AdminListener {
public:
    explicit AdminListener(AdminParts parts);
    ~AdminListener();
    AdminListener(const AdminListener&) = delete;
    AdminListener& operator=(const AdminListener&) = delete;

    // Reads the token file, binds and serves on a thread of its own.
    Result<void> start();
    void stop();
    int port() const;

    // The exposition, as /metrics answers it.
    std::string metrics() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Whether HOST names this machine's loopback ("127.0.0.1", "::1", "localhost").
bool loopbackHost(const std::string& host);

}  // namespace tarvello::relay
