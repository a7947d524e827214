// The routing registry: which tunnels this relay serves, on which loop, with
// which session, and the few counts that go with them (their streams, the
// handshakes being checked, the holders the API asks about). It is the one
// table the event loops share, and its mutex is taken here and nowhere else;
// the data path (bytes of a public connection) never takes it. Sessions add
// and retire tunnels; public entries and the cluster's carried connections
// look them up and open their streams. Nothing here touches the store: a
// retired tunnel comes back to its caller, who releases its lease.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "multiplexer/session.hpp"
#include "relay/store/store.hpp"
#include "relay/tunnels/public_connections.hpp"

namespace tarvello::relay {

// One tunnel served here.
struct Tunnel {
    std::uint64_t id = 0;  // tells this session from earlier ones of the same name
    std::shared_ptr<multiplexer::Session> session;
    asio::any_io_executor loop;  // the session's loop, where its public connections are served
    Assignment assignment;
    std::shared_ptr<asio::ip::tcp::acceptor> tcpAcceptor;  // a tcp tunnel's public listener
    std::string holder;                                    // names this session in the lease
    std::shared_ptr<PublicConnections> publics = std::make_shared<PublicConnections>();
    int streams = 0;  // open relay-opened streams, against the session's cap
    std::map<std::string, int> streamsByAddress{};  // of them, by the visitor's address
    std::chrono::system_clock::time_point since{};  // when the session took it up
};

// Closes a tunnel's public TCP listener on the loop that serves it.
void closeAcceptor(const std::shared_ptr<asio::ip::tcp::acceptor>& a);

class TunnelRegistry {
public:
    // What a retired tunnel leaves to its caller: the lease to release, and
    // the public listener (closed by the caller, or handed to a newer session).
    struct Retired {
        std::string subdomain, holder;
        std::shared_ptr<asio::ip::tcp::acceptor> tcpAcceptor;
        std::shared_ptr<multiplexer::Session> session;  // closeFromAnyThread() is safe from any loop
    };

    // One handshake per subdomain and token at a time: `slot` names both.
    // Held until released or destroyed.
    class HandshakeSlot {
    public:
        HandshakeSlot(TunnelRegistry* registry, std::string slot) : registry_(registry), slot_(std::move(slot)) {}
        HandshakeSlot(HandshakeSlot&& o) noexcept : registry_(std::exchange(o.registry_, nullptr)), slot_(std::move(o.slot_)) {}
        HandshakeSlot& operator=(HandshakeSlot&& o) noexcept {
            if (this != &o) {
                release();
                registry_ = std::exchange(o.registry_, nullptr);
                slot_ = std::move(o.slot_);
            }
            return *this;
        }
        ~HandshakeSlot() { release(); }
        void release();

    private:
        TunnelRegistry* registry_;
        std::string slot_;
    };
    // The slot, or nothing while another handshake holds it.
    std::optional<HandshakeSlot> beginHandshake(std::string slot);

    // A new session's id (never 0).
    std::uint64_t nextId();

    // Routes `subdomain` to `tunnel` (replacing whatever was there).
    void add(const std::string& subdomain, Tunnel tunnel);
    // Takes the tunnel out of routing if session `id` still serves it.
    std::optional<Retired> retire(const std::string& subdomain, std::uint64_t id);
    // Every tunnel, taken out of routing at once (the relay stopping).
    std::map<std::string, Tunnel> takeAll();
    // Every tunnel's loop, public connections and public listener, left in
    // routing (the relay draining).
    struct Served {
        asio::any_io_executor loop;
        std::shared_ptr<PublicConnections> publics;
        std::shared_ptr<asio::ip::tcp::acceptor> tcpAcceptor;
    };
    std::vector<Served> served() const;

    // Every tunnel served here, for the operators' view.
    struct Listed {
        std::string subdomain, holder, tokenHash;
        TunnelType type = TunnelType::http;
        std::chrono::system_clock::time_point since;
        std::shared_ptr<PublicConnections> publics;
    };
    std::vector<Listed> list() const;
    // What a scrape counts, without copying the table: tunnels by type
    // (indexed by TunnelType) and their public connections spliced now.
    struct Totals {
        std::array<std::size_t, 3> byType{};
        std::uint64_t spliced = 0;
        std::size_t tunnels() const { return byType[0] + byType[1] + byType[2]; }
    };
    Totals totals() const;
    // Ends the session serving `subdomain` (its client comes back as after
    // any lost connection); false when none is served here.
    bool end(const std::string& subdomain);

    // The loop of a tunnel routed here; with `type`, only a tunnel of that
    // type counts (each public entry serves the tunnels it exists for). No
    // reference to a session leaves the lock: a session is let go only on
    // its own loop.
    std::optional<asio::any_io_executor> loopOf(const std::string& subdomain, std::optional<TunnelType> type = std::nullopt) const;

    // The session serving `subdomain` and its id, for a liveness probe.
    struct Serving {
        std::shared_ptr<multiplexer::Session> session;
        std::uint64_t id = 0;
    };
    std::optional<Serving> serving(const std::string& subdomain) const;

    // True while the session named `holder` is being served.
    bool holds(const std::string& holder) const;

    // A place among a tunnel's streams, held while `slot` lives; with the
    // session to open the stream on, and the tunnel's public connections.
    struct StreamPlace {
        std::shared_ptr<multiplexer::Session> session;
        std::shared_ptr<void> slot;
        std::shared_ptr<PublicConnections> publics;
        bool found = false;  // the tunnel is routed here
        bool full = false;   // it has all the streams it may have (from this address, with addressFull)
        bool addressFull = false;
        bool http = false;
    };
    // `address` is the visitor's; its places count against `maxPerAddress`
    // (0: no cap). A connection carried from another node has none here.
    StreamPlace takeStreamPlace(const std::string& subdomain, int maxStreams, const std::string& address = {},
                                int maxPerAddress = 0);

private:
    struct PlaceHeld;
    mutable std::mutex mu_;
    std::map<std::string, Tunnel> tunnels_;
    std::set<std::string> handshaking_;  // "SUBDOMAIN\nTOKEN DIGEST" of the handshakes being checked
    std::set<std::string> holders_;      // sessions being served, for the API's checks
    std::uint64_t nextID_ = 0;
};

}  // namespace tarvello::relay
