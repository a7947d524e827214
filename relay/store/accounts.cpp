// Accounts and their tokens (kept as digests), and the invitations of
// invite-only sign-in.
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "internal/text.hpp"

#include "relay/store/rows.hpp"

namespace tarvello::relay {

using namespace detail;

// Keeps sign-in state in the database: accounts, their tokens, and the invitations that let an
// e-mail address link a device. A token leaves in plain text once, from the call that issues it;
// the tables hold its digest, so a lookup hashes what the client presents and searches for that.
// Invitation codes are kept as digests too, under a prefix of their own, so equal text gives
// different digests as a token and as a code. Changes that span several tables run in one
// transaction, and a database error comes back as the failed Result, except in the two account
// lookups, which return nothing.
std::string State::hashToken(const std::string& token) { return sha256("tarvello-relay-token:" + token); }

std::string State::newToken() const {
    // 32 random bytes become 64 hex digits.
    unsigned char b[32];
    RAND_bytes(b, sizeof b);
    return internal::hexLower(b, sizeof b);
}

Result<State::Issued> State::issueGuest(const std::string& fingerprint) {
    if (fingerprint.size() != 64 || fingerprint.find_first_not_of("0123456789abcdef") != std::string::npos)
        return Fail(storeError(StoreErrc::invalid_request, "fingerprint must be 64 lower-case hex digits"));
    // The first 16 of the 64 digits name the account, so a returning fingerprint gets a further
    // token on the same account rather than a new account.
    return issueAccount("guest_" + fingerprint.substr(0, 16) + "@guest." + options_.domain);
}

// The account of `email` (made when new) gets the token whose digest is given.
Result<void> State::issueIn(SqlConnection& c, const std::string& email, const std::string& digest) {
    const std::int64_t now = nowMs();
    // A known address keeps its row and its first created_at. The token below is added beside
    // earlier ones, which stay valid.
    if (auto a = c.query("INSERT INTO accounts (email, created_at) VALUES (?, ?) ON CONFLICT DO NOTHING", {email, now}); !a)
        return Fail(a.error());
    if (auto t = c.query("INSERT INTO tokens (digest, email, created_at) VALUES (?, ?, ?)", {digest, email, now}); !t)
        return Fail(t.error());
    return {};
}

Result<State::Issued> State::issueAccount(const std::string& email) {
    std::string token = newToken();
    // Only the digest goes into the transaction; the plain token is handed out after it has
    // succeeded.
    auto r = db_->transaction([&](SqlConnection& c) { return issueIn(c, email, hashToken(token)); });
    if (!r) return Fail(r.error());
    return Issued{token, email};
}

// An unknown token and a failed query both give nullopt, so a caller can't tell them apart here.
std::optional<std::string> State::accountOf(const std::string& token) const {
    auto rows = db_->query("SELECT email FROM tokens WHERE digest = ?", {hashToken(token)});
    if (!rows || rows->empty()) return std::nullopt;
    return text(rows->front(), 0);
}

namespace {

// An invitation's code as typed: dashes, spaces and case do not count.
std::string normalizedCode(const std::string& typed) {
    // "AB1-2c D" becomes "ab12cd". The cast to unsigned char is needed because std::tolower is
    // undefined for negative char values.
    std::string code;
    for (char c : typed)
        if (c != '-' && c != ' ') code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return code;
}

std::string invitationDigest(const std::string& typed) { return sha256("tarvello-relay-invitation:" + normalizedCode(typed)); }

}  // namespace

bool plausibleEmail(const std::string& e) {
    auto at = e.find('@');
    // Exactly one "@" with text on both sides: "a@b" passes, "@b", "a@" and "a@b@c" do not. The
    // "guest_" prefix is refused because issueGuest builds its addresses with it and accounts()
    // filters on it.
    return at != std::string::npos && at > 0 && at + 1 < e.size() && e.size() <= 254 && e.find('@', at + 1) == std::string::npos &&
           e.find_first_of(" \t\r\n<>\"'") == std::string::npos && !e.starts_with("guest_") && internal::validUtf8(e) &&
           e.find('\0') == std::string::npos;
}

Result<State::Invitation> State::invite(const std::string& email) {
    if (!plausibleEmail(email)) return Fail(storeError(StoreErrc::invalid_request, "\"" + email + "\" is not an e-mail address"));
    unsigned char b[10];
    RAND_bytes(b, sizeof b);
    const std::string hex = internal::hexLower(b, sizeof b);
    // 10 bytes give 20 hex digits, shown as four groups of five. The dashes are for reading only,
    // since the digest is taken without them.
    Invitation invitation{hex.substr(0, 5) + "-" + hex.substr(5, 5) + "-" + hex.substr(10, 5) + "-" + hex.substr(15, 5),
                          nowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kInvitationLifetime).count()};
    // Inviting an address again replaces its code and expiry, so the earlier code stops working,
    // while added_at keeps its first value.
    auto r = db_->query("INSERT INTO invites (email, added_at, code_digest, code_expires_at) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT (email) DO UPDATE SET code_digest = excluded.code_digest, code_expires_at = excluded.code_expires_at",
                        {email, nowMs(), invitationDigest(invitation.code), invitation.expiresAt});
    if (!r) return Fail(r.error());
    return invitation;
}

Result<bool> State::uninvite(const std::string& email) {
    bool removed = false;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto rows = c.query("DELETE FROM invites WHERE email = ? RETURNING email", {email});
        if (!rows) return Fail(rows.error());
        // Reports whether an invitation existed; the tokens below are deleted in either case.
        removed = !rows->empty();
        // Its tokens stop working; its names stay reserved.
        if (auto t = c.query("DELETE FROM tokens WHERE email = ?", {email}); !t) return Fail(t.error());
        return {};
    });
    if (!r) return Fail(r.error());
    return removed;
}

// Guests are left out. The underscore in the pattern is escaped because LIKE would otherwise match
// any character there.
Result<std::vector<State::AccountRow>> State::accounts(int limit) {
    auto rows = db_->query(
        "SELECT a.email, a.created_at, i.email IS NOT NULL FROM accounts a LEFT JOIN invites i ON i.email = a.email "
        "WHERE a.email NOT LIKE 'guest\\_%' ESCAPE '\\' ORDER BY a.email LIMIT ?",
        {std::int64_t{limit}});
    if (!rows) return Fail(rows.error());
    std::vector<AccountRow> out;
    // The joined flag may read as a number or as the text "t"; either form of true counts as
    // invited.
    for (const auto& row : *rows) out.push_back({text(row, 0), number(row, 1), number(row, 2) != 0 || text(row, 2) == "t"});
    return out;
}

Result<bool> State::removeAccount(const std::string& email) {
    bool removed = false;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        if (auto t = c.query("DELETE FROM tokens WHERE email = ?", {email}); !t) return Fail(t.error());
        if (auto i = c.query("DELETE FROM invites WHERE email = ?", {email}); !i) return Fail(i.error());
        auto rows = c.query("DELETE FROM accounts WHERE email = ? RETURNING email", {email});
        if (!rows) return Fail(rows.error());
        // True only if the account row existed. Tokens and an invitation under that address go
        // even without one.
        removed = !rows->empty();
        return {};
    });
    if (!r) return Fail(r.error());
    return removed;
}

// Takes a digest as hashToken makes it; a plain token would match nothing.
std::optional<std::string> State::accountOfTokenHash(const std::string& digest) const {
    auto rows = db_->query("SELECT email FROM tokens WHERE digest = ?", {digest});
    if (!rows || rows->empty()) return std::nullopt;
    return text(rows->front(), 0);
}

Result<void> State::ping() {
    auto r = db_->query("SELECT 1");
    if (!r) return Fail(r.error());
    return {};
}

Result<std::vector<std::string>> State::invites() {
    auto rows = db_->query("SELECT email FROM invites ORDER BY email");
    if (!rows) return Fail(rows.error());
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(text(row, 0));
    return out;
}

Result<State::InvitedLink> State::linkInvitedDevice(const std::string& code, const std::string& email,
                                                   const std::string& invitationCode) {
    InvitedLink outcome = InvitedLink::badInvitation;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        // Set again inside the body, so the outcome never carries over from an earlier run should
        // the transaction repeat it.
        outcome = InvitedLink::badInvitation;
        const std::int64_t now = nowMs();
        auto rows = c.query("SELECT code_digest, code_expires_at FROM invites WHERE email = ?", {email});
        if (!rows) return Fail(rows.error());
        // A null digest marks a spent code and is tested before the columns are read. With now at
        // 1000, a code expiring at 1000 still passes, while the device query below needs 1001 or
        // later.
        if (rows->empty() || !rows->front()[0] || number(rows->front(), 1) < now ||
            !sameDigest(text(rows->front(), 0), invitationDigest(invitationCode)))
            return {};
        outcome = InvitedLink::unknownDevice;
        auto linked = c.query("UPDATE devices SET email = ? WHERE code = ? AND expires_at > ? RETURNING code", {email, code, now});
        if (!linked) return Fail(linked.error());
        // An unknown or expired device code returns before the invitation is spent, so the same
        // invitation can be tried again.
        if (linked->empty()) return {};
        // Spent: the code signs in this one device.
        auto spent = c.query("UPDATE invites SET code_digest = NULL, code_expires_at = NULL WHERE email = ?", {email});
        if (!spent) return Fail(spent.error());
        outcome = InvitedLink::linked;
        return {};
    });
    if (!r) return Fail(r.error());
    return outcome;
}

}  // namespace tarvello::relay
