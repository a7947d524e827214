// A self-signed certificate for a relay that has none of its own.
#pragma once

#include <string>
#include <vector>

#include "internal/error.hpp"

namespace tarvello::internal {

struct PemPair {
    std::string certificate;
    std::string privateKey;
};

// P-256 key and a certificate valid for ten years for `dnsNames` (the
// first is also the common name) and 127.0.0.1.
Result<PemPair> generateSelfSigned(const std::vector<std::string>& dnsNames);

}  // namespace tarvello::internal
