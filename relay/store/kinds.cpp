/*
 * Turns the three enums into their words and back by searching one constant table per enum. Both
 * directions read the same table, so a word written by nameOf() is one the matching reader
 * accepts. The public functions only bind a table to one of two shared templates.
 */
#include "relay/store/kinds.hpp"

#include <array>
#include <utility>

namespace tarvello::relay {
namespace {

// Each enum's words, in the order of its values.
constexpr std::array kTunnelTypes{std::pair{TunnelType::http, "http"}, std::pair{TunnelType::tcp, "tcp"},
                                  std::pair{TunnelType::tls, "tls"}};
constexpr std::array kLeaseStates{std::pair{LeaseState::pending, "pending"}, std::pair{LeaseState::live, "live"},
                                  std::pair{LeaseState::released, "released"}};
constexpr std::array kSignInModes{std::pair{SignInMode::open, "open"}, std::pair{SignInMode::invite, "invite"},
                                  std::pair{SignInMode::email, "email"}};

template <typename Words, typename E>
std::string_view wordOf(const Words& words, E value) {
    for (const auto& [v, word] : words)
        if (v == value) return word;
    // A value without a row gives an empty view, not an error, so a new enumerator needs its row
    // above.
    return {};
}

// E stands first because it appears only in the return type and can't be deduced; callers name it
// and Words follows from the table.
template <typename E, typename Words>
std::optional<E> valueOf(const Words& words, std::string_view word) {
    for (const auto& [v, w] : words)
        if (word == w) return v;
    return std::nullopt;
}

}  // namespace

std::string_view nameOf(TunnelType type) { return wordOf(kTunnelTypes, type); }
std::optional<TunnelType> tunnelTypeNamed(std::string_view word) { return valueOf<TunnelType>(kTunnelTypes, word); }
std::string_view nameOf(LeaseState state) { return wordOf(kLeaseStates, state); }
std::optional<LeaseState> leaseStateNamed(std::string_view word) { return valueOf<LeaseState>(kLeaseStates, word); }
std::string_view nameOf(SignInMode mode) { return wordOf(kSignInModes, mode); }
std::optional<SignInMode> signInModeNamed(std::string_view word) { return valueOf<SignInMode>(kSignInModes, word); }

}  // namespace tarvello::relay
