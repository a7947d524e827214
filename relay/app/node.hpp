// One running relay: its state directory lock, store, TLS contexts, network
// side, API and heartbeat, started in the one safe order and stopped in the
// reverse. tarvello-relay's main builds one from its flags; tests build one
// in-process (with a database that fails on cue, or a step between binding
// and serving).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "internal/error.hpp"
#include "relay/relay.hpp"

namespace tarvello::relay {

class Server;

class RelayNode {
public:
    explicit RelayNode(Options options, State::DatabaseOpener opener = {});
    ~RelayNode();
    RelayNode(const RelayNode&) = delete;
    RelayNode& operator=(const RelayNode&) = delete;

    // Opens the store, binds every listener, releases the leases of this
    // node's earlier runs, joins the cluster, sets the descriptor budget, and
    // only then serves sessions, public connections and the API, and starts
    // beating. So a client that reconnects the moment the relay is back
    // waits in the listen queue until nothing can take its new lease away.
    // `afterBind` runs once the listeners are bound, before any of that.
    Result<void> start(const std::function<void()>& afterBind = {});
    // Stops the API and the heartbeat, sends every session GOAWAY and
    // starts its lease's grace period. Idempotent; the destructor calls it.
    void stop();
    // Leaving calmly (SIGTERM): /readyz answers 503 at once; a node of a
    // cluster keeps serving a moment longer so the balancer sees it leave;
    // then the node drains (Server::drain) for what is left of
    // --drain-timeout, or until `cut`. stop() follows.
    void drain(const std::atomic<bool>& cut);

    // Re-reads the public certificate's files and the store's certificates
    // now (SIGHUP). Safe from any thread.
    void refreshCertificates();

    State& state();
    Server& server();
    // The options as the node runs with them (host defaults filled in).
    const Options& options() const;
    // HOST:PORT clients dial for sessions.
    const std::string& relayAddress() const;
    int apiPort() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Event loops by default: one per core this process may run on (a relay
// pinned to two cores of a larger machine runs two).
int availableCores();

}  // namespace tarvello::relay
