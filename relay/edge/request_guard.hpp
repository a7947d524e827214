// What a public client sends on one HTTP connection, request by request. The
// relay routes a connection by the Host of its first request; every later
// request on the same connection (keep-alive, pipelined) must name the same
// host, or it would be delivered into another tenant's tunnel. Bytes of a
// request leave the guard only once its head has been read and accepted.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvello::relay {

class RequestGuard {
public:
    // With `forwardedFor` (the public client's address), every request's
    // X-Forwarded-For, X-Forwarded-Proto and X-Forwarded-Host are replaced
    // with what the relay saw, so the local service can trust them;
    // `proto` is the scheme the visitor used ("http", or "https" where the
    // relay decrypted it).
    explicit RequestGuard(std::size_t maxHeadSize, std::optional<std::string> forwardedFor = std::nullopt,
                          std::string proto = "http");
    ~RequestGuard();
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;

    struct Step {
        std::string forward;  // bytes cleared for the tunnel, in order
        int status = 0;       // non-zero: stop, answer with this status and close
        std::string reason;   // the status line's reason phrase
        std::string detail;   // one sentence for the error page
    };
    // Feeds the next bytes from the client. After a rejection the guard
    // takes nothing more.
    Step feed(std::string_view data);

    // The host the connection is routed by (lower case, without the port),
    // once the first request's head has been accepted.
    const std::optional<std::string>& host() const { return host_; }
    // The first request's target ("/path?query"), once its head was accepted.
    const std::string& target() const { return target_; }
    // True once the connection was upgraded (WebSocket and the like): from
    // then on bytes pass through unparsed.
    bool upgraded() const { return upgraded_; }
    // The tunnel's answers on their way back to the client, read so that a
    // refused request is answered only after the answers to the requests
    // let through before it. Bytes that do not read as HTTP/1 answers stop
    // the count.
    void answerBytes(std::string_view data);
    // Every request let through so far has had its whole answer, or the
    // answers stopped reading as HTTP/1 (nothing is gained by waiting then).
    bool answered() const;

    // No request is arriving: the last one has ended and nothing of the
    // next is here yet.
    bool betweenRequests() const { return !inBody_ && held_.empty() && !upgraded_ && !rejected_; }

    // "Host: a.b:80" -> "a.b"; "[::1]:80" -> "[::1]"; lower case.
    static std::string normalizeHost(std::string_view host);

    struct Parser;
    struct Answers;

private:
    std::unique_ptr<Parser> parser_;
    std::unique_ptr<Answers> answers_;
    std::size_t maxHeadSize_;
    std::optional<std::string> forwardedFor_;
    std::string proto_;
    std::string target_;
    std::string held_;  // bytes of a request whose head is not yet accepted
    bool inBody_ = false;
    bool upgraded_ = false;
    bool rejected_ = false;
    std::optional<std::string> host_;
};

}  // namespace tarvello::relay
