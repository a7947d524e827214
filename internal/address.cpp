/*
 * Splits an address into host and port texts, without checking that either is non-empty or that
 * the port is a number.
 */
#include "internal/address.hpp"

#include <fmt/format.h>

namespace tarvello::internal {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
    const std::string addr(address);
    auto missing = [&] { return Fail(fmt::format("address {}: missing port in address", addr)); };
    if (!addr.empty() && addr.front() == '[') {
        auto close = addr.find(']');
        if (close == std::string::npos) return Fail(fmt::format("address {}: missing ']' in address", addr));
        if (close + 1 >= addr.size() || addr[close + 1] != ':') return missing();
        // For "[::1]:80" close is 4: the host is 3 characters from index 1, the port starts at
        // index 6.
        return std::pair{addr.substr(1, close - 1), addr.substr(close + 2)};
    }
    auto colon = addr.find(':');
    if (colon == std::string::npos) return missing();
    if (addr.find(':', colon + 1) != std::string::npos) return Fail(fmt::format("address {}: too many colons in address", addr));
    return std::pair{addr.substr(0, colon), addr.substr(colon + 1)};
}

}  // namespace tarvello::internal
