// The API's front door. The HTTP library parses and routes the requests, but
// the connections are accepted and served here: one address holds at most a
// few of the workers, a request must arrive whole within a time limit however
// slowly its bytes trickle in, and running out of descriptors pauses accepting
// instead of spinning.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/error.hpp"

namespace httplib {
class Server;
}

namespace tarvello::relay {

class ApiServer {
public:
    struct Limits {
        int workers = 16;         // requests served at once
        int queued = 256;         // accepted connections waiting for a worker
        int perAddress = 16;      // connections from one address, served or waiting; 0: no cap
        std::chrono::milliseconds requestTime{std::chrono::seconds(30)};  // from a request's first byte to its last
    };

    explicit ApiServer(Limits limits);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // The routes and the library's settings (body limit, read and write
    // timeouts, keep-alive) are set on this.
    httplib::Server& routes();

    // Serves HTTPS with this certificate chain and key (PEM files).
    Result<void> useTLS(const std::string& certFile, const std::string& keyFile);
    Result<void> bind(const std::string& host, int port);
    // The port bound (the one the system picked for port 0); 0 before bind.
    int port() const;
    // Accepts and serves until Stop; returns when every connection is closed.
    void serve();
    // From any thread: stops accepting and cuts the open connections.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvello::relay
