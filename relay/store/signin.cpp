// Browser sign-in: device codes, the links that link them to an address, and
// the mailed links of sign-in by e-mail.
#include <chrono>

#include <fmt/format.h>

#include "relay/store/rows.hpp"

namespace tarvello::relay {

using namespace detail;

namespace {
// Also bounds the mailed links, since createEmailLink copies the device's expiry into the link.
constexpr auto kDeviceLifetime = std::chrono::minutes(10);
}  // namespace

// Registering a known code starts it over: the upsert clears a linked address and sets a new
// expiry instead of failing on the duplicate.
Result<void> State::registerDevice(const std::string& code) {
    // Ten minutes become 600000 ms, the unit of nowMs() and of the expires_at columns.
    const std::int64_t expires = nowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceLifetime).count();
    // Codes expire; the ones nobody polled for a day are forgotten.
    (void)db_->query("DELETE FROM devices WHERE expires_at < ?", {nowMs() - 24 * 3600 * 1000});
    auto r = db_->query("INSERT INTO devices (code, email, expires_at) VALUES (?, NULL, ?) "
                        "ON CONFLICT (code) DO UPDATE SET email = NULL, expires_at = excluded.expires_at",
                        {code, expires});
    if (!r) return Fail(r.error());
    return {};
}

// The raw token exists only in the return value; the table gets its digest, and confirmEmailLink
// hashes what it is given to find the row.
Result<std::string> State::createEmailLink(const std::string& code, const std::string& email) {
    // Made outside the body, which may run again after a conflict, so that each attempt stores the
    // digest of the token returned below.
    const std::string token = newToken();
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        const std::int64_t now = nowMs();
        auto device = c.query("SELECT expires_at FROM devices WHERE code = ? AND expires_at > ?", {code, now});
        if (!device) return Fail(device.error());
        if (device->empty()) return Fail(storeError(StoreErrc::unknown_device, "unknown or expired device code"));
        if (auto d = c.query("DELETE FROM email_links WHERE expires_at < ?", {now}); !d) return Fail(d.error());
        // The link takes over the device's own expires_at, so it does not outlive the code it is
        // meant to link.
        auto ins = c.query("INSERT INTO email_links (digest, code, email, expires_at) VALUES (?, ?, ?, ?)",
                           {hashToken(token), code, email, number(device->front(), 0)});
        if (!ins) return Fail(ins.error());
        return {};
    });
    if (!r) return Fail(r.error());
    return token;
}

// An empty optional means that the link was unknown, spent or expired, or that its device no
// longer waits; an error means that the database failed.
Result<std::optional<std::string>> State::confirmEmailLink(const std::string& token) {
    std::optional<std::string> email;
    auto r = db_->transaction([&](SqlConnection& c) -> Result<void> {
        // Deleting and reading in one statement spends the link: a second opening finds no row.
        auto rows = c.query("DELETE FROM email_links WHERE digest = ? RETURNING code, email, expires_at", {hashToken(token)});
        if (!rows) return Fail(rows.error());
        // Returning success here commits, so an expired link is deleted as well.
        if (rows->empty() || number(rows->front(), 2) < nowMs()) return {};
        // RETURNING shows whether a row matched. If the device has expired or gone, no address is
        // reported, yet the link stays spent.
        auto linked = c.query("UPDATE devices SET email = ? WHERE code = ? AND expires_at > ? RETURNING code",
                              {text(rows->front(), 1), text(rows->front(), 0), nowMs()});
        if (!linked) return Fail(linked.error());
        if (!linked->empty()) email = text(rows->front(), 1);
        return {};
    });
    if (!r) return Fail(r.error());
    return email;
}

// Expiry check and update are a single statement, so no explicit transaction is needed. False
// covers both an unknown and an expired code.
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
        // The expired row is left in place, so polls see Expired rather than Unknown until
        // registerDevice clears out rows more than a day past their expiry.
        if (number(row, 1) < nowMs()) {
            status = DeviceStatus::Expired;
            return {};
        }
        // A NULL email means that nobody has linked the code yet.
        if (!row[0]) {
            status = DeviceStatus::Pending;
            return {};
        }
        // The code is used up in the same transaction that issues the
        // token: two polls never both get one, and a failure between the
        // two loses neither (the code stays for the next poll).
        issued = Issued{token, *row[0]};
        if (auto d = c.query("DELETE FROM devices WHERE code = ?", {code}); !d) return Fail(d.error());
        // Only the digest goes to the database. An error returned here rolls back the deletion
        // above.
        if (auto i = issueIn(c, issued.email, hashToken(token)); !i) return i;
        status = DeviceStatus::Linked;
        return {};
    });
    if (!r) return Fail(r.error());
    // Written only after the transaction has returned without error; with another status or an
    // error, the caller's object keeps what it held.
    if (status == DeviceStatus::Linked) out = issued;
    return status;
}

}  // namespace tarvello::relay
