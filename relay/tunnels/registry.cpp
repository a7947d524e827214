/*
 * Maps each subdomain to the tunnel serving it and keeps the related counts under one mutex, which
 * is not recursive, so no method may call another locking one while holding it. A session takes an
 * id, is added under its name and is later retired by name and id together, so that a late retire
 * from an older session leaves its successor routed. Visitors' streams take a place, and the count
 * falls when the last copy of its slot goes.
 */
#include "relay/tunnels/registry.hpp"

#include <algorithm>
#include <asio/post.hpp>

namespace tarvello::relay {

void closeAcceptor(const std::shared_ptr<asio::ip::tcp::acceptor>& a) {
    if (!a) return;
    // Posted, because the acceptor must not be used from two threads at once. The captured copy
    // keeps it alive until the handler runs.
    asio::post(a->get_executor(), [a] {
        std::error_code ignored;
        a->close(ignored);
    });
}

void TunnelRegistry::HandshakeSlot::release() {
    // Null after a move or an earlier release, so a second release or the end of a moved-from slot
    // erases nothing.
    if (!registry_) return;
    std::lock_guard lock(registry_->mu_);
    registry_->handshaking_.erase(slot_);
    registry_ = nullptr;
}

std::optional<TunnelRegistry::HandshakeSlot> TunnelRegistry::beginHandshake(std::string slot) {
    std::lock_guard lock(mu_);
    // The insert both tests and claims the slot under one lock, so of two equal handshakes only
    // one gets past it.
    if (!handshaking_.insert(slot).second) return std::nullopt;
    return HandshakeSlot(this, std::move(slot));
}

std::uint64_t TunnelRegistry::nextId() {
    std::lock_guard lock(mu_);
    return ++nextID_;
}

void TunnelRegistry::add(const std::string& subdomain, Tunnel tunnel) {
    std::lock_guard lock(mu_);
    holders_.insert(tunnel.holder);
    tunnels_[subdomain] = std::move(tunnel);
}

std::optional<TunnelRegistry::Retired> TunnelRegistry::retire(const std::string& subdomain, std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = tunnels_.find(subdomain);
    if (it == tunnels_.end() || it->second.id != id) return std::nullopt;
    // Acceptor and session are moved out before the erase below destroys the entry they sit in.
    Retired retired{subdomain, it->second.holder, std::move(it->second.tcpAcceptor), std::move(it->second.session)};
    holders_.erase(retired.holder);
    tunnels_.erase(it);
    return retired;
}

std::map<std::string, Tunnel> TunnelRegistry::takeAll() {
    std::lock_guard lock(mu_);
    // The table is left empty, so places still held find no entry when they end and change no
    // count.
    return std::exchange(tunnels_, {});
}

std::vector<TunnelRegistry::Served> TunnelRegistry::served() const {
    std::lock_guard lock(mu_);
    std::vector<Served> out;
    for (const auto& [sub, t] : tunnels_) out.push_back(Served{t.loop, t.publics, t.tcpAcceptor});
    return out;
}

std::vector<TunnelRegistry::Listed> TunnelRegistry::list() const {
    std::lock_guard lock(mu_);
    std::vector<Listed> out;
    for (const auto& [sub, t] : tunnels_)
        out.push_back(Listed{sub, t.holder, t.assignment.tokenHash, t.assignment.type, t.since, t.publics});
    return out;
}

TunnelRegistry::Totals TunnelRegistry::totals() const {
    std::lock_guard lock(mu_);
    Totals out;
    for (const auto& [sub, t] : tunnels_) {
        ++out.byType[static_cast<std::size_t>(t.assignment.type)];
        // A negative value would turn into a huge one in the unsigned sum, hence the floor of 0.
        out.spliced += static_cast<std::uint64_t>(std::max(0, t.publics->open.load(std::memory_order_relaxed)));
    }
    return out;
}

bool TunnelRegistry::end(const std::string& subdomain) {
    std::shared_ptr<multiplexer::Session> session;
    {
        std::lock_guard lock(mu_);
        auto it = tunnels_.find(subdomain);
        if (it == tunnels_.end()) return false;
        session = it->second.session;
    }
    // Called with the lock released, so that nothing the close sets off can meet a mutex this
    // thread still holds. The entry stays in the table until it is retired or taken.
    session->closeFromAnyThread();
    return true;
}

std::optional<asio::any_io_executor> TunnelRegistry::loopOf(const std::string& subdomain, std::optional<TunnelType> type) const {
    std::lock_guard lock(mu_);
    auto it = tunnels_.find(subdomain);
    if (it == tunnels_.end() || (type && it->second.assignment.type != *type)) return std::nullopt;
    return it->second.loop;
}

std::optional<TunnelRegistry::Serving> TunnelRegistry::serving(const std::string& subdomain) const {
    std::lock_guard lock(mu_);
    auto it = tunnels_.find(subdomain);
    if (it == tunnels_.end()) return std::nullopt;
    return Serving{it->second.session, it->second.id};
}

bool TunnelRegistry::holds(const std::string& holder) const {
    std::lock_guard lock(mu_);
    return holders_.contains(holder);
}

// A stream's place, given back when the last reference goes. A newer
// session of the same name keeps its own count.
struct TunnelRegistry::PlaceHeld {
    // The registry is held by a plain pointer, so it must outlive each place handed out.
    PlaceHeld(TunnelRegistry* r, std::string s, std::uint64_t i, std::string a)
        : registry(r), subdomain(std::move(s)), id(i), address(std::move(a)) {}
    ~PlaceHeld() {
        std::lock_guard lock(registry->mu_);
        auto& tunnels = registry->tunnels_;
        auto it = tunnels.find(subdomain);
        // A place taken under id 7 must not lower the count of id 8, which has since taken over
        // the name and started from 0.
        if (it == tunnels.end() || it->second.id != id) return;
        --it->second.streams;
        if (address.empty()) return;
        auto& byAddress = it->second.streamsByAddress;
        // Dropping an address at zero keeps the map to addresses that have streams open.
        if (auto a = byAddress.find(address); a != byAddress.end() && --a->second <= 0) byAddress.erase(a);
    }
    TunnelRegistry* registry;
    std::string subdomain;
    std::uint64_t id;
    std::string address;  // empty: not counted by address
};

TunnelRegistry::StreamPlace TunnelRegistry::takeStreamPlace(const std::string& subdomain, int maxStreams,
                                                            const std::string& address, int maxPerAddress) {
    StreamPlace place;
    std::uint64_t id = 0;
    // Empty when there is no cap or no address. The slot keeps this same string, so what is
    // counted here is exactly what is given back.
    const std::string counted = maxPerAddress > 0 ? address : std::string();
    {
        std::lock_guard lock(mu_);
        auto it = tunnels_.find(subdomain);
        if (it == tunnels_.end()) return place;
        Tunnel& t = it->second;
        place.found = true;
        place.http = t.assignment.type == TunnelType::http;
        // Both caps are tested before either count moves, so a refusal has nothing to undo.
        if (t.streams >= maxStreams) {
            place.full = true;
            return place;
        }
        if (!counted.empty()) {
            // A new address starts at 0, below any positive cap, so a refusal never leaves an
            // empty entry behind. With a cap of 2, the third stream finds 2 and is refused.
            int& mine = t.streamsByAddress[counted];
            if (mine >= maxPerAddress) {
                place.full = place.addressFull = true;
                return place;
            }
            ++mine;
        }
        place.session = t.session;
        place.publics = t.publics;
        ++t.streams;
        id = t.id;
    }
    // Made outside the lock: giving the place back takes it.
    place.slot = std::make_shared<PlaceHeld>(this, subdomain, id, counted);
    return place;
}

}  // namespace tarvello::relay
