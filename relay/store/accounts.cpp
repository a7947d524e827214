// Accounts and their tokens (kept as digests), and the invitations of
// invite-only sign-in.
#include <chrono>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "internal/text.hpp"

#include "relay/store/rows.hpp"

namespace tarvello::relay {

using namespace detail;

std::string State::hashToken(const std::string& token) { return sha256("tarvello-relay-token:" + token); }

std::string State::newToken() const {
    unsigned char b[32];
    RAND_bytes(b, sizeof b);
    return internal::hexLower(b, sizeof b);
}

Result<State::Issued> State::issueGuest(const std::string& fingerprint) {
    if (fingerprint.size() != 64 || fingerprint.find_first_not_of("0123456789abcdef") != std::string::npos)
        return Fail(storeError(StoreErrc::invalid_request, "fingerprint must be 64 lower-case hex digits"));
    return issueAccount("guest_" + fingerprint.substr(0, 16) + "@guest." + options_.domain);
}

// The account of `email` (made when new) gets the token whose digest is given.
Result<void> State::issueIn(SqlConnection& c, const std::string& email, const std::string& digest) {
    const std::int64_t now = nowMs();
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

std::optional<std::string> State::accountOf(const std::string& token) const {
    auto rows = db_->query("SELECT email FROM tokens WHERE digest = ?", {hashToken(token)});
    if (!rows || rows->empty()) return std::nullopt;
    return text(rows->front(), 0);
}

Result<void> State::invite(const std::string& email) {
    auto r = db_->query("INSERT INTO invites (email, added_at) VALUES (?, ?) ON CONFLICT DO NOTHING", {email, nowMs()});
    if (!r) return Fail(r.error());
    return {};
}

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

Result<bool> State::isInvited(const std::string& email) {
    auto rows = db_->query("SELECT email FROM invites WHERE email = ?", {email});
    if (!rows) return Fail(rows.error());
    return !rows->empty();
}

}  // namespace tarvello::relay
