// The relay as a node of the relays sharing one database: joining,
// heartbeats, dead nodes and their leases, placement and routes.
#include <chrono>

#include <fmt/format.h>

#include "relay/store/rows.hpp"

namespace tarvello::relay {

using namespace detail;

namespace {
// A holder names its session "NODE:RUN:ID".
bool heldByRun(const std::string& holder, const std::string& node, const std::string& run) {
    // The closing colon is part of the test, so run "1" doesn't match a holder of run "12".
    return holder.starts_with(node + ":" + run + ":");
}
}  // namespace

// The oldest heartbeat that still counts as alive. At 100000 ms with a limit of 30000, a node must
// have beaten at 70000 or later.
std::int64_t State::aliveSince() const { return nowMs() - options_.nodeDeadAfter.count(); }

// A node has one row per name, so a restart replaces the row's run and addresses. From then on a
// process still using the old run finds no row in heartbeat(), and holders of that run no longer
// count as live.
Result<void> State::joinCluster(const NodeInfo& self) {
    auto r = db_->query("INSERT INTO nodes (name, run, session_addr, link_addr, tcp_host, heartbeat_at) VALUES (?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT (name) DO UPDATE SET run = excluded.run, session_addr = excluded.session_addr, "
                        "link_addr = excluded.link_addr, tcp_host = excluded.tcp_host, heartbeat_at = excluded.heartbeat_at",
                        {options_.node, self.run, self.sessionAddr, self.linkAddr, tcpHost(), nowMs()});
    if (!r) return Fail(r.error());
    // Set only after the row is written: self_ is what switches the other calls from a single
    // relay to one of several nodes.
    self_ = self;
    return {};
}

Result<bool> State::heartbeat() {
    if (!self_) return true;
    bool ours = true;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        const std::int64_t now = nowMs();
        // The node's load for placement, counted afresh.
        auto beat = c.query("UPDATE nodes SET heartbeat_at = ?, "
                            "held = (SELECT COUNT(*) FROM leases WHERE node = ? AND state <> 'released') "
                            "WHERE name = ? AND run = ? RETURNING name",
                            {now, options_.node, options_.node, self_->run});
        if (!beat) return Fail(beat.error());
        ours = !beat->empty();
        // The sessions of a dead node are gone: their leases wait out the
        // grace period for their clients, who come back through another node.
        auto dead = c.query("UPDATE leases SET state = 'released', holder = NULL, expires_at = ? "
                            "WHERE state = 'live' AND node IN (SELECT name FROM nodes WHERE heartbeat_at < ?)",
                            {now + options_.leaseGrace.count(), now - options_.nodeDeadAfter.count()});
        if (!dead) return Fail(dead.error());
        if (auto swept = sweepExpired(c); !swept) return Fail(swept.error());
        return {};
    });
    if (!r) return Fail(r.error());
    return ours;
}

// Lists the other nodes that are alive and have a link address; the run goes along so that
// markDead() can name exactly the process that was seen.
Result<std::vector<State::Peer>> State::peers() {
    std::vector<Peer> out;
    if (!self_) return out;
    auto rows = db_->query("SELECT name, run, link_addr FROM nodes WHERE heartbeat_at >= ? AND name <> ? AND link_addr <> ''",
                           {aliveSince(), options_.node});
    if (!rows) return Fail(rows.error());
    for (const auto& row : *rows) out.push_back(Peer{text(row, 0), text(row, 1), text(row, 2)});
    return out;
}

Result<void> State::markDead(const Peer& peer) {
    return db_->transaction([&](SqlConnection& c) -> Result<void> {
        const std::int64_t now = nowMs();
        // A heartbeat of 0 lies before any cutoff, so the node drops out of peers(), place() and
        // route() at once, without waiting for its last beat to age. If the process still runs,
        // its next heartbeat makes it count as alive again, because name and run still match.
        auto gone = c.query("UPDATE nodes SET heartbeat_at = 0 WHERE name = ? AND run = ? RETURNING name", {peer.node, peer.run});
        if (!gone) return Fail(gone.error());
        if (gone->empty()) return {};  // it has started again since, as another run
        auto released = c.query("UPDATE leases SET state = 'released', holder = NULL, expires_at = ? "
                                "WHERE state = 'live' AND node = ?",
                                {now + options_.leaseGrace.count(), peer.node});
        if (!released) return Fail(released.error());
        return {};
    });
}

Result<State::Placement> State::place(SqlConnection& c, const std::string& preferred) const {
    if (!self_) return Placement{"", "", tcpHost()};
    // Load is what a node holds or has been promised; this node counts as
    // alive whatever its last beat says, since it is the one answering.
    auto rows = c.query("SELECT name, session_addr, tcp_host FROM nodes WHERE heartbeat_at >= ? OR name = ? ORDER BY held, name",
                        {aliveSince(), options_.node});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(storeError(StoreErrc::unavailable, "this relay is not registered as a node"));
    const SqlRow* pick = &rows->front();
    for (const auto& row : *rows)
        if (!preferred.empty() && text(row, 0) == preferred) pick = &row;
    return Placement{text(*pick, 0), text(*pick, 1), text(*pick, 2)};
}

Result<void> State::countPlaced(SqlConnection& c, const std::string& node) const {
    if (!self_ || node.empty()) return {};
    auto r = c.query("UPDATE nodes SET held = held + 1 WHERE name = ?", {node});
    if (!r) return Fail(r.error());
    return {};
}

// Tells a lease that is really in use from one that only says live. Who can answer depends on the
// holder's node: this relay asks its own callback, while for another node the database has to do.
Result<bool> State::heldByLiveSession(SqlConnection& c, LeaseState state, const std::string& holder) const {
    if (state != LeaseState::live) return false;
    const std::string node = holder.substr(0, holder.find(':'));
    if (!self_ || node == options_.node) return !holderAlive_ || holderAlive_(holder);
    auto rows = c.query("SELECT run FROM nodes WHERE name = ? AND heartbeat_at >= ?",
                        {node, aliveSince()});
    if (!rows) return Fail(rows.error());
    // The node must be alive and still in the run named by the holder. If the lease says "n2:r1:7"
    // but n2 now runs as r2, that session ended with the old process.
    return !rows->empty() && heldByRun(holder, node, text(rows->front(), 0));
}

Result<std::vector<State::NodeBeat>> State::nodeBeats() {
    auto rows = db_->query("SELECT name, heartbeat_at FROM nodes ORDER BY name");
    if (!rows) return Fail(rows.error());
    std::vector<NodeBeat> out;
    for (const auto& row : *rows) out.push_back({text(row, 0), number(row, 1)});
    return out;
}

Result<std::optional<State::Route>> State::route(const std::string& subdomain) {
    if (!self_) return std::optional<Route>{};
    auto rows = db_->query("SELECT l.node, n.link_addr, n.run, l.holder, l.type FROM leases l JOIN nodes n ON n.name = l.node "
                           "WHERE l.subdomain = ? AND l.state = 'live' AND n.name <> ? AND n.heartbeat_at >= ?",
                           {subdomain, options_.node, aliveSince()});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<Route>{};
    const auto& row = rows->front();
    const std::string node = text(row, 0), link = text(row, 1);
    if (link.empty() || !heldByRun(text(row, 3), node, text(row, 2))) return std::optional<Route>{};
    return std::optional<Route>{Route{node, link, tunnelTypeNamed(text(row, 4)).value_or(TunnelType::tcp)}};
}

}  // namespace tarvello::relay
