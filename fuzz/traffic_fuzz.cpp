// libFuzzer target: an http tunnel's stream read by the request tap.
// Whatever the bytes and however they are split, what reaches the local
// service is exactly what the public client sent (when no Host is
// rewritten and no rules apply), and the recorder stays within its bounds.
// With rules (answers' heads edited on their way back), a refused request
// lets nothing more through to the local service.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/traffic/http_stream.hpp"

using namespace tarvello::traffic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // First byte: piece size, whether the Host is rewritten and whether
    // rules apply; second: where the requests end and the answers begin.
    const std::size_t piece = 1 + static_cast<unsigned char>(input[0]) % 32;
    const bool rewrite = static_cast<unsigned char>(input[0]) & 0x80;
    const bool ruled = static_cast<unsigned char>(input[0]) & 0x40;
    const std::string_view rest = input.substr(2);
    const std::size_t split = rest.size() * static_cast<unsigned char>(input[1]) / 255;
    const std::string_view requests = rest.substr(0, split), responses = rest.substr(split);

    auto recorder = std::make_shared<Recorder>(Recorder::Limits{.maxRequests = 8, .maxBytes = 4096, .bodyCap = 64});
    std::string toLocal, back;
    {
        TapOptions options{.hostHeader = std::nullopt, .recorder = recorder, .rules = nullptr, .maxHeadSize = 512};
        if (rewrite) options.hostHeader = "localhost:3000";
        if (ruled) {
            static const auto rules = [] {
                AccessSettings settings;
                settings.basicAuth = {"a:b"};
                settings.requestHeaderAdd = {"X-Team: blue"};
                settings.responseHeaderAdd = {"X-Frame-Options: DENY"};
                settings.responseHeaderRemove = {"server"};
                std::string why;
                return std::make_shared<const AccessRules>(*AccessRules::make(settings, why));
            }();
            options.rules = rules;
        }
        StreamTap tap(options);
        bool refusedSent = false;
        // Requests and answers interleaved, as a live stream would see them.
        std::size_t r = 0, a = 0;
        while (r < requests.size() || a < responses.size()) {
            if (r < requests.size()) {
                const std::size_t before = toLocal.size();
                tap.fromPublic(requests.substr(r, piece), toLocal);
                if (refusedSent && toLocal.size() != before) std::abort();
                r += piece;
            }
            if (a < responses.size()) {
                if (ruled) tap.fromLocal(responses.substr(a, piece), &back);
                else tap.fromLocal(responses.substr(a, piece));
                a += piece;
            }
            if (tap.takeRefusal()) refusedSent = true;
        }
        tap.publicEnded(toLocal);
        tap.localEnded(ruled ? &back : nullptr);
    }
    if (!rewrite && !ruled && toLocal != requests) std::abort();
    if (recorder->count() > 8 || recorder->bytes() > 4096) std::abort();
    (void)recorder->list().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
