/*
 * Works out the settings from three environment variables: TARVELLO_ENV picks a built-in set, then
 * TARVELLO_API_URL and TARVELLO_DOMAIN replace single values in it. select() does the work and
 * returns a message, empty on success. check() passes that message to its caller, while Load()
 * prints it and ends the process. The variables are read again on each call.
 */
#include "config/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "internal/text.hpp"
#include "internal/timefmt.hpp"

namespace tarvello::config {
namespace {

// `set` tells an empty variable from an absent one: an empty TARVELLO_API_URL is checked and
// refused, an absent one keeps the built-in value.
std::string envOr(const char* name, bool& set) {
    const char* v = std::getenv(name);
    set = v != nullptr;
    return v ? v : "";
}

bool isLoopbackHost(std::string_view host) {
    return host == "localhost" || host == "[::1]" || host.ends_with(".localhost") || host.starts_with("127.");
}

// TARVELLO_API_URL must look like a BaseURL: scheme and host (with optional
// port), nothing after it; plain http only towards this machine.
std::string checkAPIURL(std::string_view url) {
    std::string_view rest;
    bool plain = false;
    if (internal::startsWith(url, "https://")) {
        rest = url.substr(8);
    } else if (internal::startsWith(url, "http://")) {
        rest = url.substr(7);
        plain = true;
    } else {
        return fmt::format("invalid TARVELLO_API_URL={}  (must start with https:// or http://)", internal::quote(url));
    }
    if (rest.empty() || rest.front() == ':' || rest.front() == '/')
        return fmt::format("invalid TARVELLO_API_URL={}  (must name a host)", internal::quote(url));
    if (rest.find_first_of("/?#") != std::string_view::npos)
        return fmt::format("invalid TARVELLO_API_URL={}  (no path and no trailing slash)", internal::quote(url));
    std::string_view host = internal::hostPart(rest);
    if (plain && !isLoopbackHost(host))
        return fmt::format("invalid TARVELLO_API_URL={}  (http:// is allowed only for loopback hosts)",
                           internal::quote(url));
    return {};
}

std::string checkDomain(std::string_view domain) {
    // The test for empty comes first because front() and back() are undefined on an empty view.
    if (domain.empty() || domain.find_first_of("/:@ \t") != std::string_view::npos || domain.front() == '.' ||
        domain.back() == '.')
        return fmt::format("invalid TARVELLO_DOMAIN={}  (must be a plain domain name)", internal::quote(domain));
    return {};
}

// `out` may be partly filled when a message comes back, so it counts only if the message is empty.
std::string select(environments::Config& out) {
    bool set = false;
    std::string env = envOr("TARVELLO_ENV", set);
    if (env.empty()) env = "production";
    if (env == "production") out = environments::Production;
    else if (env == "development") out = environments::Development;
    else return fmt::format("unknown TARVELLO_ENV={}  (valid values: development, production)", internal::quote(env));

    std::string api = envOr("TARVELLO_API_URL", set);
    if (set) {
        if (auto msg = checkAPIURL(api); !msg.empty()) return msg;
        out.BaseURL = api;
    }
    std::string domain = envOr("TARVELLO_DOMAIN", set);
    if (set) {
        if (auto msg = checkDomain(domain); !msg.empty()) return msg;
        out.BaseDomain = domain;
    }
    return {};
}

}  // namespace

std::string check() {
    environments::Config c;
    return select(c);
}

environments::Config Load() {
    environments::Config c;
    if (auto msg = select(c); !msg.empty()) {
        // _Exit() does not flush the streams, so both are flushed by hand; stdout goes first, to
        // keep earlier output ahead of the message.
        std::fflush(stdout);
        std::fprintf(stderr, "%s%s\n", internal::dateTimeStamp().c_str(), msg.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return c;
}

}  // namespace tarvello::config
