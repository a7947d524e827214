/*
 * Keeps accounts, tokens, tunnel leases, cluster nodes and device logins in one SQL database,
 * which Load() must open and migrate before the other calls use it. A lease goes from pending
 * (assign, or check when it restores one) to live (takeUp) to released (release, releaseAll,
 * heartbeat or markDead), and is deleted if it expires while not live. Steps that depend on each
 * other share a transaction, and results are handed out after it has succeeded. joinCluster() sets
 * self_, which switches placement, routing and liveness checks from single-node answers to the
 * nodes table.
 */
#include <chrono>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "internal/text.hpp"
#include "internal/files.hpp"
#include "internal/json.hpp"
#include "relay/db.hpp"
#include "relay/relay.hpp"
#include "relay/store/errors.hpp"

namespace tarvello::relay {
namespace {


// The result is 64 lower-case hex digits for the 32 digest bytes. Digests are stored and compared
// in this text form, so the case must stay the same or existing rows no longer match.
std::string sha256(const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
    return internal::hexLower(d, n);
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both strings. It
// takes the same time wherever the first difference is, unlike ==.
bool sameDigest(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr auto kDeviceLifetime = std::chrono::minutes(10);

// Milliseconds since the epoch: nodes sharing one database share this clock.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Schema versions, in order; each runs once, in its own transaction.
const std::vector<std::string> kMigrations = {
    R"sql(
CREATE TABLE accounts (email TEXT PRIMARY KEY, created_at BIGINT NOT NULL);
CREATE TABLE tokens (digest TEXT PRIMARY KEY, email TEXT NOT NULL REFERENCES accounts(email), created_at BIGINT NOT NULL);
CREATE INDEX tokens_email ON tokens(email);
CREATE TABLE names (name TEXT PRIMARY KEY, email TEXT NOT NULL);
CREATE TABLE leases (
  subdomain TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  token_digest TEXT NOT NULL,
  type TEXT NOT NULL,
  port BIGINT NOT NULL,
  public_url TEXT NOT NULL,
  state TEXT NOT NULL,
  holder TEXT,
  expires_at BIGINT
);
CREATE INDEX leases_token ON leases(token_digest);
CREATE INDEX leases_expiry ON leases(expires_at);
CREATE UNIQUE INDEX leases_tcp_port ON leases(port) WHERE type = 'tcp';
CREATE TABLE devices (code TEXT PRIMARY KEY, email TEXT, expires_at BIGINT NOT NULL);
)sql",
    R"sql(
CREATE TABLE invites (email TEXT PRIMARY KEY, added_at BIGINT NOT NULL);
CREATE TABLE email_links (digest TEXT PRIMARY KEY, code TEXT NOT NULL, email TEXT NOT NULL, expires_at BIGINT NOT NULL);
)sql",
    R"sql(
CREATE TABLE nodes (
  name TEXT PRIMARY KEY,
  run TEXT NOT NULL,
  session_addr TEXT NOT NULL,
  link_addr TEXT NOT NULL,
  tcp_host TEXT NOT NULL,
  heartbeat_at BIGINT NOT NULL
);
ALTER TABLE leases ADD COLUMN node TEXT;
CREATE INDEX leases_node ON leases(node, state);
)sql",
};

// A NULL column and a column past the end of the row both read as an empty string. Code that has
// to tell NULL from empty must look at row[i] itself, as pollDevice() does.
std::string text(const SqlRow& row, std::size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }
std::int64_t number(const SqlRow& row, std::size_t i) {
    const std::string t = text(row, i);
    // NULL becomes 0 here, so a live lease, whose expires_at is NULL, reads as expiring at 0. Look
    // at the state before comparing the expiry. Text that does not start with a number makes stoll
    // throw, so this is for integer columns.
    return t.empty() ? 0 : std::stoll(t);
}

// leaseOf() reads these columns by position: a new one goes at the end, and a reordering has to be
// made in both places.
constexpr const char* kLeaseColumns = "subdomain, token_digest, type, port, public_url, state, holder, expires_at, name, node";

struct LeaseRow {
    Assignment a;
    std::string state, holder, name;
    std::int64_t expiresAt = 0;
};

LeaseRow leaseOf(const SqlRow& row) {
    LeaseRow l;
    // The digest is column 1 and the subdomain column 0, so the first two indexes are swapped on
    // purpose. The last member, the server address, is not stored with a lease; it stays empty
    // until assign() fills it from the chosen node.
    l.a = Assignment{text(row, 1), text(row, 0), text(row, 2), number(row, 3), text(row, 4), text(row, 9), {}};
    l.state = text(row, 5);
    l.holder = text(row, 6);
    l.expiresAt = number(row, 7);
    l.name = text(row, 8);
    return l;
}

// There are three outcomes: an error when the query failed, an empty optional when no such lease
// exists, and the lease. Callers test the Result first and the optional second.
Result<std::optional<LeaseRow>> findLease(SqlConnection& c, const std::string& subdomain) {
    auto rows = c.query(fmt::format("SELECT {} FROM leases WHERE subdomain = ?", kLeaseColumns), {subdomain});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<LeaseRow>{};
    return std::optional<LeaseRow>{leaseOf(rows->front())};
}

Result<std::optional<std::string>> accountOfDigest(SqlConnection& c, const std::string& digest) {
    auto rows = c.query("SELECT email FROM tokens WHERE digest = ?", {digest});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{text(rows->front(), 0)};
}

Result<std::optional<std::string>> nameOwner(SqlConnection& c, const std::string& name) {
    auto rows = c.query("SELECT email FROM names WHERE name = ?", {name});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{text(rows->front(), 0)};
}

// The subdomain a token gets for a name: the name and four hex digits of a
// digest, so every token of an account has its own address for a name.
std::string subdomainFor(const std::string& digest, const std::string& name) {
    // The suffix depends on nothing but the digest and the name, so it can be worked out again
    // after the lease row is gone. That is how check() recognises a returning client: for "web" it
    // rebuilds "web-" and four digits and compares. Changing the formula would cut off clients
    // that still hold an older subdomain.
    return name + "-" + sha256(digest + ":" + name).substr(0, 4);
}

// Leases a token holds or has just been handed: these count against its limit.
Result<int> countHeld(SqlConnection& c, const std::string& digest, const std::string& except, bool liveOnly) {
    // The lease being handed out or taken up is left out through `except`, so a token at its limit
    // can still take up one it already has. assign() counts pending leases too, while takeUp()
    // counts live ones alone.
    auto rows = c.query(liveOnly ? "SELECT COUNT(*) FROM leases WHERE token_digest = ? AND subdomain <> ? AND state = 'live'"
                                 : "SELECT COUNT(*) FROM leases WHERE token_digest = ? AND subdomain <> ? AND state IN "
                                   "('live', 'pending')",
                        {digest, except});
    if (!rows) return Fail(rows.error());
    return static_cast<int>(number(rows->front(), 0));
}

// A new pending lease, and its name reserved for the account if still free.
Result<void> insertPending(SqlConnection& c, const Assignment& a, const std::string& name, const std::string& email,
                           std::int64_t expires) {
    // The caller must have made sure that the subdomain has no row and that a tcp port is free:
    // the primary key and the partial unique index on port fail the insert otherwise. A single
    // relay has no node name to give, and its lease gets NULL there.
    auto ins = c.query("INSERT INTO leases (subdomain, name, token_digest, type, port, public_url, state, holder, expires_at, node) "
                       "VALUES (?, ?, ?, ?, ?, ?, 'pending', NULL, ?, ?)",
                       {a.subdomain, name, a.tokenHash, a.type, a.publicPort, a.publicURL, expires,
                        a.node.empty() ? SqlValue(nullptr) : SqlValue(a.node)});
    if (!ins) return Fail(ins.error());
    // A name that is already reserved keeps its owner and the insert does nothing. Callers have
    // compared the owner with this account before, so a conflict here normally means the account
    // has the name already.
    auto reserve = c.query("INSERT INTO names (name, email) VALUES (?, ?) ON CONFLICT DO NOTHING", {name, email});
    if (!reserve) return Fail(reserve.error());
    return {};
}

Result<int> sweepExpired(SqlConnection& c) {
    // Live leases are left out by state, since they have no expiry at all. RETURNING yields one
    // row for each deleted lease, which gives the count without a second query.
    auto rows = c.query("DELETE FROM leases WHERE state <> 'live' AND expires_at < ? RETURNING subdomain", {nowMs()});
    if (!rows) return Fail(rows.error());
    return static_cast<int>(rows->size());
}

}  // namespace

// The characters are limited to lower case, digits and the dash because a name becomes part of a
// host name in publicURL(). "my-app2" passes; "My_app" fails at its first letter.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 63) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Versions compare number by number, not as text: "v1.9" becomes {1, 9} and "1.10" becomes {1,
// 10}, so the first is less. A version that is a prefix of the other is less too, as "1.2" is than
// "1.2.0".
bool versionLess(const std::string& a, const std::string& b) {
    auto parse = [](std::string v) -> std::vector<long> {
        if (!v.empty() && v[0] == 'v') v.erase(0, 1);
        std::vector<long> parts;
        std::size_t pos = 0;
        // The condition includes pos == size so that a trailing dot is noticed: "1." leaves an
        // empty last part and is unreadable as a whole. An unreadable version becomes an empty
        // list, which is less than every readable one and equal to another unreadable one.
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
    return parse(a) < parse(b);
}

// Constructing a State does not touch the database; the opener is kept and called by Load(). The
// second constructor lets a caller supply another way to open it.
State::State(Options options) : State(std::move(options), [](const std::string& where) { return Database::open(where); }) {}
State::State(Options options, DatabaseOpener opener) : options_(std::move(options)), opener_(std::move(opener)) {}
State::~State() = default;

// The digest has no salt of its own per token, which lets it serve as the lookup key in tokens.
// The fixed prefix is part of each stored digest: changing it would make all issued tokens
// unknown.
std::string State::hashToken(const std::string& token) { return sha256("tarvello-relay-token:" + token); }

// The token is 64 hex digits for 32 random bytes. The callers store its hashToken() digest and
// hand the plain text back, so it cannot be read from the database again.
std::string State::newToken() const {
    unsigned char b[32];
    RAND_bytes(b, sizeof b);
    return internal::hexLower(b, sizeof b);
}

// Without a check installed, heldByLiveSession() takes a live lease of this node as held, which
// refuses a second session rather than letting it take over a running one.
void State::setHolderCheck(HolderCheck check) { holderAlive_ = std::move(check); }

// The port argument matters for tcp alone; http and tls tunnels share one port each and are told
// apart by host name. A configured public port above 0 wins over the port the relay listens on:
// with httpPort 8080 and publicHttpPort 80 the URL ends in ":80", and with publicHttpPort 0 in
// ":8080".
std::string State::publicURL(const std::string& subdomain, const std::string& type, std::int64_t port,
                             const std::string& tcpHost) const {
    if (type == "http")
        return fmt::format("http://{}.{}:{}", subdomain, options_.domain,
                           options_.publicHttpPort > 0 ? options_.publicHttpPort : options_.httpPort);
    if (type == "tls")
        return fmt::format("tls://{}.{}:{}", subdomain, options_.domain,
                           options_.publicTlsPort > 0 ? options_.publicTlsPort : options_.tlsPort);
    return fmt::format("tcp://{}:{}", tcpHost, port);
}

// ---- nodes ------------------------------------------------------------------

namespace {
// A holder names its session "NODE:RUN:ID".
bool heldByRun(const std::string& holder, const std::string& node, const std::string& run) {
    // The colon after the run is part of the comparison: without it, run "4" would also match the
    // holder "a:42:7".
    return holder.starts_with(node + ":" + run + ":");
}
}  // namespace

// The oldest heartbeat that still counts as alive. With nodeDeadAfter at 15000 ms and the clock at
// 100000, a node last heard at 85000 is alive and one at 84999 is not.
std::int64_t State::aliveSince() const { return nowMs() - options_.nodeDeadAfter.count(); }

// A node that starts again under the same name overwrites its row with its new run. An older
// process still using that name then finds no row for its own run, and its heartbeat() returns
// false.
Result<void> State::joinCluster(const NodeInfo& self) {
    auto r = db_->query("INSERT INTO nodes (name, run, session_addr, link_addr, tcp_host, heartbeat_at) VALUES (?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT (name) DO UPDATE SET run = excluded.run, session_addr = excluded.session_addr, "
                        "link_addr = excluded.link_addr, tcp_host = excluded.tcp_host, heartbeat_at = excluded.heartbeat_at",
                        {options_.node, self.run, self.sessionAddr, self.linkAddr, tcpHost(), nowMs()});
    if (!r) return Fail(r.error());
    // self_ is set after the row is written, so a failed join leaves this State answering as a
    // single relay.
    self_ = self;
    return {};
}

// The result tells whether the node's row still belongs to this run; false means another process
// has joined under the same name. A relay outside a cluster has no row to lose and gets true.
Result<bool> State::heartbeat() {
    if (!self_) return true;
    bool ours = true;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        const std::int64_t now = nowMs();
        // The beat comes before the search for dead nodes in the same transaction, so a node that
        // was itself late does not release its own leases here.
        auto beat = c.query("UPDATE nodes SET heartbeat_at = ? WHERE name = ? AND run = ? RETURNING name",
                            {now, options_.node, self_->run});
        if (!beat) return Fail(beat.error());
        ours = !beat->empty();
        // The sessions of a dead node are gone: their leases wait out the
        // grace period for their clients, who come back through another node.
        auto dead = c.query("UPDATE leases SET state = 'released', holder = NULL, expires_at = ? "
                            "WHERE state = 'live' AND node IN (SELECT name FROM nodes WHERE heartbeat_at < ?)",
                            {now + options_.leaseGrace.count(), now - options_.nodeDeadAfter.count()});
        if (!dead) return Fail(dead.error());
        // Leases released just above carry an expiry one grace period ahead, so this sweep is for
        // those whose time ran out earlier.
        if (auto swept = sweepExpired(c); !swept) return Fail(swept.error());
        return {};
    });
    if (!r) return Fail(r.error());
    return ours;
}

// Nodes without a link address are left out, since there is nothing to connect to. A relay outside
// a cluster has no peers and gets an empty list, not an error.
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
        // A heartbeat of 0 is older than any limit, so the other nodes stop placing tunnels on
        // this one and routing to it at once instead of after nodeDeadAfter. The run is matched so
        // that news about an old process does not hit its successor.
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

// Picks the node for a lease: the preferred one if it is alive, whatever its load, else the least
// loaded, with ties going to the first name. With loads a=3, b=1 and c=1, no preference gives b,
// and preferring a gives a.
Result<State::Placement> State::place(SqlConnection& c, const std::string& preferred) const {
    if (!self_) return Placement{"", "", tcpHost()};
    // Load is what a node holds or has been promised; this node counts as
    // alive whatever its last beat says, since it is the one answering.
    auto rows = c.query("SELECT n.name, n.session_addr, n.tcp_host, "
                        "(SELECT COUNT(*) FROM leases l WHERE l.node = n.name AND l.state <> 'released') AS load "
                        "FROM nodes n WHERE n.heartbeat_at >= ? OR n.name = ? ORDER BY load, n.name",
                        {aliveSince(), options_.node});
    if (!rows) return Fail(rows.error());
    // This node is let in by name even with an old heartbeat, so an empty result means that its
    // own row is missing and no other node is alive either.
    if (rows->empty()) return Fail(storeError(StoreErrc::unavailable, "this relay is not registered as a node"));
    const SqlRow* pick = &rows->front();
    for (const auto& row : *rows)
        if (!preferred.empty() && text(row, 0) == preferred) pick = &row;
    return Placement{text(*pick, 0), text(*pick, 1), text(*pick, 2)};
}

// Tells whether the session named by a lease is really running, since a crash leaves the lease
// live with nobody behind it. A holder of this node is checked in memory through holderAlive_. For
// another node its row must have a recent heartbeat and the same run as the holder.
Result<bool> State::heldByLiveSession(SqlConnection& c, const std::string& state, const std::string& holder) const {
    if (state != "live") return false;
    const std::string node = holder.substr(0, holder.find(':'));
    if (!self_ || node == options_.node) return !holderAlive_ || holderAlive_(holder);
    auto rows = c.query("SELECT run FROM nodes WHERE name = ? AND heartbeat_at >= ?",
                        {node, aliveSince()});
    if (!rows) return Fail(rows.error());
    // A restarted node has a fresh heartbeat but none of its old sessions. With holder "b:41:7"
    // and run "42" now in the row, the lease counts as not held.
    return !rows->empty() && heldByRun(holder, node, text(rows->front(), 0));
}

// Answers for tunnels served by other nodes and leaves this node's own out. An empty optional
// means that no other live node can be asked for this subdomain; an error means that the database
// could not tell.
Result<std::optional<State::Route>> State::route(const std::string& subdomain) {
    if (!self_) return std::optional<Route>{};
    auto rows = db_->query("SELECT l.node, n.link_addr, n.run, l.holder FROM leases l JOIN nodes n ON n.name = l.node "
                           "WHERE l.subdomain = ? AND l.state = 'live' AND n.name <> ? AND n.heartbeat_at >= ?",
                           {subdomain, options_.node, aliveSince()});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<Route>{};
    const auto& row = rows->front();
    const std::string node = text(row, 0), link = text(row, 1);
    // The join goes by node name, so the run is compared separately: a lease left live by an
    // earlier run of that node has no session there to forward to.
    if (link.empty() || !heldByRun(text(row, 3), node, text(row, 2))) return std::optional<Route>{};
    return std::optional<Route>{Route{node, link}};
}

Result<void> State::Load() {
    std::string where = options_.database;
    // With no database configured, a file in the state directory is used, and the directory is
    // made with access for its owner alone.
    if (where.empty()) {
        if (auto r = internal::mkdirAll(options_.stateDir, 0700); !r) return r;
        where = options_.stateDir + "/relay.db";
    }
    auto db = opener_(where);
    if (!db) return Fail(db.error());
    db_ = std::move(*db);
    // This table comes before the migrations because they keep their version number in it.
    if (auto r = db_->query("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"); !r)
        return Fail(r.error());

    for (std::size_t version = 1; version <= kMigrations.size(); ++version) {
        auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
            // The version is read again inside each transaction, not once before the loop, because
            // several nodes may start on one database together. If it reads 1, the pass for
            // version 1 does nothing and those for 2 and 3 run. The schema change and its number
            // are written together, so a failed step is tried again at the next start.
            auto rows = c.query("SELECT value FROM meta WHERE key = 'schema_version'");
            if (!rows) return Fail(rows.error());
            const std::size_t current = rows->empty() ? 0 : static_cast<std::size_t>(number(rows->front(), 0));
            if (current >= version) return {};  // another node got here first
            if (auto m = c.query(kMigrations[version - 1]); !m) return Fail(m.error());
            auto set = c.query("INSERT INTO meta (key, value) VALUES ('schema_version', ?) "
                               "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                               {std::to_string(version)});
            if (!set) return Fail(set.error());
            return {};
        });
        if (!r) return Fail(Error(fmt::format("cannot migrate the database to version {}: {}", version, r.error().text()),
                                  r.error()));
    }
    auto newer = db_->query("SELECT value FROM meta WHERE key = 'schema_version'");
    // The loop above skips every version the database already has, so one that is further on would
    // go unnoticed without this check.
    if (newer && !newer->empty() && number(newer->front(), 0) > static_cast<std::int64_t>(kMigrations.size()))
        return Fail(fmt::format("the database has schema version {}, newer than this relay knows ({})",
                                number(newer->front(), 0), kMigrations.size()));

    // The state file of earlier versions: its accounts and names are taken
    // over once; the file stays where it is.
    return db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto done = c.query("SELECT value FROM meta WHERE key = 'imported_state_json'");
        if (!done) return Fail(done.error());
        if (!done->empty()) return {};
        // The mark is written in the same transaction as the imported rows. If a row fails,
        // neither stays, and the next Load() starts the import over.
        auto mark = [&](const std::string& what) -> Result<void> {
            auto r = c.query("INSERT INTO meta (key, value) VALUES ('imported_state_json', ?)", {what});
            if (!r) return Fail(r.error());
            return {};
        };
        auto file = internal::readFile(options_.stateDir + "/state.json");
        // A missing file is the normal case for a new relay and is marked as done, so a state.json
        // that turns up later is not imported. A file that exists but cannot be read stops the
        // start without a mark.
        if (!file) return internal::isNotFound(file.error()) ? mark("none") : Fail(file.error());
        auto doc = internal::parseWhole(*file);
        if (!doc || !doc->is_object()) return Fail("state.json is damaged");
        const std::int64_t now = nowMs();
        // The expected shape is an object from email to a list of token digests. The digests go in
        // as they are, without hashing again, and entries of another type are skipped.
        if (auto* a = internal::findField(*doc, "accounts"); a && a->is_object())
            for (auto it = a->begin(); it != a->end(); ++it) {
                if (!it->is_array()) continue;
                if (auto r = c.query("INSERT INTO accounts (email, created_at) VALUES (?, ?) ON CONFLICT DO NOTHING",
                                     {it.key(), now});
                    !r)
                    return Fail(r.error());
                for (const auto& h : *it)
                    if (h.is_string())
                        if (auto r = c.query("INSERT INTO tokens (digest, email, created_at) VALUES (?, ?, ?) "
                                             "ON CONFLICT DO NOTHING",
                                             {h.get<std::string>(), it.key(), now});
                            !r)
                            return Fail(r.error());
            }
        // Here the key is the name and the value its owner's email. A name already reserved in the
        // database keeps its owner.
        if (auto* n = internal::findField(*doc, "names"); n && n->is_object())
            for (auto it = n->begin(); it != n->end(); ++it)
                if (it->is_string())
                    if (auto r = c.query("INSERT INTO names (name, email) VALUES (?, ?) ON CONFLICT DO NOTHING",
                                         {it.key(), it->get<std::string>()});
                        !r)
                        return Fail(r.error());
        return mark(std::to_string(now));
    });
}

Result<State::Issued> State::issueGuest(const std::string& fingerprint) {
    if (fingerprint.size() != 64 || fingerprint.find_first_not_of("0123456789abcdef") != std::string::npos)
        return Fail(storeError(StoreErrc::invalid_request, "fingerprint must be 64 lower-case hex digits"));
    // The first 16 digits name the account, so the same fingerprint leads to the same account each
    // time, with a new token for each call. The check above also makes sure that nothing but hex
    // digits gets into the email.
    return issueAccount("guest_" + fingerprint.substr(0, 16) + "@guest." + options_.domain);
}

// The account of `email` (made when new) gets the token whose digest is given.
Result<void> State::issueIn(SqlConnection& c, const std::string& email, const std::string& digest) {
    const std::int64_t now = nowMs();
    // The account goes in first because tokens.email refers to it. An existing account is left as
    // it is, with its first creation time, while a digest that already exists fails the insert.
    if (auto a = c.query("INSERT INTO accounts (email, created_at) VALUES (?, ?) ON CONFLICT DO NOTHING", {email, now}); !a)
        return Fail(a.error());
    if (auto t = c.query("INSERT INTO tokens (digest, email, created_at) VALUES (?, ?, ?)", {digest, email, now}); !t)
        return Fail(t.error());
    return {};
}

Result<State::Issued> State::issueAccount(const std::string& email) {
    std::string token = newToken();
    auto r = db_->transaction([&](SqlConnection& c) { return issueIn(c, email, hashToken(token)); });
    if (!r) return Fail(r.error());
    return Issued{token, email};
}

// An unknown token and a failed query both give nullopt, so the caller cannot tell them apart.
// Where the difference matters, accountOfDigest() keeps it.
std::optional<std::string> State::accountOf(const std::string& token) const {
    auto rows = db_->query("SELECT email FROM tokens WHERE digest = ?", {hashToken(token)});
    if (!rows || rows->empty()) return std::nullopt;
    return text(rows->front(), 0);
}

// Hands out a lease for a name: it renews one the token already has if that is possible, else
// makes a pending one. All checks and writes share one transaction, and `out` is returned after
// that has succeeded. The session itself comes later through check() and takeUp().
Result<Assignment> State::assign(const std::string& token, const std::string& name, const std::string& type) {
    const std::string digest = hashToken(token);
    Assignment out;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto email = accountOfDigest(c, digest);
        if (!email) return Fail(email.error());
        if (!*email) return Fail(storeError(StoreErrc::invalid_token, "invalid token"));
        if (type != "http" && type != "tcp" && type != "tls") return Fail(storeError(StoreErrc::invalid_request, "unknown tunnel type \"" + type + "\""));
        if (!validName(name)) return Fail(storeError(StoreErrc::invalid_request, "invalid name \"" + name + "\": use 1-63 of a-z, 0-9 and -"));
        // Sweeping first keeps expired leases from counting against the token's limit, blocking a
        // port or being renewed below.
        if (auto swept = sweepExpired(c); !swept) return Fail(swept.error());
        const std::int64_t expires = nowMs() + options_.leaseGrace.count();

        // A lease that is not held by a running session is handed out again
        // and waits for its session for another grace period. It stays with
        // its node while that node is alive; a dead node's lease moves.
        auto renew = [&](const LeaseRow& l) -> Result<void> {
            auto held = heldByLiveSession(c, l.state, l.holder);
            if (!held) return Fail(held.error());
            if (*held) return Fail(storeError(StoreErrc::name_in_use, "subdomain " + l.a.subdomain + " is already in use"));
            auto node = place(c, l.a.node);
            if (!node) return Fail(node.error());
            out = l.a;
            out.node = node->node;
            // The URL and the server address follow the chosen node and not the old row: a tcp
            // tunnel that moves gets the new node's host, while its port stays.
            out.serverAddr = node->serverAddr;
            out.publicURL = publicURL(out.subdomain, out.type, out.publicPort, node->tcpHost);
            // A live lease whose session is gone keeps its state and holder, and just its node and
            // URL are updated. A late release() by that holder therefore still matches the row.
            // Leases in other states become pending with a new expiry.
            auto u = l.state != "live"
                         ? c.query("UPDATE leases SET state = 'pending', holder = NULL, expires_at = ?, node = ?, public_url = ? "
                                   "WHERE subdomain = ?",
                                   {expires, out.node, out.publicURL, l.a.subdomain})
                         : c.query("UPDATE leases SET node = ?, public_url = ? WHERE subdomain = ?",
                                   {out.node, out.publicURL, l.a.subdomain});
            if (!u) return Fail(u.error());
            return {};
        };

        // A reconnecting client asks again with the subdomain it was given.
        auto byName = findLease(c, name);
        if (!byName) return Fail(byName.error());
        // The type is part of the match: the same subdomain asked for with another type is not
        // renewed here.
        if (*byName && sameDigest((*byName)->a.tokenHash, digest) && (*byName)->a.type == type) return renew(**byName);

        auto owner = nameOwner(c, name);
        if (!owner) return Fail(owner.error());
        std::string leaseName = name;
        if (*owner && **owner != **email) {
            // An expired lease's subdomain, asked for again by its token.
            auto dash = name.rfind('-');
            if (dash == std::string::npos || subdomainFor(digest, name.substr(0, dash)) != name)
                return Fail(storeError(StoreErrc::name_in_use, "subdomain " + name + " is already in use"));
            leaseName = name.substr(0, dash);
            auto baseOwner = nameOwner(c, leaseName);
            if (!baseOwner) return Fail(baseOwner.error());
            if (*baseOwner && **baseOwner != **email) return Fail(storeError(StoreErrc::name_in_use, "subdomain " + name + " is already in use"));
        }

        // A plain name gets the token's suffix; a name whose suffix was split off above already is
        // the full subdomain and is used as it stands.
        const std::string subdomain = leaseName == name ? subdomainFor(digest, name) : name;
        auto existing = findLease(c, subdomain);
        if (!existing) return Fail(existing.error());
        if (*existing) {
            if ((*existing)->a.type == type) return renew(**existing);
            // The row exists but is for another type, so its port and URL do not fit. It is
            // deleted and built anew, unless a session is still using it.
            auto held = heldByLiveSession(c, (*existing)->state, (*existing)->holder);
            if (!held) return Fail(held.error());
            if (*held) return Fail(storeError(StoreErrc::name_in_use, "subdomain " + subdomain + " is already in use"));
            if (auto d = c.query("DELETE FROM leases WHERE subdomain = ?", {subdomain}); !d) return Fail(d.error());
        }

        // Reached for new leases alone, since the renewals have returned before. With a limit of
        // 3, a token with two other leases pending or live gets this one, and with three it is
        // refused.
        auto held = countHeld(c, digest, subdomain, false);
        if (!held) return Fail(held.error());
        if (*held >= options_.maxTunnelsPerToken)
            return Fail(storeError(StoreErrc::too_many_tunnels,
                                    fmt::format("too many tunnels for this token (limit {})", options_.maxTunnelsPerToken)));

        std::int64_t port = 0;
        if (type == "tls") {
            port = options_.tlsPort;
        } else if (type == "tcp") {
            auto used = c.query("SELECT port FROM leases WHERE type = 'tcp' AND port >= ? AND port <= ? ORDER BY port",
                                {std::int64_t{options_.tcpPortMin}, std::int64_t{options_.tcpPortMax}});
            if (!used) return Fail(used.error());
            port = options_.tcpPortMin;
            // The rows come sorted by port, so one pass finds the lowest gap: with a minimum of
            // 20000 and 20000, 20001 and 20003 in use, the port moves to 20001, then 20002, and
            // 20003 no longer matches. Without the ORDER BY a used port could be chosen.
            for (const auto& row : *used)
                if (number(row, 0) == port) ++port;
            if (port > options_.tcpPortMax) return Fail(storeError(StoreErrc::no_port_left, "no public TCP port left"));
        }
        auto node = place(c, "");
        if (!node) return Fail(node.error());
        out = Assignment{digest, subdomain, type, port, publicURL(subdomain, type, port, node->tcpHost), node->node,
                         node->serverAddr};
        return insertPending(c, out, leaseName, **email, expires);
    });
    if (!r) return Fail(r.error());
    return out;
}

// Decides whether a session may serve a subdomain, without making it live; takeUp() does that
// later. An existing lease must match in token and type, and its own port counts. The client's
// publicPort is used just when a lost tcp lease is restored.
Result<State::Claim> State::check(const std::string& token, const std::string& subdomain, const std::string& type,
                                  std::int64_t publicPort) {
    const std::string digest = hashToken(token);
    Claim claim;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto lease = findLease(c, subdomain);
        if (!lease) return Fail(lease.error());
        // The sweep may not have run yet, so an expired lease is removed here and handled below
        // like one that is gone. The state is checked first because a live lease has no expiry and
        // would read as 0.
        if (*lease && (*lease)->state != "live" && (*lease)->expiresAt < nowMs()) {
            if (auto d = c.query("DELETE FROM leases WHERE subdomain = ?", {subdomain}); !d) return Fail(d.error());
            lease->reset();
        }
        if (*lease) {
            if (!sameDigest((*lease)->a.tokenHash, digest)) return Fail(storeError(StoreErrc::token_mismatch, "token does not match this tunnel"));
            if ((*lease)->a.type != type)
                return Fail(storeError(StoreErrc::wrong_type, "tunnel " + subdomain + " was assigned for " + (*lease)->a.type));
            claim.assignment = (*lease)->a;
            // A tcp tunnel is served at its own node's address.
            if (self_ && claim.assignment.type == "tcp" && claim.assignment.node != options_.node) {
                claim.assignment.publicURL = publicURL(subdomain, "tcp", claim.assignment.publicPort, tcpHost());
                if (auto u = c.query("UPDATE leases SET public_url = ? WHERE subdomain = ?", {claim.assignment.publicURL, subdomain});
                    !u)
                    return Fail(u.error());
            }
            if ((*lease)->state == "live") {
                claim.holder = (*lease)->holder;
                // A live lease of this node is not judged here: heldElsewhere stays false, and the
                // session code asks the older session itself.
                if (!claim.holder.starts_with(options_.node + ":")) {
                    auto held = heldByLiveSession(c, (*lease)->state, claim.holder);
                    if (!held) return Fail(held.error());
                    claim.heldElsewhere = *held;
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
        // The suffix shows that this token was given this subdomain: for "web-1a2b" the name is
        // "web", and the token's digest must lead back to the same four digits. A guessed name or
        // another token's subdomain fails here.
        if (!*email || name.empty() || !validName(name) || subdomainFor(digest, name) != subdomain ||
            (type != "http" && type != "tcp" && type != "tls"))
            return Fail(storeError(StoreErrc::unknown_subdomain, "unknown subdomain " + subdomain));
        auto owner = nameOwner(c, name);
        if (!owner) return Fail(owner.error());
        if (*owner && **owner != **email) return Fail(storeError(StoreErrc::unknown_subdomain, "unknown subdomain " + subdomain));
        std::int64_t port = type == "tls" ? options_.tlsPort : 0;
        if (type == "tcp") {
            // The port comes from the client, so it must lie in the range the relay hands out
            // before it is looked up or stored.
            if (publicPort < options_.tcpPortMin || publicPort > options_.tcpPortMax)
                return Fail(storeError(StoreErrc::unknown_subdomain, "unknown subdomain " + subdomain));
            auto used = c.query("SELECT subdomain FROM leases WHERE type = 'tcp' AND port = ?", {publicPort});
            if (!used) return Fail(used.error());
            if (!used->empty()) return Fail(storeError(StoreErrc::port_unavailable, "public port unavailable"));
            port = publicPort;
        }
        claim.assignment = Assignment{digest, subdomain, type, port, publicURL(subdomain, type, port, tcpHost()),
                                      self_ ? options_.node : std::string(), self_ ? self_->sessionAddr : std::string()};
        // The restored lease is pending and expires like a new one, so it goes away again if the
        // session never gets as far as takeUp().
        return insertPending(c, claim.assignment, name, **email, nowMs() + options_.leaseGrace.count());
    });
    if (!r) return Fail(r.error());
    return claim;
}

// Makes the lease live for `holder`. The limit is counted again because assign() may have handed
// out leases since, and check() restores them without counting. With a limit of 3, two other live
// tunnels let this one in and three refuse it.
Result<void> State::takeUp(const std::string& subdomain, const std::string& holder) {
    return db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto lease = findLease(c, subdomain);
        if (!lease) return Fail(lease.error());
        if (!*lease) return Fail(storeError(StoreErrc::unknown_subdomain, "unknown subdomain " + subdomain));
        auto live = countHeld(c, (*lease)->a.tokenHash, subdomain, true);
        if (!live) return Fail(live.error());
        if (*live >= options_.maxTunnelsPerToken)
            return Fail(storeError(StoreErrc::too_many_tunnels,
                                    fmt::format("too many tunnels for this token (limit {})", options_.maxTunnelsPerToken)));
        // Clearing the expiry takes the lease out of the sweep's reach while it is served. The
        // node is written too, since a session may arrive at another node than the one the lease
        // was placed on.
        auto u = c.query("UPDATE leases SET state = 'live', holder = ?, expires_at = NULL, node = ? WHERE subdomain = ?",
                         {holder, options_.node, subdomain});
        if (!u) return Fail(u.error());
        return {};
    });
}

// The holder is part of the condition so that a session that ends late cannot release its
// successor's lease: once "a:42:9" has taken over, a release by "a:42:7" matches no row. A
// database error is dropped, as there is no result to report it in.
void State::release(const std::string& subdomain, const std::string& holder) {
    (void)db_->query("UPDATE leases SET state = 'released', holder = NULL, expires_at = ? WHERE subdomain = ? AND holder = ?",
                     {nowMs() + options_.leaseGrace.count(), subdomain, holder});
}

// Releases the live leases whose holder starts with `prefix`; "a:42:" covers one run of node a.
// Comparing with substr takes the prefix literally, where LIKE would read % and _ in it as
// wildcards.
Result<void> State::releaseAll(const std::string& prefix) {
    auto r = db_->query("UPDATE leases SET state = 'released', holder = NULL, expires_at = ? "
                        "WHERE state = 'live' AND substr(holder, 1, ?) = ?",
                        {nowMs() + options_.leaseGrace.count(), static_cast<std::int64_t>(prefix.size()), prefix});
    if (!r) return Fail(r.error());
    return {};
}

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

// Inviting the same email again succeeds and keeps the time of the first invite.
Result<void> State::invite(const std::string& email) {
    auto r = db_->query("INSERT INTO invites (email, added_at) VALUES (?, ?) ON CONFLICT DO NOTHING", {email, nowMs()});
    if (!r) return Fail(r.error());
    return {};
}

// The result tells whether there was an invite. The tokens are deleted either way, including those
// the account got by other means, and leases are not touched here.
Result<bool> State::uninvite(const std::string& email) {
    bool removed = false;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto rows = c.query("DELETE FROM invites WHERE email = ? RETURNING email", {email});
        if (!rows) return Fail(rows.error());
        removed = !rows->empty();
        // Its tokens stop working; its names stay reserved.
        if (auto t = c.query("DELETE FROM tokens WHERE email = ?", {email}); !t) return Fail(t.error());
        return {};
    });
    if (!r) return Fail(r.error());
    return removed;
}

Result<std::vector<std::string>> State::invites() {
    auto rows = db_->query("SELECT email FROM invites ORDER BY email");
    if (!rows) return Fail(rows.error());
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(text(row, 0));
    return out;
}

// The email is compared exactly as it was stored, so callers have to use one spelling for inviting
// and asking.
Result<bool> State::isInvited(const std::string& email) {
    auto rows = db_->query("SELECT email FROM invites WHERE email = ?", {email});
    if (!rows) return Fail(rows.error());
    return !rows->empty();
}

Result<void> State::registerDevice(const std::string& code) {
    const std::int64_t expires = nowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceLifetime).count();
    // Codes expire; the ones nobody polled for a day are forgotten.
    (void)db_->query("DELETE FROM devices WHERE expires_at < ?", {nowMs() - 24 * 3600 * 1000});
    // Registering a code again resets it: a link to an account is dropped, and the lifetime starts
    // over.
    auto r = db_->query("INSERT INTO devices (code, email, expires_at) VALUES (?, NULL, ?) "
                        "ON CONFLICT (code) DO UPDATE SET email = NULL, expires_at = excluded.expires_at",
                        {code, expires});
    if (!r) return Fail(r.error());
    return {};
}

// Returns the plain token for the link, while the table holds its digest. The code must belong to
// a device that is still waiting in time, and asking again adds another link without ending the
// earlier one.
Result<std::string> State::createEmailLink(const std::string& code, const std::string& email) {
    const std::string token = newToken();
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        const std::int64_t now = nowMs();
        auto device = c.query("SELECT expires_at FROM devices WHERE code = ? AND expires_at > ?", {code, now});
        if (!device) return Fail(device.error());
        if (device->empty()) return Fail(storeError(StoreErrc::unknown_device, "unknown or expired device code"));
        if (auto d = c.query("DELETE FROM email_links WHERE expires_at < ?", {now}); !d) return Fail(d.error());
        // The link takes over the device's own expiry. One made 8 minutes into the 10 is valid for
        // 2 more.
        auto ins = c.query("INSERT INTO email_links (digest, code, email, expires_at) VALUES (?, ?, ?, ?)",
                           {hashToken(token), code, email, number(device->front(), 0)});
        if (!ins) return Fail(ins.error());
        return {};
    });
    if (!r) return Fail(r.error());
    return token;
}

Result<std::optional<std::string>> State::confirmEmailLink(const std::string& token) {
    std::optional<std::string> email;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        // Deleting with RETURNING reads the link and uses it up in one step, so two clicks cannot
        // both find it. An expired link is used up as well, because the function returns success
        // below and the deletion stays.
        auto rows = c.query("DELETE FROM email_links WHERE digest = ? RETURNING code, email, expires_at", {hashToken(token)});
        if (!rows) return Fail(rows.error());
        if (rows->empty() || number(rows->front(), 2) < nowMs()) return {};
        auto linked = c.query("UPDATE devices SET email = ? WHERE code = ? AND expires_at > ? RETURNING code",
                              {text(rows->front(), 1), text(rows->front(), 0), nowMs()});
        if (!linked) return Fail(linked.error());
        // The email is reported when the device row was really updated. If its code has expired or
        // been used up, the result is empty, the same as for an unknown link.
        if (!linked->empty()) email = text(rows->front(), 1);
        return {};
    });
    if (!r) return Fail(r.error());
    return email;
}

// False means that the code is unknown or expired. A code that is already linked but not yet
// polled gets the new email.
Result<bool> State::linkDevice(const std::string& code, const std::string& email) {
    auto r = db_->query("UPDATE devices SET email = ? WHERE code = ? AND expires_at > ? RETURNING code", {email, code, nowMs()});
    if (!r) return Fail(r.error());
    return !r->empty();
}

Result<State::DeviceStatus> State::pollDevice(const std::string& code, Issued& out) {
    DeviceStatus status = DeviceStatus::Unknown;
    Issued issued;
    const std::string token = newToken();
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto rows = c.query("SELECT email, expires_at FROM devices WHERE code = ?", {code});
        if (!rows) return Fail(rows.error());
        if (rows->empty()) return {};
        const auto& row = rows->front();
        // An expired row is left in place, so polls keep hearing Expired until registerDevice()
        // cleans up codes a day past their end; after that they hear Unknown.
        if (number(row, 1) < nowMs()) {
            status = DeviceStatus::Expired;
            return {};
        }
        // NULL is tested on the row itself, since text() would turn it into an empty email.
        if (!row[0]) {
            status = DeviceStatus::Pending;
            return {};
        }
        // The code is used up in the same transaction that issues the
        // token: two polls never both get one, and a failure between the
        // two loses neither (the code stays for the next poll).
        issued = Issued{token, *row[0]};
        if (auto d = c.query("DELETE FROM devices WHERE code = ?", {code}); !d) return Fail(d.error());
        if (auto i = issueIn(c, issued.email, hashToken(token)); !i) return i;
        status = DeviceStatus::Linked;
        return {};
    });
    if (!r) return Fail(r.error());
    // `out` is written after the transaction has succeeded and just for a linked device; in the
    // other cases the caller's value stays as it was.
    if (status == DeviceStatus::Linked) out = issued;
    return status;
}

}  // namespace tarvello::relay
