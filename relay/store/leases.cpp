// Leases: assigning a tunnel, a handshake's claim on its lease, taking it up
// and releasing it, and the grace period after which it is swept.
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "relay/store/rows.hpp"

namespace tarvello::relay {

using namespace detail;

// The limit of 63 is the longest label DNS allows, since a name becomes part of a host name. Upper
// case is refused, not folded, so two spellings can't mean one name.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 63) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Compares dotted versions number by number, after dropping one leading "v". As numbers, "v1.9" is
// less than "1.10", where plain text order would say the opposite. If one version is a prefix of
// the other, the shorter is less: "1.2" comes before "1.2.0".
bool versionLess(const std::string& a, const std::string& b) {
    auto parse = [](std::string v) -> std::vector<long> {
        if (!v.empty() && v[0] == 'v') v.erase(0, 1);
        std::vector<long> parts;
        std::size_t pos = 0;
        // The test is <= so that an empty text or a trailing dot still yields an empty part:
        // "1.2." gives 1 and 2, then an empty part at position 4, and the whole version counts as
        // unreadable.
        while (pos <= v.size()) {
            std::size_t dot = v.find('.', pos);
            std::string part = v.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
            if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return {};
            parts.push_back(std::stol(part));
            if (dot == std::string::npos) break;
            pos = dot + 1;
        }
        return parts;
    };
    // An unreadable version is an empty list, which sorts before any readable one; two unreadable
    // versions are equal, so neither is less.
    return parse(a) < parse(b);
}

void State::setHolderCheck(HolderCheck check) { holderAlive_ = std::move(check); }
void State::setPortCheck(PortCheck check) { portFree_ = std::move(check); }

std::string State::publicURL(const std::string& subdomain, TunnelType type, std::int64_t port,
                             const std::string& tcpHost) const {
    const int tlsPort = options_.publicTlsPort > 0 ? options_.publicTlsPort : options_.tlsPort;
    if (type == TunnelType::http && options_.tunnelsOnHttps())
        return tlsPort == 443 ? fmt::format("https://{}.{}", subdomain, options_.domain)
                              : fmt::format("https://{}.{}:{}", subdomain, options_.domain, tlsPort);
    if (type == TunnelType::http)
        return fmt::format("http://{}.{}:{}", subdomain, options_.domain,
                           options_.publicHttpPort > 0 ? options_.publicHttpPort : options_.httpPort);
    if (type == TunnelType::tls)
        return fmt::format("tls://{}.{}:{}", subdomain, options_.domain, tlsPort);
    return fmt::format("tcp://{}:{}", tcpHost, port);
}

// A lease that is not held by a running session is handed out again and
// waits for its session for another grace period. It stays with its node
// while that node is alive; a dead node's lease moves.
Result<Assignment> State::renew(SqlConnection& c, const LeaseRow& l, std::int64_t expires, const std::string& requester) const {
    auto held = heldByLiveSession(c, l.state, l.holder);
    if (!held) return Fail(held.error());
    if (*held) return Fail(storeError(StoreErrc::name_in_use, "subdomain " + l.a.subdomain + " is already in use"));
    if (l.state != LeaseState::live)
        if (auto r = checkPendingFrom(c, requester, l.a.subdomain); !r) return Fail(r.error());
    auto node = place(c, l.a.node);
    if (!node) return Fail(node.error());
    Assignment out = l.a;
    out.node = node->node;
    out.serverAddr = node->serverAddr;
    out.publicURL = publicURL(out.subdomain, out.type, out.publicPort, node->tcpHost);
    auto u = l.state != LeaseState::live
                 ? c.query("UPDATE leases SET state = 'pending', holder = NULL, expires_at = ?, node = ?, public_url = ?, "
                           "requester = ? WHERE subdomain = ?",
                           {expires, out.node, out.publicURL, requester.empty() ? SqlValue(nullptr) : SqlValue(requester),
                            l.a.subdomain})
                 : c.query("UPDATE leases SET node = ?, public_url = ? WHERE subdomain = ?", {out.node, out.publicURL, l.a.subdomain});
    if (!u) return Fail(u.error());
    if (out.node != l.a.node || l.state == LeaseState::released)
        if (auto counted = countPlaced(c, out.node); !counted) return Fail(counted.error());
    return out;
}

// The name a lease is kept under: the name asked for, or, for an expired
// lease's subdomain asked for again by its token, the name it was made from.
Result<std::string> State::leaseNameFor(SqlConnection& c, const std::string& digest, const std::string& email,
                                        const std::string& name) const {
    auto owner = nameOwner(c, name);
    if (!owner) return Fail(owner.error());
    if (!*owner || **owner == email) return name;
    // The split is at the last dash because a name may hold dashes itself: "my-app-3f9c" gives
    // "my-app". Recomputing the subdomain from that base and this token's digest proves that the
    // suffix belongs to this token and isn't just a name that looks alike.
    auto dash = name.rfind('-');
    if (dash == std::string::npos || subdomainFor(digest, name.substr(0, dash)) != name)
        return Fail(storeError(StoreErrc::name_in_use, "subdomain " + name + " is already in use"));
    const std::string base = name.substr(0, dash);
    // A matching suffix doesn't settle who owns the base: it may have been reserved by another
    // account, so it must be free or this account's.
    auto baseOwner = nameOwner(c, base);
    if (!baseOwner) return Fail(baseOwner.error());
    if (*baseOwner && **baseOwner != email) return Fail(storeError(StoreErrc::name_in_use, "subdomain " + name + " is already in use"));
    return base;
}

// The public port of a new lease: the TLS port for tls, the lowest free one
// of the range for tcp, none for http. A port no lease holds may still be
// another program's (the range can overlap the system's ephemeral ports):
// on the node that will listen, such ports are passed over.
Result<std::int64_t> State::portFor(SqlConnection& c, TunnelType type, bool here) const {
    if (type == TunnelType::tls) return std::int64_t{options_.tlsPort};
    if (type != TunnelType::tcp) return std::int64_t{0};
    auto used = c.query("SELECT port FROM leases WHERE type = 'tcp' AND port >= ? AND port <= ? ORDER BY port",
                        {std::int64_t{options_.tcpPortMin}, std::int64_t{options_.tcpPortMax}});
    if (!used) return Fail(used.error());
    std::set<std::int64_t> leased;
    for (const auto& row : *used) leased.insert(number(row, 0));
    // Bounded: an assignment holds the writers' lock while it looks.
    constexpr int kProbes = 256;
    int probes = 0;
    for (std::int64_t port = options_.tcpPortMin; port <= options_.tcpPortMax; ++port) {
        if (leased.contains(port)) continue;
        if (!here || !portFree_) return port;
        if (portFree_(port)) return port;
        if (++probes >= kProbes) break;
    }
    return Fail(storeError(StoreErrc::no_port_left, "no public TCP port left"));
}

// Limits how many leases one requester may have waiting for a session. An empty requester or a
// limit of zero or less turns the check off. Leases already past their expiry don't count, even if
// no sweep has removed them yet.
Result<void> State::checkPendingFrom(SqlConnection& c, const std::string& requester, const std::string& except) const {
    if (requester.empty() || options_.maxPendingPerAddress <= 0) return {};
    auto rows = c.query("SELECT COUNT(*) FROM leases WHERE state = 'pending' AND requester = ? AND subdomain <> ? AND expires_at >= ?",
                        {requester, except, nowMs()});
    if (!rows) return Fail(rows.error());
    // The count leaves out the lease being asked for, hence >=: with a limit of 5, five others
    // waiting already refuse a sixth.
    if (!rows->empty() && number(rows->front(), 0) >= options_.maxPendingPerAddress)
        return Fail(storeError(StoreErrc::too_many_tunnels,
                               fmt::format("too many tunnels waiting for their sessions from this address (limit {}); "
                                           "try again in a minute",
                                           options_.maxPendingPerAddress)));
    return {};
}

Result<Assignment> State::assign(const std::string& token, const std::string& name, const std::string& typeName,
                                 const std::string& requester) {
    const std::string digest = hashToken(token);
    // Assignments of other names run at the same time, on every node: what
    // one reads and writes is its name's (asked for, made from it, or the
    // name it was made from); a tcp port is drawn one assignment at a time.
    std::vector<std::string> keys = {"name:" + name, "name:" + subdomainFor(digest, name)};
    if (auto dash = name.rfind('-'); dash != std::string::npos) keys.push_back("name:" + name.substr(0, dash));
    if (typeName == nameOf(TunnelType::tcp)) keys.push_back("tcp ports");
    Assignment out;
    auto r = db_->transaction(keys, [&](SqlConnection& c) -> Result<void> {
        auto granted = assignIn(c, digest, name, typeName, requester);
        if (!granted) return Fail(granted.error());
        out = std::move(*granted);
        return {};
    });
    if (!r) return Fail(r.error());
    return out;
}

Result<Assignment> State::assignIn(SqlConnection& c, const std::string& digest, const std::string& name,
                                   const std::string& typeName, const std::string& requester) {
    auto email = accountOfDigest(c, digest);
    if (!email) return Fail(email.error());
    if (!*email) return Fail(storeError(StoreErrc::invalid_token, "invalid token"));
    const auto typed = tunnelTypeNamed(typeName);
    if (!typed) return Fail(storeError(StoreErrc::invalid_request, "unknown tunnel type \"" + typeName + "\""));
    const TunnelType type = *typed;
    if (!validName(name)) return Fail(storeError(StoreErrc::invalid_request, "invalid name \"" + name + "\": use 1-63 of a-z, 0-9 and -"));
    // Expired leases are swept with every heartbeat; an assignment sweeps
    // only the tcp ones, whose ports it draws from (and a port's row holds
    // it until deleted). Elsewhere an expired lease is no different from a
    // released one.
    if (type == TunnelType::tcp)
        if (auto swept = sweepExpired(c, true); !swept) return Fail(swept.error());
    const std::int64_t expires =
        nowMs() + std::min<std::chrono::milliseconds>(options_.leaseGrace, kPendingLifetime).count();

    // A reconnecting client asks again with the subdomain it was given.
    auto byName = findLease(c, name);
    if (!byName) return Fail(byName.error());
    if (*byName && sameDigest((*byName)->a.tokenHash, digest) && (*byName)->a.type == type) return renew(c, **byName, expires, requester);

    auto leaseName = leaseNameFor(c, digest, **email, name);
    if (!leaseName) return Fail(leaseName.error());
    // With exact names the name is the public name: every token of its
    // account shares it, and no other account's lease may be taken over
    // under it (a name made with a suffix belongs to its own token).
    const std::string subdomain = *leaseName == name && !options_.exactNames ? subdomainFor(digest, name) : name;
    auto existing = findLease(c, subdomain);
    if (!existing) return Fail(existing.error());
    if (*existing && options_.exactNames && !sameDigest((*existing)->a.tokenHash, digest)) {
        auto holderAccount = accountOfDigest(c, (*existing)->a.tokenHash);
        if (!holderAccount) return Fail(holderAccount.error());
        if (!*holderAccount || **holderAccount != **email)
            return Fail(storeError(StoreErrc::name_in_use, "subdomain " + subdomain + " is already in use"));
        // Another token of the same account: the name moves to this one
        // unless a session serves it now.
        auto held = heldByLiveSession(c, (*existing)->state, (*existing)->holder);
        if (!held) return Fail(held.error());
        if (*held) return Fail(storeError(StoreErrc::name_in_use, "subdomain " + subdomain + " is already in use"));
        if (auto d = c.query("DELETE FROM leases WHERE subdomain = ?", {subdomain}); !d) return Fail(d.error());
        existing->reset();
    }
    if (*existing) {
        if ((*existing)->a.type == type) return renew(c, **existing, expires, requester);
        auto held = heldByLiveSession(c, (*existing)->state, (*existing)->holder);
        if (!held) return Fail(held.error());
        if (*held) return Fail(storeError(StoreErrc::name_in_use, "subdomain " + subdomain + " is already in use"));
        if (auto d = c.query("DELETE FROM leases WHERE subdomain = ?", {subdomain}); !d) return Fail(d.error());
    }

    auto held = countHeld(c, digest, subdomain, false, options_.maxTunnelsPerToken);
    if (!held) return Fail(held.error());
    if (*held >= options_.maxTunnelsPerToken)
        return Fail(storeError(StoreErrc::too_many_tunnels, fmt::format("too many tunnels for this token (limit {})", options_.maxTunnelsPerToken)));
    if (*leaseName == name && !options_.exactNames && name.size() > kMaxNewNameLength)
        return Fail(storeError(StoreErrc::invalid_request,
                               fmt::format("name \"{}\" is too long: a new name has at most {} characters (its public name adds five)",
                                           name, kMaxNewNameLength)));
    if (auto r = checkPendingFrom(c, requester, subdomain); !r) return Fail(r.error());
    auto node = place(c, "");
    if (!node) return Fail(node.error());
    auto port = portFor(c, type, !self_ || node->node == options_.node);
    if (!port) return Fail(port.error());
    Assignment out{digest, subdomain, type, *port, publicURL(subdomain, type, *port, node->tcpHost), node->node, node->serverAddr};
    if (auto ins = insertPending(c, out, *leaseName, **email, expires, requester); !ins) return Fail(ins.error());
    if (auto counted = countPlaced(c, out.node); !counted) return Fail(counted.error());
    return out;
}

Result<State::Claim> State::check(const std::string& token, const std::string& subdomain, const std::string& typeName,
                                  std::int64_t publicPort) {
    const std::string digest = hashToken(token);
    const auto type = tunnelTypeNamed(typeName);
    Claim claim;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto lease = findLease(c, subdomain);
        if (!lease) return Fail(lease.error());
        if (*lease && (*lease)->state != LeaseState::live && (*lease)->expiresAt < nowMs()) {
            if (auto d = c.query("DELETE FROM leases WHERE subdomain = ?", {subdomain}); !d) return Fail(d.error());
            lease->reset();
        }
        if (*lease) {
            if (!sameDigest((*lease)->a.tokenHash, digest)) return Fail(storeError(StoreErrc::token_mismatch, "token does not match this tunnel"));
            if ((*lease)->a.type != type)
                return Fail(storeError(StoreErrc::wrong_type,
                                       "tunnel " + subdomain + " was assigned for " + std::string(nameOf((*lease)->a.type))));
            claim.assignment = (*lease)->a;
            // A tcp tunnel is served at its own node's address.
            if (self_ && claim.assignment.type == TunnelType::tcp && claim.assignment.node != options_.node) {
                claim.assignment.publicURL = publicURL(subdomain, TunnelType::tcp, claim.assignment.publicPort, tcpHost());
                if (auto u = c.query("UPDATE leases SET public_url = ? WHERE subdomain = ?", {claim.assignment.publicURL, subdomain});
                    !u)
                    return Fail(u.error());
            }
            if ((*lease)->state == LeaseState::live) {
                claim.holder = (*lease)->holder;
                if (!claim.holder.starts_with(options_.node + ":")) {
                    auto held = heldByLiveSession(c, (*lease)->state, claim.holder);
                    if (!held) return Fail(held.error());
                    claim.heldElsewhere = *held;
                    if (*held) {
                        const std::string node = claim.holder.substr(0, claim.holder.find(':'));
                        auto link = c.query("SELECT link_addr FROM nodes WHERE name = ?", {node});
                        if (!link) return Fail(link.error());
                        claim.holderNode = Route{node, link->empty() ? std::string() : text(link->front(), 0)};
                    }
                }
            }
            return {};
        }
        // The lease is gone (the relay was away longer than the grace
        // period): a client coming back with its own subdomain gets it again
        // while the name is still its account's, with its old port if free.
        auto email = accountOfDigest(c, digest);
        if (!email) return Fail(email.error());
        auto dash = subdomain.rfind('-');
        const std::string name = dash == std::string::npos ? std::string() : subdomain.substr(0, dash);
        if (!*email || name.empty() || !validName(name) || subdomainFor(digest, name) != subdomain || !type)
            return Fail(storeError(StoreErrc::unknown_subdomain, "unknown subdomain " + subdomain));
        auto owner = nameOwner(c, name);
        if (!owner) return Fail(owner.error());
        if (*owner && **owner != **email) return Fail(storeError(StoreErrc::unknown_subdomain, "unknown subdomain " + subdomain));
        std::int64_t port = type == TunnelType::tls ? options_.tlsPort : 0;
        if (type == TunnelType::tcp) {
            if (publicPort < options_.tcpPortMin || publicPort > options_.tcpPortMax)
                return Fail(storeError(StoreErrc::unknown_subdomain, "unknown subdomain " + subdomain));
            auto used = c.query("SELECT subdomain FROM leases WHERE type = 'tcp' AND port = ?", {publicPort});
            if (!used) return Fail(used.error());
            if (!used->empty()) return Fail(storeError(StoreErrc::port_unavailable, "public port unavailable"));
            port = publicPort;
        }
        claim.assignment = Assignment{digest, subdomain, *type, port, publicURL(subdomain, *type, port, tcpHost()),
                                      self_ ? options_.node : std::string(), self_ ? self_->sessionAddr : std::string()};
        return insertPending(c, claim.assignment, name, **email, nowMs() + options_.leaseGrace.count());
    });
    if (!r) return Fail(r.error());
    return claim;
}

Result<void> State::takeUp(const std::string& subdomain, const std::string& holder) {
    return db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto lease = findLease(c, subdomain);
        if (!lease) return Fail(lease.error());
        if (!*lease) return Fail(storeError(StoreErrc::unknown_subdomain, "unknown subdomain " + subdomain));
        auto live = countHeld(c, (*lease)->a.tokenHash, subdomain, true, options_.maxTunnelsPerToken);
        if (!live) return Fail(live.error());
        if (*live >= options_.maxTunnelsPerToken)
            return Fail(storeError(StoreErrc::too_many_tunnels,
                                    fmt::format("too many tunnels for this token (limit {})", options_.maxTunnelsPerToken)));
        auto u = c.query("UPDATE leases SET state = 'live', holder = ?, expires_at = NULL, node = ? WHERE subdomain = ?",
                         {holder, options_.node, subdomain});
        if (!u) return Fail(u.error());
        return {};
    });
}

// The holder in the condition makes a late call harmless: if another session has taken the lease
// up since, no row matches and that session keeps it.
void State::release(const std::string& subdomain, const std::string& holder) {
    (void)db_->query("UPDATE leases SET state = 'released', holder = NULL, expires_at = ? WHERE subdomain = ? AND holder = ?",
                     {nowMs() + options_.leaseGrace.count(), subdomain, holder});
}

// Releases the live leases of every holder that begins with the prefix. With "n1:" it takes all
// runs of n1 but not those of n10, because the colon is part of the comparison. Comparing with
// substr() avoids LIKE, where "_" or "%" in a node name would act as a wildcard.
Result<void> State::releaseAll(const std::string& prefix) {
    auto r = db_->query("UPDATE leases SET state = 'released', holder = NULL, expires_at = ? "
                        "WHERE state = 'live' AND substr(holder, 1, ?) = ?",
                        {nowMs() + options_.leaseGrace.count(), static_cast<std::int64_t>(prefix.size()), prefix});
    if (!r) return Fail(r.error());
    return {};
}

// Runs the shared sweep in its own transaction, for callers that aren't already in one, and
// returns the number of leases removed.
Result<int> State::sweep() {
    int n = 0;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto swept = sweepExpired(c);
        if (!swept) return Fail(swept.error());
        n = *swept;
        return {};
    });
    if (!r) return Fail(r.error());
    return n;
}

}  // namespace tarvello::relay
