// Custom domains: a host name of the user's own (a CNAME to the relay) that
// serves one account's tunnel of a given name.
#include <fmt/format.h>

#include "internal/text.hpp"
#include "relay/store/rows.hpp"

namespace tarvello::relay {

using namespace detail;

// A DNS name of at least two labels, each 1-63 of a-z, 0-9 and '-' that
// neither starts nor ends with '-', 253 characters at most.
bool validHostName(const std::string& host) {
    if (host.empty() || host.size() > 253 || host.find('.') == std::string::npos) return false;
    std::size_t start = 0;
    while (start <= host.size()) {
        auto end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        const std::string_view label(host.data() + start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        start = end + 1;
    }
    return true;
}

Result<void> State::addDomain(const std::string& givenHost, const std::string& email, const std::string& name) {
    const std::string host = internal::asciiLower(givenHost);
    if (!validHostName(host))
        return Fail(storeError(StoreErrc::invalid_request, "\"" + givenHost + "\" is not a host name such as app.example.com"));
    const std::string suffix = "." + internal::asciiLower(options_.domain);
    if (host.ends_with(suffix) || host == internal::asciiLower(options_.domain))
        return Fail(storeError(StoreErrc::invalid_request,
                               host + " is under " + options_.domain + ", whose names are the tunnels' own"));
    if (!plausibleEmail(email)) return Fail(storeError(StoreErrc::invalid_request, "\"" + email + "\" is not an e-mail address"));
    if (!validName(name))
        return Fail(storeError(StoreErrc::invalid_request, "invalid subdomain \"" + name + "\": use 1-63 of a-z, 0-9 and -"));
    return db_->transaction([&](SqlConnection& c) -> Result<void> {
        auto owner = nameOwner(c, name);
        if (!owner) return Fail(owner.error());
        if (*owner && **owner != email)
            return Fail(storeError(StoreErrc::name_in_use, "subdomain " + name + " belongs to another account"));
        auto existing = c.query("SELECT email, name FROM domains WHERE host = ?", {host});
        if (!existing) return Fail(existing.error());
        if (!existing->empty())
            return Fail(storeError(StoreErrc::name_in_use, fmt::format("{} serves {} of {} already; remove it first", host,
                                                                       text(existing->front(), 1), text(existing->front(), 0))));
        auto put = c.query("INSERT INTO domains (host, email, name, added_at) VALUES (?, ?, ?, ?)", {host, email, name, nowMs()});
        if (!put) return Fail(put.error());
        // The name is the account's from now on, as if it had asked for it.
        auto reserve = c.query("INSERT INTO names (name, email) VALUES (?, ?) ON CONFLICT DO NOTHING", {name, email});
        if (!reserve) return Fail(reserve.error());
        return {};
    });
}

Result<bool> State::removeDomain(const std::string& host) {
    auto r = db_->query("DELETE FROM domains WHERE host = ? RETURNING host", {internal::asciiLower(host)});
    if (!r) return Fail(r.error());
    return !r->empty();
}

Result<std::vector<State::Domain>> State::domains() {
    auto rows = db_->query("SELECT host, email, name FROM domains ORDER BY host");
    if (!rows) return Fail(rows.error());
    std::vector<Domain> out;
    for (const auto& row : *rows) out.push_back({text(row, 0), text(row, 1), text(row, 2)});
    return out;
}

Result<State::DomainTunnel> State::domainTunnel(const std::string& host) {
    // The account's lease of that name (any of its tokens', and the name as
    // asked or as the subdomain it became); a live one first.
    auto rows = db_->query(
        "SELECT l.subdomain FROM domains d LEFT JOIN (leases l JOIN tokens t ON t.digest = l.token_digest) "
        "ON t.email = d.email AND (l.name = d.name OR l.subdomain = d.name) AND l.type IN ('http', 'tls') "
        "WHERE d.host = ? "
        "ORDER BY CASE l.state WHEN 'live' THEN 0 WHEN 'pending' THEN 1 ELSE 2 END LIMIT 1",
        {host});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return DomainTunnel{};
    return DomainTunnel{true, text(rows->front(), 0)};
}

}  // namespace tarvello::relay
