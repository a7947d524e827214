#include "relay/server.hpp"

#include <optional>
#include <thread>

#include <openssl/rand.h>

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "relay/cluster/cluster.hpp"
#include "relay/edge/entries.hpp"
#include "relay/net/admission.hpp"
#include "relay/log.hpp"
#include "relay/net/listen.hpp"
#include "relay/net/loops.hpp"
#include "relay/net/offload.hpp"
#include "relay/sessions/client_sessions.hpp"
#include "relay/tunnels/registry.hpp"

namespace tarvello::relay {
namespace {

using Tcp = asio::ip::tcp;

// Names this process among the runs of its node.
std::string newRun() {
    unsigned char b[4];
    RAND_bytes(b, sizeof b);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

}  // namespace

// The rooms of the network side, wired together. The event loops run every
// task; what the loops share is the registry (behind its own lock) and the
// gate (behind its own); the data path touches neither.
class Server::Impl {
public:
    Impl(State& state, asio::ssl::context& tls, int threads)
        : loops_(threads),
          store_(state),
          tls_(tls),
          run_(newRun()),
          holderPrefix_(opt().node + ":" + run_ + ":"),
          gate_(Gate::Limits{.sessions = opt().maxPendingSessions, .sessionsPerAddress = opt().maxPendingSessionsPerAddress,
                             .publicPerAddress = opt().maxPublicPerAddress, .outside = opt().maxOutsideConnections}),
          entries_(EntryOptions{.domain = opt().domain, .maxHeadSize = opt().maxHeadSize, .forwardedHeaders = opt().forwardedHeaders,
                                .maxStreamsPerSession = opt().maxStreamsPerSession,
                                .maxStreamsPerAddress = opt().maxTunnelConnectionsPerAddress,
                                .idleLimit = opt().publicIdleTimeout, .answerLimit = opt().answerTimeout,
                                .keepAliveLimit = opt().publicKeepAliveTimeout, .httpRedirect = opt().httpRedirect,
                                .httpsPort = opt().publicTlsPort > 0 ? opt().publicTlsPort : opt().tlsPort},
                   tunnels_, gate_),
          sessions_(SessionOptions{.listenHost = opt().listenHost, .holderPrefix = holderPrefix_,
                                   .tunnelMemory = static_cast<std::size_t>(opt().tunnelMemoryMiB) << 20},
                    {loops_, store_, storeCalls_, tunnels_, gate_, entries_, tls_}) {
        for (auto* a : {&relayAcceptor_, &httpAcceptor_, &tlsAcceptor_, &linkAcceptor_}) a->emplace(loops_.first());
    }

    // The teardown, in this order: the tasks end first (with the loops that
    // hold them), while everything they touch is still here; then the store
    // calls under way; then what was bound to the loops; then the loops.
    ~Impl() {
        shutdown();
        storeCalls_.join();
        if (cluster_) cluster_->clear();
        tunnels_.takeAll();
        for (auto* a : {&relayAcceptor_, &httpAcceptor_, &tlsAcceptor_, &linkAcceptor_}) a->reset();
        loops_.destroy();
    }

    const Options& opt() const { return store_.options(); }

    void enableLinks(asio::ssl::context& accepting, asio::ssl::context& dialing) {
        cluster_.emplace(Cluster::Parts{loops_, store_, storeCalls_, tunnels_, gate_, entries_, accepting, dialing});
        entries_.setElsewhere(&*cluster_);
        sessions_.askOthersWith(&*cluster_);
        cluster_->answerHoldersWith([this](std::string sub) { return sessions_.stillServes(std::move(sub)); });
    }

    Result<void> bind() {
        for (auto [a, port] : {std::pair{&*relayAcceptor_, opt().relayPort}, std::pair{&*httpAcceptor_, opt().httpPort},
                               std::pair{&*tlsAcceptor_, opt().tlsPort}})
            if (auto r = listen(*a, opt().listenHost, port); !r) return r;
        if (cluster_)
            if (auto r = listen(*linkAcceptor_, opt().listenHost, opt().linkPort); !r) return r;
        return {};
    }

    void serve() {
        if (loops_.running()) return;
        // The tasks hold `this` plainly: the loops (and with them every task)
        // end before the rest of the server does (see ~Impl).
        const auto first = loops_.first().get_executor();
        auto quietest = [this]() -> asio::io_context& { return loops_.quietest(); };
        // Public HTTP and TLS connections read their first bytes on any loop
        // (taken in turn) and then move to their tunnel's loop.
        auto next = [this]() -> asio::io_context& { return loops_.next(); };
        spawn(first, acceptLoop(*relayAcceptor_, quietest, [this](Tcp::socket s) { return sessions_.serve(std::move(s)); }));
        spawn(first, acceptLoop(*httpAcceptor_, next, [this](Tcp::socket s) { return entries_.serveHttp(std::move(s)); }));
        spawn(first, acceptLoop(*tlsAcceptor_, next, [this](Tcp::socket s) { return entries_.serveTls(std::move(s)); }));
        if (cluster_)
            spawn(first, acceptLoop(*linkAcceptor_, quietest, [this](Tcp::socket s) { return cluster_->serveLink(std::move(s)); }));
        loops_.run();
    }

    // Stops accepting, tells every session that the relay is going away, and
    // closes them a moment later. Their leases stay in the database for the
    // grace period, so the clients find them again after a restart. Then the
    // loops stop.
    void shutdown() {
        if (!loops_.running()) return;
        closeListeners();
        auto tunnels = tunnels_.takeAll();
        if (cluster_) cluster_->stop();
        // GOAWAY to all sessions at once; a peer that does not read cannot
        // hold the others up, and after a short while every session closes.
        for (auto& [sub, tunnel] : tunnels) {
            closeAcceptor(tunnel.tcpAcceptor);
            spawn(tunnel.loop, tunnel.session->goAway());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (auto& [sub, tunnel] : tunnels) tunnel.session->closeFromAnyThread();
        (void)store_.releaseAll(holderPrefix_);
        loops_.stop();
    }

    // On the loop the listeners were made on; accepting ends there. A
    // draining node keeps its link listener: its sessions still serve, other
    // nodes carry connections to them and ask about them, and a link port
    // that refuses tells them the process is gone.
    void closeListeners(bool links = true) {
        asio::post(loops_.first(), [this, links] {
            std::error_code ignored;
            for (auto* a : {&relayAcceptor_, &httpAcceptor_, &tlsAcceptor_}) (*a)->close(ignored);
            if (links) linkAcceptor_->close(ignored);
        });
    }

    void drain(std::chrono::milliseconds limit, const std::atomic<bool>& cut) {
        if (!loops_.running()) return;
        const auto until = std::chrono::steady_clock::now() + limit;
        closeListeners(false);
        auto& drain = entries_.drain();
        drain.on = true;
        for (const auto& t : tunnels_.served()) {
            closeAcceptor(t.tcpAcceptor);
            asio::post(t.loop, [publics = t.publics] { publics->wakeAll(); });
        }
        while (drain.active > 0 && !cut && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (drain.active > 0) logLine(fmt::format("drained for {} ms; {} public connections are cut", limit.count(), drain.active.load()));
    }

    void fence() {
        auto tunnels = tunnels_.takeAll();
        for (auto& [sub, tunnel] : tunnels) {
            closeAcceptor(tunnel.tcpAcceptor);
            tunnel.session->closeFromAnyThread();
        }
        (void)store_.releaseAll(holderPrefix_);
        logLine(fmt::format("fenced: {} client sessions closed; their clients come back by themselves", tunnels.size()));
    }

    LoopPool loops_;
    State& store_;
    asio::ssl::context& tls_;
    const std::string run_;
    const std::string holderPrefix_;  // node and run: "NODE:RUN:"
    Offload storeCalls_{2};
    TunnelRegistry tunnels_;
    Gate gate_;
    Entries entries_;
    std::optional<Cluster> cluster_;  // when this relay is a node of a cluster
    ClientSessions sessions_;
    std::optional<Tcp::acceptor> relayAcceptor_, httpAcceptor_, tlsAcceptor_, linkAcceptor_;  // on the first loop
};

Server::Server(State& state, asio::ssl::context& tls, int threads) : impl_(std::make_shared<Impl>(state, tls, threads)) {}
Server::~Server() = default;
Result<void> Server::bind() { return impl_->bind(); }
void Server::serve() { impl_->serve(); }
Result<void> Server::start() {
    if (auto r = impl_->bind(); !r) return r;
    impl_->serve();
    return {};
}
void Server::limitOutside(int connections) { impl_->gate_.limitOutside(std::max(0, connections)); }
void Server::shutdown() { impl_->shutdown(); }
void Server::fence() { impl_->fence(); }
void Server::drain(std::chrono::milliseconds limit, const std::atomic<bool>& cut) { impl_->drain(limit, cut); }
bool Server::holds(const std::string& holder) const { return impl_->tunnels_.holds(holder); }
const std::string& Server::holderPrefix() const { return impl_->holderPrefix_; }
const std::string& Server::run() const { return impl_->run_; }
int Server::relayPort() const { return impl_->relayAcceptor_->local_endpoint().port(); }
int Server::httpPort() const { return impl_->httpAcceptor_->local_endpoint().port(); }
int Server::tlsPort() const { return impl_->tlsAcceptor_->local_endpoint().port(); }
void Server::enableLinks(asio::ssl::context& accepting, asio::ssl::context& dialing) { impl_->enableLinks(accepting, dialing); }
void Server::serveHttps(Certificates* certificates, Challenges* challenges) {
    impl_->entries_.serveHttps(certificates, challenges);
}
TunnelRegistry& Server::tunnels() { return impl_->tunnels_; }
Gate& Server::gate() { return impl_->gate_; }
void Server::serveDomains(CustomDomains* domains) { impl_->entries_.serveDomains(domains); }
void Server::watchPeers(const std::vector<State::Peer>& peers) {
    if (impl_->cluster_) impl_->cluster_->watchPeers(peers);
}
int Server::linkPort() const { return impl_->cluster_ ? impl_->linkAcceptor_->local_endpoint().port() : 0; }

}  // namespace tarvello::relay
