// The states the relay keeps, as types: a tunnel's type, a lease's state and
// the relay's sign-in mode. Each has one word, the one the API, the handshake
// line, the flags and the database use; nameOf() gives it and the ...Named()
// functions read it (nothing for any other text).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvello::relay {

enum class TunnelType { http, tcp, tls };
std::string_view nameOf(TunnelType type);
std::optional<TunnelType> tunnelTypeNamed(std::string_view word);

// Pending from its assignment until a session takes it up, live while a
// session holds it, released when that session ends.
enum class LeaseState { pending, live, released };
std::string_view nameOf(LeaseState state);
std::optional<LeaseState> leaseStateNamed(std::string_view word);

// Who may sign in: any address (open), invited ones (invite), or whoever
// follows a mailed link (email).
enum class SignInMode { open, invite, email };
std::string_view nameOf(SignInMode mode);
std::optional<SignInMode> signInModeNamed(std::string_view word);

}  // namespace tarvello::relay
