// The handshake line a client sends on its control stream, "k=v k=v ...\n",
// and what the relay requires of it before anything reaches the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvello::relay {

struct Handshake {
    std::string token, subdomain, type;
    std::int64_t publicPort = 0;
};

// The fields of the line (up to its line feed; `text` may hold more). Nothing
// when the line has no line feed, lacks a field (token, subdomain, type,
// local_port, public_port), has a public_port that is not a number, or holds
// a NUL or bytes that are not UTF-8 in any field: what reaches the store is
// text a database keeps whole.
std::optional<Handshake> readHandshake(std::string_view text);

}  // namespace tarvello::relay
