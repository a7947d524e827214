// The relay's log on stderr. Texts from the outside (subdomains, peers'
// diagnostics) may hold anything, so control characters are escaped; and a
// flood of one kind of line (a hostile peer can cause one per frame) is
// printed once and then counted.
#pragma once

#include <string>
#include <string_view>

namespace tarvello::relay {

// Writes "relay: TEXT" unless it repeats the line before it (digits aside).
void logLine(std::string_view text);
// Control characters and bytes that are not UTF-8 as \xNN.
std::string escapeForLog(std::string_view text);

}  // namespace tarvello::relay
