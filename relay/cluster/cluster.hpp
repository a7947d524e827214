// This relay as a node of a cluster. Public connections for a tunnel another
// node holds are carried there over one link per (node, loop): a session of
// our own multiplexer over mutually authenticated TLS. Each carried
// connection is one stream that starts with "SUBDOMAIN KIND\n"; the holding
// node splices it to a stream of the tunnel's session as if the connection
// had arrived there. A stream that starts with "? SUBDOMAIN\n" asks instead
// whether the tunnel's session is still served there (answered "held\n" or
// "free\n"). The node also watches its peers through those links.
// The public entries reach it as their Elsewhere, the client sessions as
// their HolderQuestions; the server's accept loop calls serveLink(); the
// heartbeat calls watchPeers().
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include "relay/edge/entries.hpp"
#include "relay/net/admission.hpp"
#include "relay/net/loops.hpp"
#include "relay/net/offload.hpp"
#include "relay/store/store.hpp"
#include "relay/tunnels/holders.hpp"
#include "relay/tunnels/registry.hpp"

namespace tarvello::relay {

class Cluster : public Elsewhere, public HolderQuestions {
public:
    struct Parts {
        LoopPool& loops;
        State& store;
        Offload& storeCalls;
        TunnelRegistry& tunnels;
        Gate& gate;
        Entries& entries;
        asio::ssl::context& accepting;  // other nodes' links: only certificates of the cluster's authority
        asio::ssl::context& dialing;
    };
    explicit Cluster(Parts parts) : parts_(parts) {}

    asio::awaitable<std::optional<State::Route>> routeOf(std::string subdomain) override;
    asio::awaitable<void> carry(asio::ip::tcp::socket socket, State::Route route, std::string subdomain, TunnelType kind,
                                std::string initial, std::shared_ptr<RequestGuard> guard) override;
    asio::awaitable<void> carry(std::shared_ptr<TlsVisitor> visitor, State::Route route, std::string subdomain,
                                std::string initial, std::shared_ptr<RequestGuard> guard) override;

    // Asks the node the store names whether it still serves `subdomain`.
    asio::awaitable<HolderAnswer> askHolder(State::Route node, std::string subdomain) override;
    // How this node answers that question for its own sessions: true while
    // one serves `subdomain` and answers. Set before serving links.
    using ServesCheck = std::function<asio::awaitable<bool>(std::string subdomain)>;
    void answerHoldersWith(ServesCheck check) { serves_ = std::move(check); }

    // Another node's link.
    asio::awaitable<void> serveLink(asio::ip::tcp::socket socket);

    // Watches the other live nodes through this node's links to them: when a
    // link drops and the node's link port refuses connections, its process
    // is gone, and it is marked dead at once instead of when its heartbeat
    // goes stale; its clients find their tunnels a new node sooner. Safe
    // from any thread; the watching happens on the first loop.
    void watchPeers(const std::vector<State::Peer>& peers);

    // Closes every link, both ways, and watches no more (the relay stopping).
    // Safe from any thread.
    void stop();
    // Lets go of the links (the server's teardown, with the loops stopped).
    void clear();

private:
    template <typename Visitor>
    asio::awaitable<void> carryOver(Visitor visitor, State::Route route, std::string subdomain, TunnelType kind,
                                    std::string initial, std::shared_ptr<RequestGuard> guard);
    using LinkKey = std::pair<std::string, std::size_t>;  // (node, loop)
    asio::awaitable<std::shared_ptr<multiplexer::Session>> linkTo(State::Route route);
    // The dial of linkTo, made once for all who wait for it.
    asio::awaitable<std::shared_ptr<multiplexer::Session>> dialLink(State::Route route, LinkKey key);
    asio::awaitable<void> watch(State::Peer peer);
    asio::awaitable<void> serveLinkStream(multiplexer::StreamPtr in);
    asio::awaitable<void> answerHolder(multiplexer::StreamPtr in, std::string subdomain);

    Parts parts_;
    ServesCheck serves_;
    // Lookups of routes run on a thread of their own, at most kRouteLookups
    // at once: a flood of made-up names costs a bounded number of database
    // reads and never delays a session's handshake (whose reads use the
    // other pool).
    static constexpr int kRouteLookups = 64;
    Offload routeCalls_{1};
    std::atomic<int> routeLookups_{0};
    std::atomic<bool> stopping_{false};

    std::mutex mu_;
    // Links to other nodes, by (node, loop); links other nodes made to this one.
    std::map<LinkKey, std::shared_ptr<multiplexer::Session>> links_;
    // A link being dialled, and the visitors of its loop waiting for it.
    struct Dialing {
        explicit Dialing(const asio::any_io_executor& loop) : done(loop, asio::steady_timer::time_point::max()) {}
        asio::steady_timer done;  // never expires; cancelled when the dial ends
        std::shared_ptr<multiplexer::Session> link;  // null when the dial failed
    };
    std::map<LinkKey, std::shared_ptr<Dialing>> dialing_;
    std::set<std::shared_ptr<multiplexer::Session>> linkSessions_;
    struct CachedRoute {
        std::optional<State::Route> route;
        std::chrono::steady_clock::time_point until;
    };
    std::map<std::string, CachedRoute> routes_;
    std::set<std::string> watched_;  // "NODE:RUN" of the peers being watched
};

}  // namespace tarvello::relay
