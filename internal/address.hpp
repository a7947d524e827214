// Network addresses as text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/error.hpp"

namespace tarvello::internal {

// "host:port" as a dialer splits it: brackets around an IPv6 host (removed),
// exactly one colon otherwise; errors read "address A: missing port in address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace tarvello::internal
