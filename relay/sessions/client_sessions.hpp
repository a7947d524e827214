// Client sessions: a TLS connection on the relay port becomes a multiplexed
// session, its handshake line is checked against the lease in the store,
// and the tunnel is routed here (a tcp tunnel gets its own public listener)
// until the session ends. At most one session serves a name: a reconnect
// replaces an older session that no longer answers, a second client with the
// same token is turned away while the first one answers; the same holds when
// the older session is on another node of a cluster, which is asked. The
// server's accept loop calls serve() as it accepts each connection (onto the
// session's loop), and runs what it returns on that loop.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "relay/edge/entries.hpp"
#include "relay/net/admission.hpp"
#include "relay/net/loops.hpp"
#include "relay/net/offload.hpp"
#include "relay/store/store.hpp"
#include "relay/tunnels/holders.hpp"
#include "relay/tunnels/registry.hpp"

namespace tarvello::relay {

struct SessionOptions {
    std::string listenHost = "127.0.0.1";  // where tcp tunnels' listeners bind
    std::string holderPrefix;              // "NODE:RUN:": this run's holder names start so
    std::size_t tunnelMemory = 64u << 20;  // held for one tunnel's visitors that do not read; 0: no bound
};

class ClientSessions {
public:
    struct Parts {
        LoopPool& loops;
        State& store;
        Offload& storeCalls;  // the store is only called through it, never on a loop
        TunnelRegistry& tunnels;
        Gate& gate;
        Entries& entries;
        asio::ssl::context& tls;
    };
    ClientSessions(SessionOptions options, Parts parts) : options_(std::move(options)), parts_(parts) {}

    asio::awaitable<void> serve(asio::ip::tcp::socket socket);

    // Takes a tunnel out of routing if session `id` still serves it, and
    // starts its lease's grace period; what it leaves (its listener) comes
    // back. Safe on any loop.
    std::optional<TunnelRegistry::Retired> retire(const std::string& subdomain, std::uint64_t id);

    // Whether a session here still serves `subdomain`: one does and answers
    // a ping. One that does not answer is closed, and its tunnel is free.
    asio::awaitable<bool> stillServes(std::string subdomain);

    // The other nodes of a cluster, asked about a tunnel the store says one
    // of them holds. Before serving.
    void askOthersWith(HolderQuestions* others) { others_ = others; }

private:
    class Run;
    asio::awaitable<void> serveCounted(asio::ip::tcp::socket socket, std::unique_ptr<LoopPool::Placed> placed);
    SessionOptions options_;
    Parts parts_;
    HolderQuestions* others_ = nullptr;
};

}  // namespace tarvello::relay
