#include "relay/store/rows.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "internal/text.hpp"

namespace tarvello::relay::detail {

std::string sha256(const std::string& s) {
    // The buffer fits the longest digest OpenSSL has; n comes back as 32 for SHA-256, and only
    // those bytes are turned into hex.
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
    return internal::hexLower(d, n);
}

bool sameDigest(const std::string& a, const std::string& b) {
    // The sizes must be compared first, because CRYPTO_memcmp reads the same number of bytes from
    // both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Milliseconds since the epoch: nodes sharing one database share this clock.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An index past the end of the row is treated like NULL.
std::string text(const SqlRow& row, std::size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }
std::int64_t number(const SqlRow& row, std::size_t i) {
    const std::string t = text(row, i);
    return t.empty() ? 0 : std::stoll(t);
}

// The indexes follow the order of kLeaseColumns, so a change there must be made here too. The
// node's session address isn't a column of the lease and stays empty; renew() fills it in from the
// node it places the lease on.
LeaseRow leaseOf(const SqlRow& row) {
    LeaseRow l;
    // The relay writes only the words of these types into these columns.
    l.a = Assignment{text(row, 1), text(row, 0), tunnelTypeNamed(text(row, 2)).value_or(TunnelType::http), number(row, 3),
                     text(row, 4), text(row, 9), {}};
    l.state = leaseStateNamed(text(row, 5)).value_or(LeaseState::released);
    l.holder = text(row, 6);
    l.expiresAt = number(row, 7);
    l.name = text(row, 8);
    return l;
}

Result<std::optional<LeaseRow>> findLease(SqlConnection& c, const std::string& subdomain) {
    auto rows = c.query(fmt::format("SELECT {} FROM leases WHERE subdomain = ?", kLeaseColumns), {subdomain});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<LeaseRow>{};
    return std::optional<LeaseRow>{leaseOf(rows->front())};
}

// No row means an unknown token, which callers have to tell apart from a failed query.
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
    // The result depends only on the digest and the name, so check() and leaseNameFor() can
    // recompute it to test a subdomain without a stored row. If the hash of digest, colon and name
    // begins with 3f9c, "web" becomes "web-3f9c".
    return name + "-" + sha256(digest + ":" + name).substr(0, 4);
}

// Leases a token holds or has just been handed: these count against its limit.
Result<int> countHeld(SqlConnection& c, const std::string& digest, const std::string& except, bool liveOnly, int limit) {
    auto rows = c.query(liveOnly ? "SELECT COUNT(*) FROM (SELECT 1 FROM leases WHERE token_digest = ? AND subdomain <> ? "
                                   "AND state = 'live' LIMIT ?) held"
                                 : "SELECT COUNT(*) FROM (SELECT 1 FROM leases WHERE token_digest = ? AND subdomain <> ? "
                                   "AND (state = 'live' OR (state = 'pending' AND expires_at >= ?)) LIMIT ?) held",
                        liveOnly ? std::vector<SqlValue>{digest, except, std::int64_t{limit}}
                                 : std::vector<SqlValue>{digest, except, nowMs(), std::int64_t{limit}});
    if (!rows) return Fail(rows.error());
    return static_cast<int>(number(rows->front(), 0));
}

// A new pending lease, and its name reserved for the account if still free.
Result<void> insertPending(SqlConnection& c, const Assignment& a, const std::string& name, const std::string& email,
                           std::int64_t expires, const std::string& requester) {
    // An empty node or requester is stored as NULL.
    auto ins = c.query("INSERT INTO leases (subdomain, name, token_digest, type, port, public_url, state, holder, expires_at, node, "
                       "requester) VALUES (?, ?, ?, ?, ?, ?, 'pending', NULL, ?, ?, ?)",
                       {a.subdomain, name, a.tokenHash, std::string(nameOf(a.type)), a.publicPort, a.publicURL, expires,
                        a.node.empty() ? SqlValue(nullptr) : SqlValue(a.node),
                        requester.empty() ? SqlValue(nullptr) : SqlValue(requester)});
    if (!ins) return Fail(ins.error());
    // A name that is already reserved keeps its owner and raises no error, so the caller must have
    // checked the owner before.
    auto reserve = c.query("INSERT INTO names (name, email) VALUES (?, ?) ON CONFLICT DO NOTHING", {name, email});
    if (!reserve) return Fail(reserve.error());
    return {};
}

Result<int> sweepExpired(SqlConnection& c, bool tcpOnly) {
    auto rows = c.query(tcpOnly ? "DELETE FROM leases WHERE type = 'tcp' AND state <> 'live' AND expires_at < ? RETURNING subdomain"
                                : "DELETE FROM leases WHERE state <> 'live' AND expires_at < ? RETURNING subdomain",
                        {nowMs()});
    if (!rows) return Fail(rows.error());
    return static_cast<int>(rows->size());
}

}  // namespace tarvello::relay::detail
