#include "relay/store/errors.hpp"

#include "relay/metrics/metrics.hpp"

namespace tarvello::relay {

const std::error_category& storeCategory() {
    struct Category : std::error_category {
        const char* name() const noexcept override { return "tarvello.relay.store"; }
        std::string message(int code) const override {
            // Without a default label, compilers can warn when a new StoreErrc has no text here;
            // values outside the enum fall through to "store error".
            switch (static_cast<StoreErrc>(code)) {
                case StoreErrc::invalid_token: return "invalid token";
                case StoreErrc::invalid_request: return "invalid request";
                case StoreErrc::name_in_use: return "name already in use";
                case StoreErrc::too_many_tunnels: return "too many tunnels for this token";
                case StoreErrc::no_port_left: return "no public TCP port left";
                case StoreErrc::unknown_subdomain: return "unknown subdomain";
                case StoreErrc::token_mismatch: return "token does not match this tunnel";
                case StoreErrc::wrong_type: return "tunnel assigned for another type";
                case StoreErrc::port_unavailable: return "public port unavailable";
                case StoreErrc::unknown_device: return "unknown or expired device code";
                case StoreErrc::unavailable: return "the relay's database is unavailable";
            }
            return "store error";
        }
    };
    // Categories compare by address, so every caller must get this same object.
    static const Category category;
    return category;
}

// StoreErrc converts to std::error_code through is_error_code_enum, so category and value must
// both match.
bool storeUnavailable(const Error& e) { return e.code() == StoreErrc::unavailable; }

void countRefusal(const Error& e) {
    const auto c = e.code();
    if (c.category() != storeCategory()) return;
    const int v = c.value();
    if (v >= static_cast<int>(StoreErrc::invalid_token) && v <= static_cast<int>(StoreErrc::port_unavailable))
        metrics::refused(static_cast<metrics::Refusal>(static_cast<int>(metrics::Refusal::invalid_token) + v - 1));
}

}  // namespace tarvello::relay
