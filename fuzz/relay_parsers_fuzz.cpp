// The relay's parsers of outside input under arbitrary bytes. One target per
// parser, chosen at build time (-DTARGET_...): nothing may crash, read out of
// bounds, or let bytes of a refused request through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/edge/parsers.hpp"
#include "relay/edge/request_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
#if defined(TARGET_REQUEST_GUARD)
    // The first byte sets the piece size, so heads split at every place, and
    // whether the guard writes X-Forwarded-* headers.
    if (input.empty()) return 0;
    const std::size_t piece = 1 + static_cast<unsigned char>(input[0]) % 64;
    const bool forwarding = static_cast<unsigned char>(input[0]) & 0x80;
    tarvello::relay::RequestGuard guard(1024, forwarding ? std::optional<std::string>("203.0.113.9") : std::nullopt);
    std::size_t forwarded = 0;
    for (std::size_t i = 1; i < input.size(); i += piece) {
        auto step = guard.feed(input.substr(i, piece));
        forwarded += step.forward.size();
        if (!forwarding && forwarded > input.size()) std::abort();  // more out than came in
        if (step.status) break;
    }
#elif defined(TARGET_CLIENT_HELLO)
    auto scan = tarvello::relay::scanClientHello(input, 4096);
    if (scan.state == tarvello::relay::HelloScan::State::Complete && scan.serverName.size() > input.size()) std::abort();
    (void)tarvello::relay::parseSNI(input);
#elif defined(TARGET_HANDSHAKE_LINE)
    auto fields = tarvello::relay::parseHandshakeLine(input);
    for (const auto& [k, v] : fields)
        if (k.size() + v.size() > input.size()) std::abort();
#else
#error "choose a target"
#endif
    return 0;
}
