// The relay's log on stderr. Texts from the outside (subdomains, peers'
// diagnostics) may hold anything, so control characters are escaped; and a
// flood of one kind of line (a hostile peer can cause one per frame) is
// printed once in ten seconds and otherwise counted.
#pragma once

#include <string>
#include <string_view>

namespace tarvello::relay {

// Writes "relay: TEXT" unless a line of the same kind (the same but for its
// numbers) was written in the last ten seconds; those are counted, and the
// count is written before the next line of that kind.
void logLine(std::string_view text);
// Control characters and bytes that are not UTF-8 as \xNN.
std::string escapeForLog(std::string_view text);

}  // namespace tarvello::relay
