// A front door for a cpp-httplib server. The library parses and routes the
// requests; the connections are accepted and waited on here. A connection
// holds one of the workers only while a request of its own has arrived (its
// head is whole) and is being answered. Heads that trickle in, TLS
// handshakes, and connections kept alive between requests wait in one poll
// set at no cost of a thread, and are cut when their time is up: a request
// must arrive whole within a time limit however slowly its bytes come. One
// address holds at most a few connections, and running out of descriptors
// pauses accepting instead of spinning.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/error.hpp"

namespace httplib {
class Server;
}

struct ssl_ctx_st;

namespace tarvello::internal {

class HttpFrontDoor {
public:
    struct Limits {
        int workers = 16;       // requests answered at once
        int connections = 272;  // open connections in all, answered or waiting
        int perAddress = 16;    // open connections from one address; 0: no cap
        std::chrono::milliseconds requestTime{std::chrono::seconds(30)};  // from a request's first byte to its last
        std::function<void(const std::string&)> log;  // refused connections, for the operator; may be empty
    };

    explicit HttpFrontDoor(Limits limits);
    ~HttpFrontDoor();
    HttpFrontDoor(const HttpFrontDoor&) = delete;
    HttpFrontDoor& operator=(const HttpFrontDoor&) = delete;

    // The routes and the library's settings (body limit, read and write
    // timeouts, keep-alive) are set on this.
    httplib::Server& routes();

    // Serves HTTPS with this certificate chain and key (PEM files).
    Result<void> useTLS(const std::string& certFile, const std::string& keyFile);
    // Serves HTTPS with the certificate `choose` gives for the ClientHello's
    // server name ("" without one), asked anew for every connection (so a
    // renewed one serves at once); a name it has none for is refused.
    using CertificateChoice = std::function<std::shared_ptr<ssl_ctx_st>(std::string_view serverName)>;
    Result<void> useTLS(CertificateChoice choose);
    // May be called again after a failure (another port, say).
    Result<void> bind(const std::string& host, int port);
    // The port bound (the one the system picked for port 0); 0 before bind.
    int port() const;
    // Accepts and serves until Stop; returns when every connection is closed.
    void serve();
    // From any thread, after bind, before or during serve: stops accepting
    // and cuts the open connections.
    void Stop();

    // From a handler: the connection closes after this answer. For answers
    // given on the head alone: the body that follows is not read, and must
    // not be taken for the next request.
    static void closeAfterAnswer();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvello::internal
