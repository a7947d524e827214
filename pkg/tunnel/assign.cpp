// The assignment request: which relay, subdomain, port and URL a run gets.
#include <fmt/format.h>

#include "debuglog/debuglog.hpp"
#include "internal/json.hpp"
#include "internal/text.hpp"
#include "pkg/tunnel/internal.hpp"

namespace tarvello::tunnel {
namespace {

// The terminal codes underline the address in bright red and make it a link. The address is passed
// twice, as the link's target and as its visible text; the empty link after it closes the link,
// and the last code resets the style.
std::string updateLink(const Config& cfg) {
    std::string url = cfg.BaseURL + "/dashboard";
    return fmt::format("\x1b[4;91m\x1b]8;;{}\a{}\x1b]8;;\a\x1b[0m", url, url);
}

// Decodes an assignment the way the service's answers are read: the first
// JSON value only, unknown keys ignored, case-insensitive fallback, null
// leaves a field empty, a wrong type fails.
std::optional<AssignResponse> decodeAssign(std::string_view body, std::string& why) {
    auto value = internal::parseFirstValue(body);
    if (!value) {
        why = body.empty() ? "EOF" : "invalid JSON";
        return std::nullopt;
    }
    AssignResponse r;
    if (value->is_null()) return r;
    if (!value->is_object()) {
        why = "cannot decode " + std::string(value->type_name()) + " into an assignment";
        return std::nullopt;
    }
    // Stops at the first field of the wrong type. What was filled in by then is dropped with `r`,
    // so a caller never gets half an assignment.
    bool ok = internal::decodeString(*value, "server_addr", r.ServerAddr) &&
              internal::decodeString(*value, "subdomain", r.Subdomain) &&
              internal::decodeInt64(*value, "public_port", r.PublicPort) &&
              internal::decodeString(*value, "public_url", r.PublicURL) &&
              internal::decodeString(*value, "message", r.Message) && internal::decodeString(*value, "error", r.Error);
    if (!ok) {
        why = "a field has the wrong JSON type";
        return std::nullopt;
    }
    return r;
}

}  // namespace

Error fatalError(Error inner) { return Error::fatal(std::move(inner)); }

// The strings are taken by value so that they live in the coroutine while it is suspended. `cfg`
// is a reference, so the caller must keep it alive until the result is there.
asio::awaitable<Result<AssignResponse>> assignTunnel(const Config& cfg, std::string token, std::string domain,
                                                     std::string version, std::string protocol) {
    const std::string url = cfg.BaseURL + "/tunnels/assign";
    const std::string body =
        internal::formEncode({{"token", token}, {"name", domain}, {"version", version}, {"type", protocol}});
    // The token is part of the form but is left out of the log fields.
    debuglog::Log("debug", "assigning tunnel", {{"api_url", url}, {"domain", domain}, {"protocol", protocol}});

    auto resp = co_await internal::awaitHttp(internal::formPost(url, body));
    if (!resp) {
        debuglog::Log("error", "assign request failed", {{"error", resp.error().text()}});
        co_return Fail(Error(fmt::format("cannot reach {}: {}", url, resp.error().text()), resp.error()));
    }

    // 426 is HTTP's "Upgrade Required", and the only status looked at here. Other answers are
    // judged by their body, so an error status with a JSON "error" is reported below with the
    // service's own text.
    if (resp->status == 426) {
        std::string link = updateLink(cfg);
        std::string minVersion;
        auto value = internal::parseFirstValue(resp->body);
        bool decoded = value && (value->is_null() || value->is_object());
        if (decoded && value->is_object()) {
            std::string ignored;
            // "error" is decoded only to check its type. If either field has the wrong type, or no
            // minimum version is given, the shorter message is used.
            decoded = internal::decodeString(*value, "error", ignored) &&
                      internal::decodeString(*value, "min_version", minVersion);
        }
        if (!decoded || minVersion.empty())
            co_return Fail(fatalError(Error(fmt::format("client outdated. Please update at: {}", link))));
        co_return Fail(fatalError(Error(fmt::format("client outdated (current: {}, minimum: {})\n\nPlease update at: {}",
                                                 version, minVersion, link))));
    }

    std::string why;
    auto decoded = decodeAssign(resp->body, why);
    if (!decoded) {
        debuglog::Log("error", "invalid response from server", {{"error", why}});
        co_return Fail("invalid response from server");
    }
    // A non-empty error outweighs any assignment fields sent with it.
    if (!decoded->Error.empty()) {
        debuglog::Log("error", "assign error", {{"error", decoded->Error}});
        std::string message = decoded->Error;
        // Matches the service's wording, so the hint appears only while its message contains this
        // phrase.
        if (message.find("already in use") != std::string::npos)
            message += "\n\nTry again in a minute or choose a different name.";
        co_return Fail(fatalError(Error(message)));
    }
    debuglog::Log("debug", "assign response",
                  {{"server_addr", decoded->ServerAddr},
                   {"subdomain", decoded->Subdomain},
                   {"public_port", decoded->PublicPort},
                   {"public_url", decoded->PublicURL}});
    co_return *decoded;
}

}  // namespace tarvello::tunnel
