// The relay's network side on its own event-loop threads: client sessions
// over TLS and the public HTTP, TLS and TCP entry points that become
// relay-opened streams.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/ssl/context.hpp>

#include "relay/edge/parsers.hpp"
#include "relay/relay.hpp"

namespace tarvello::relay {

class Certificates;
class Challenges;
class CustomDomains;
class Gate;
class TunnelRegistry;

class Server {
public:
    // `threads` event loops (at least one).
    Server(State& state, asio::ssl::context& tls, int threads);
    ~Server();
    // Makes this relay a node that carries public connections to the node
    // holding their tunnel, and accepts those of other nodes, over mutually
    // authenticated TLS. Before start().
    void enableLinks(asio::ssl::context& accepting, asio::ssl::context& dialing);
    // http tunnels on the public TLS port too, decrypted with these
    // certificates; HTTP-01 challenges answered on the public HTTP port.
    // Before start().
    void serveHttps(Certificates* certificates, Challenges* challenges);
    // Host names of the users' own, routed to the tunnels they serve.
    void serveDomains(CustomDomains* domains);
    // Keeps an eye on the other nodes through links to them (see State::markDead).
    void watchPeers(const std::vector<State::Peer>& peers);
    // Binds the relay, public HTTP, public TLS (and link) listeners; their
    // ports are known from here on, and nothing is accepted yet.
    Result<void> bind();
    // Accepts on the bound listeners and starts the loops' threads.
    void serve();
    // bind(), then serve().
    Result<void> start();
    // Public connections and sessions not yet proven may hold at most
    // `connections` descriptors together. Safe from any thread.
    void limitOutside(int connections);
    // Closes the listeners, sends every session GOAWAY and closes it a
    // moment later, starts the grace period of every lease this run held,
    // and stops the loops. Blocks (about a third of a second).
    void shutdown();
    // Stops taking sessions and public connections (the listeners close),
    // closes the public HTTP connections that rest between requests, and
    // waits until the public connections under way have ended, `limit` at
    // most or until `cut` is set. shutdown() follows. Blocks.
    void drain(std::chrono::milliseconds limit, const std::atomic<bool>& cut);
    // This node could not beat for so long that the others may take its
    // tunnels over: every client session (and each tcp tunnel's listener)
    // is closed at once, and the leases they held are released where the
    // store can still be reached. Their clients come back by themselves.
    // Safe from any thread; the listeners stay open for what comes next.
    void fence();
    // True while the session named `holder` is being served by this relay.
    bool holds(const std::string& holder) const;
    // Prefix of every holder name of this run: "NODE:RUN:".
    const std::string& holderPrefix() const;
    // The RUN of that prefix: tells this process from earlier ones of its node.
    const std::string& run() const;
    // What the operators' view shows of the tunnels served here, and ends.
    TunnelRegistry& tunnels();
    Gate& gate();
    int relayPort() const;
    int httpPort() const;
    int tlsPort() const;
    int linkPort() const;  // 0 without links

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};


}  // namespace tarvello::relay
