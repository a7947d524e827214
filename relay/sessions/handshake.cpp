/*
 * Turns the raw text of the control stream into a Handshake in one pass, and a single bad field
 * refuses the whole line.
 */
#include "relay/sessions/handshake.hpp"

#include <charconv>

#include "internal/text.hpp"
#include "relay/edge/parsers.hpp"

namespace tarvello::relay {

std::optional<Handshake> readHandshake(std::string_view text) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    auto fields = parseHandshakeLine(text.substr(0, nl));
    for (const char* key : {"token", "subdomain", "type", "local_port", "public_port"})
        if (!fields.contains(key)) return std::nullopt;
    for (const auto& [key, value] : fields)
        if (value.find('\0') != std::string::npos || !internal::validUtf8(value)) return std::nullopt;
    Handshake h{fields["token"], fields["subdomain"], fields["type"]};
    const std::string& port = fields["public_port"];
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), h.publicPort);
    // Parsing stops at the first character that does not fit, so the end is checked too: "80x"
    // would otherwise pass as 80.
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    return h;
}

}  // namespace tarvello::relay
