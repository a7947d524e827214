// HTTP client over libcurl: a blocking call for threads that may wait, and an
// awaitable one that runs on the caller's event loop. Each call uses its own
// handle, so calls from several threads at once are safe. Redirects are never
// followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "internal/error.hpp"

namespace tarvello::internal {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string contentType;  // sent as Content-Type when not empty
    std::string body;
    std::chrono::milliseconds timeout{0};  // whole request; 0 = none
    std::size_t maxBody = std::numeric_limits<std::size_t>::max();  // bytes kept
    bool headOnly = false;  // stop once the response head has arrived
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, as they came
    // The first header of that name (any case), or "".
    std::string header(std::string_view name) const;
};

// The connect phase is bounded so an unreachable host cannot hang a caller.
inline constexpr std::chrono::seconds kConnectTimeout{15};

// Sends the request; an error means no HTTP answer arrived.
Result<HttpResponse> httpDo(const HttpRequest& request);

// The same request on the awaiting coroutine's event loop, without a thread.
// Cancelling the awaiting operation (a `||` that another branch wins) drops
// the transfer at once.
asio::awaitable<Result<HttpResponse>> awaitHttp(HttpRequest request);

// A POST of an already encoded form body.
HttpRequest formPost(std::string url, std::string encodedBody);

}  // namespace tarvello::internal
