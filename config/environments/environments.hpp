// The service environments: one record type and the built-in presets.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarvello::environments {

struct Config {
    std::string BaseURL;       // API base: scheme and host, no path, no trailing slash
    std::string BaseDomain;    // public tunnel domain; also completes relay TLS names
    std::string SupportEmail;  // shown to terminal users
    std::chrono::nanoseconds CacheTTL{};
    std::int64_t MaxCachedSessions = 0;

    bool operator==(const Config&) const = default;
};

// Shared by both deployments; never handed out by Load.
extern const Config Base;
// Copies of Base with only BaseURL replaced, made before main runs.
extern const Config Development;
extern const Config Production;

}  // namespace tarvello::environments
