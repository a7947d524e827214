// Blocking HTTP client over libcurl. Each call uses its own handle, so calls
// from several threads at once are safe. Redirects are never followed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>

#include "internal/error.hpp"

namespace tarvello::internal {

// Shared between a request and whoever may want to abandon it from another
// thread; a cancelled request fails within about a second.
class CancelFlag {
public:
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string contentType;  // sent as Content-Type when not empty
    std::string body;
    std::chrono::milliseconds timeout{0};  // whole request; 0 = none
    std::size_t maxBody = std::numeric_limits<std::size_t>::max();  // bytes kept
    bool headOnly = false;  // stop once the response head has arrived
    std::shared_ptr<const CancelFlag> cancel;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// The connect phase is bounded so an unreachable host cannot hang a caller.
inline constexpr std::chrono::seconds kConnectTimeout{15};

// Sends the request; an error means no HTTP answer arrived.
Result<HttpResponse> HttpDo(const HttpRequest& request);

Result<HttpResponse> PostForm(const std::string& url, const std::string& body,
                              std::shared_ptr<const CancelFlag> cancel = nullptr);

}  // namespace tarvello::internal
