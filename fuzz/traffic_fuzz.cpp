// libFuzzer target: an http tunnel's stream read by the request tap.
// Whatever the bytes and however they are split, what reaches the local
// service is exactly what the public client sent (when no Host is
// rewritten), and the recorder stays within its bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/traffic/http_stream.hpp"

using namespace tarvello::traffic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // First byte: piece size and whether the Host is rewritten; second: where
    // the requests end and the answers begin.
    const std::size_t piece = 1 + static_cast<unsigned char>(input[0]) % 32;
    const bool rewrite = static_cast<unsigned char>(input[0]) & 0x80;
    const std::string_view rest = input.substr(2);
    const std::size_t split = rest.size() * static_cast<unsigned char>(input[1]) / 255;
    const std::string_view requests = rest.substr(0, split), responses = rest.substr(split);

    auto recorder = std::make_shared<Recorder>(Recorder::Limits{.maxRequests = 8, .maxBytes = 4096, .bodyCap = 64});
    std::string toLocal;
    {
        TapOptions options{.hostHeader = std::nullopt, .recorder = recorder, .maxHeadSize = 512};
        if (rewrite) options.hostHeader = "localhost:3000";
        StreamTap tap(options);
        // Requests and answers interleaved, as a live stream would see them.
        std::size_t r = 0, a = 0;
        while (r < requests.size() || a < responses.size()) {
            if (r < requests.size()) {
                tap.fromPublic(requests.substr(r, piece), toLocal);
                r += piece;
            }
            if (a < responses.size()) {
                tap.fromLocal(responses.substr(a, piece));
                a += piece;
            }
        }
        tap.publicEnded(toLocal);
        tap.localEnded();
    }
    if (!rewrite && toLocal != requests) std::abort();
    if (recorder->count() > 8 || recorder->bytes() > 4096) std::abort();
    (void)recorder->list().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
