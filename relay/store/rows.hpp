// Shared by the store's files, not by anyone else: reading rows, the clock
// the nodes share, token digests, and the lease queries several calls make
// inside their transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay/store/sql/database.hpp"
#include "relay/store/store.hpp"
#include "relay/store/errors.hpp"

namespace tarvello::relay::detail {

std::string sha256(const std::string& s);
// Compares digests in constant time.
bool sameDigest(const std::string& a, const std::string& b);
// Milliseconds since the epoch: nodes sharing one database share this clock.
std::int64_t nowMs();

// A column as text ("" for NULL), or as a number (0 for NULL).
std::string text(const SqlRow& row, std::size_t i);
std::int64_t number(const SqlRow& row, std::size_t i);

inline constexpr const char* kLeaseColumns = "subdomain, token_digest, type, port, public_url, state, holder, expires_at, name, node";

struct LeaseRow {
    Assignment a;
    LeaseState state = LeaseState::pending;
    std::string holder, name;
    std::int64_t expiresAt = 0;
};
LeaseRow leaseOf(const SqlRow& row);

Result<std::optional<LeaseRow>> findLease(SqlConnection& c, const std::string& subdomain);
Result<std::optional<std::string>> accountOfDigest(SqlConnection& c, const std::string& digest);
Result<std::optional<std::string>> nameOwner(SqlConnection& c, const std::string& name);
// The subdomain a token gets for a name: the name and four hex digits of a
// digest, so every token of an account has its own address for a name.
std::string subdomainFor(const std::string& digest, const std::string& name);
// Leases a token holds or has just been handed (pending and not expired):
// these count against its limit. Counted up to `limit`, which is all a
// check against the limit needs.
Result<int> countHeld(SqlConnection& c, const std::string& digest, const std::string& except, bool liveOnly, int limit);
// A new pending lease, and its name reserved for the account if still free.
Result<void> insertPending(SqlConnection& c, const Assignment& a, const std::string& name, const std::string& email,
                           std::int64_t expires, const std::string& requester = {});
// Deletes leases whose grace period is over (only tcp ones: `tcpOnly`); how many.
Result<int> sweepExpired(SqlConnection& c, bool tcpOnly = false);

}  // namespace tarvello::relay::detail
