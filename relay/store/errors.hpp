// Why the relay's store refused or failed a call. Callers decide by these
// codes, never by the text: the API maps them to statuses and the session
// handshake to its answer, each in one place. The texts a client sees stay
// with the error that carries the code ("subdomain NAME is already in use").
//
// `unavailable` is the one code that is not a refusal: the database failed
// (a lost connection, a full disk, a timeout) and the same call may work in
// a moment. It never reaches a client as a final answer, and its text, which
// is the database's own, stays in the relay's log.
#pragma once

#include <string>
#include <system_error>

#include "internal/error.hpp"

namespace tarvello::relay {

enum class StoreErrc {
    invalid_token = 1,   // no account has this token
    invalid_request,     // a name, type or fingerprint the store does not take
    name_in_use,         // held by a live session, or another account's name
    too_many_tunnels,    // the token's limit of tunnels
    no_port_left,        // every public TCP port is leased
    unknown_subdomain,   // no lease, and none can be made again
    token_mismatch,      // the lease is another token's
    wrong_type,          // the lease is for another tunnel type
    port_unavailable,    // a returning tcp tunnel's port is leased again
    unknown_device,      // no such device code, or it expired
    unavailable,         // the database failed; try again
};

const std::error_category& storeCategory();
inline std::error_code make_error_code(StoreErrc e) { return {static_cast<int>(e), storeCategory()}; }

// An error with `code` and the text a client is shown.
inline Error storeError(StoreErrc code, std::string text) { return Error(make_error_code(code), std::move(text)); }

// Whether `e` is the database failing rather than a refusal.
bool storeUnavailable(const Error& e);
// A refusal of the store's (an assignment's, a handshake's) counted by its kind.
void countRefusal(const Error& e);

}  // namespace tarvello::relay

template <>
struct std::is_error_code_enum<tarvello::relay::StoreErrc> : std::true_type {};
