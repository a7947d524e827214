// What ACME ordering keeps in the store: issued certificates, account keys,
// HTTP-01 answers and the claim of the ordering node.
#include "relay/store/rows.hpp"

namespace tarvello::relay {

using namespace detail;

Result<std::vector<State::StoredCertificate>> State::certificates() {
    auto rows = db_->query("SELECT name, chain, sealed_key, not_after, issued_at FROM certificates ORDER BY name");
    if (!rows) return Fail(rows.error());
    std::vector<StoredCertificate> out;
    for (const auto& row : *rows) out.push_back({text(row, 0), text(row, 1), text(row, 2), number(row, 3), number(row, 4)});
    return out;
}

Result<void> State::saveCertificate(const StoredCertificate& c) {
    auto r = db_->query("INSERT INTO certificates (name, chain, sealed_key, not_after, issued_at) VALUES (?, ?, ?, ?, ?) "
                        "ON CONFLICT (name) DO UPDATE SET chain = excluded.chain, sealed_key = excluded.sealed_key, "
                        "not_after = excluded.not_after, issued_at = excluded.issued_at",
                        {c.name, c.chainPem, c.sealedKey, c.notAfter, c.issuedAt});
    if (!r) return Fail(r.error());
    return {};
}

Result<std::optional<std::string>> State::acmeAccountKey(const std::string& directory) {
    auto rows = db_->query("SELECT sealed_key FROM acme_accounts WHERE directory = ?", {directory});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{text(rows->front(), 0)};
}

Result<void> State::saveAcmeAccountKey(const std::string& directory, const std::string& sealedKey) {
    // The first key saved stays: two nodes that made one at once use the same.
    auto r = db_->query("INSERT INTO acme_accounts (directory, sealed_key) VALUES (?, ?) ON CONFLICT (directory) DO NOTHING",
                        {directory, sealedKey});
    if (!r) return Fail(r.error());
    return {};
}

Result<void> State::putChallenge(const std::string& token, const std::string& keyAuthorization, std::int64_t expiresAt) {
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        if (auto old = c.query("DELETE FROM acme_challenges WHERE expires_at < ?", {nowMs()}); !old) return Fail(old.error());
        auto put = c.query("INSERT INTO acme_challenges (token, key_authorization, expires_at) VALUES (?, ?, ?) "
                           "ON CONFLICT (token) DO UPDATE SET key_authorization = excluded.key_authorization, "
                           "expires_at = excluded.expires_at",
                           {token, keyAuthorization, expiresAt});
        if (!put) return Fail(put.error());
        return {};
    });
    return r;
}

Result<void> State::clearChallenge(const std::string& token) {
    auto r = db_->query("DELETE FROM acme_challenges WHERE token = ?", {token});
    if (!r) return Fail(r.error());
    return {};
}

Result<std::optional<std::string>> State::challenge(const std::string& token) {
    auto rows = db_->query("SELECT key_authorization FROM acme_challenges WHERE token = ? AND expires_at >= ?", {token, nowMs()});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{text(rows->front(), 0)};
}

Result<bool> State::claimOrdering(const std::string& holder, std::int64_t until) {
    bool ours = false;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto row = c.query("SELECT holder, until_ms FROM acme_orderer WHERE id = 1");
        if (!row) return Fail(row.error());
        if (!row->empty() && text(row->front(), 0) != holder && number(row->front(), 1) >= nowMs()) return {};
        auto put = c.query("INSERT INTO acme_orderer (id, holder, until_ms) VALUES (1, ?, ?) "
                           "ON CONFLICT (id) DO UPDATE SET holder = excluded.holder, until_ms = excluded.until_ms",
                           {holder, until});
        if (!put) return Fail(put.error());
        ours = true;
        return {};
    });
    if (!r) return Fail(r.error());
    return ours;
}

Result<void> State::releaseOrdering(const std::string& holder) {
    auto r = db_->query("DELETE FROM acme_orderer WHERE id = 1 AND holder = ?", {holder});
    if (!r) return Fail(r.error());
    return {};
}

}  // namespace tarvello::relay
