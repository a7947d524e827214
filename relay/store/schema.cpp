// The store's database: opening it, its schema versions and their migrations,
// and the one-time import of an old state.json.
#include <chrono>

#include <fmt/format.h>

#include "internal/files.hpp"
#include "internal/json.hpp"

#include "relay/store/rows.hpp"

namespace tarvello::relay {

using namespace detail;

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
    // An invitation carries a code only the invited person gets; it works
    // once and expires. Invitations made before have none until made anew.
    R"sql(
ALTER TABLE invites ADD COLUMN code_digest TEXT;
ALTER TABLE invites ADD COLUMN code_expires_at BIGINT;
ALTER TABLE leases ADD COLUMN requester TEXT;
)sql",
    // A node's load for placement, kept in its row; what its heartbeat
    // counts it from: its leases that are not released.
    R"sql(
ALTER TABLE nodes ADD COLUMN held BIGINT NOT NULL DEFAULT 0;
CREATE INDEX leases_node_held ON leases(node) WHERE state <> 'released';
)sql",
    // The public certificates ACME issued, shared by every node.
    R"sql(
CREATE TABLE certificates (name TEXT PRIMARY KEY, chain TEXT NOT NULL, sealed_key TEXT NOT NULL, not_after BIGINT NOT NULL,
  issued_at BIGINT NOT NULL);
CREATE TABLE acme_accounts (directory TEXT PRIMARY KEY, sealed_key TEXT NOT NULL);
CREATE TABLE acme_challenges (token TEXT PRIMARY KEY, key_authorization TEXT NOT NULL, expires_at BIGINT NOT NULL);
CREATE TABLE acme_orderer (id INTEGER PRIMARY KEY, holder TEXT NOT NULL, until_ms BIGINT NOT NULL);
)sql",
    // Host names of the users' own, each serving one account's tunnel.
    R"sql(
CREATE TABLE domains (host TEXT PRIMARY KEY, email TEXT NOT NULL, name TEXT NOT NULL, added_at BIGINT NOT NULL);
CREATE INDEX leases_name ON leases(name);
)sql",
};

// Delegates with an opener that passes only the location, so Database::open's defaults apply: four
// connections and no wrapper.
State::State(Options options) : State(std::move(options), [](const std::string& where) { return Database::open(where); }) {}
// Nothing is opened here. db_ stays null until Load() sets it, so Load() has to come before the
// methods that go through db_.
State::State(Options options, DatabaseOpener opener) : options_(std::move(options)), opener_(std::move(opener)) {}
// Defined out of line because store.hpp only forward-declares Database, and unique_ptr needs the
// complete type to delete it.
State::~State() = default;

Result<void> State::Load() {
    std::string where = options_.database;
    if (where.empty()) {
        if (auto r = internal::mkdirAll(options_.stateDir, 0700); !r) return r;
        where = options_.stateDir + "/relay.db";
    }
    auto db = opener_(where);
    if (!db) return Fail(db.error());
    db_ = std::move(*db);
    // In a writer's transaction like each migration: nodes that start at the
    // same moment on an empty database would otherwise race to create it
    // (PostgreSQL's IF NOT EXISTS does not hold between two creators).
    if (auto r = db_->transaction([](SqlConnection& c) -> Result<void> {
            if (auto made = c.query("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"); !made)
                return Fail(made.error());
            return {};
        });
        !r)
        return Fail(r.error());

    for (std::size_t version = 1; version <= kMigrations.size(); ++version) {
        auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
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
    if (newer && !newer->empty() && number(newer->front(), 0) > static_cast<std::int64_t>(kMigrations.size()))
        return Fail(fmt::format("the database has schema version {}, newer than this relay knows ({})",
                                number(newer->front(), 0), kMigrations.size()));

    // The state file of earlier versions: its accounts and names are taken
    // over once; the file stays where it is.
    return db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto done = c.query("SELECT value FROM meta WHERE key = 'imported_state_json'");
        if (!done) return Fail(done.error());
        if (!done->empty()) return {};
        auto mark = [&](const std::string& what) -> Result<void> {
            auto r = c.query("INSERT INTO meta (key, value) VALUES ('imported_state_json', ?)", {what});
            if (!r) return Fail(r.error());
            return {};
        };
        auto file = internal::readFile(options_.stateDir + "/state.json");
        if (!file) return internal::isNotFound(file.error()) ? mark("none") : Fail(file.error());
        auto doc = internal::parseWhole(*file);
        if (!doc || !doc->is_object()) return Fail("state.json is damaged");
        const std::int64_t now = nowMs();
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

}  // namespace tarvello::relay
