// The relay's parsers of outside input that need no network code: the start
// of a public TLS connection and the client's handshake line. Kept apart so
// that fuzz targets build them alone.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvello::relay {

// What the first bytes of a public TLS connection say so far.
struct HelloScan {
    enum class State { NeedMore, Invalid, Complete };
    State state = State::NeedMore;
    std::string serverName;  // when Complete; empty if the hello names none
};

// Reads a ClientHello from the TLS records at the start of `bytes`; it may
// span several records. Invalid: not TLS, not a ClientHello, larger than
// `maxSize`, malformed, or naming more than one server.
HelloScan scanClientHello(std::string_view bytes, std::size_t maxSize);

// The server name of a complete ClientHello; nullopt otherwise.
std::optional<std::string> parseSNI(std::string_view bytes);

// "k=v k=v ...": the fields of a handshake line (without its line feed).
std::map<std::string, std::string> parseHandshakeLine(std::string_view line);

}  // namespace tarvello::relay
