// One tunnel run: assignment, relay connection, forwarding, readiness and
// reconnection. Both front ends make a fresh Tunnel per run and call Run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/error.hpp"
#include "pkg/traffic/http_stream.hpp"
#include "multiplexer/session.hpp"

namespace tarvello::tunnel {

using namespace std::chrono_literals;

// The assignment as the service sends it.
struct AssignResponse {
    std::string ServerAddr;  // "host:port" of the relay
    std::string Subdomain;
    std::int64_t PublicPort = 0;
    std::string PublicURL;
    std::string Message;
    std::string Error;

    bool operator==(const AssignResponse&) const = default;
};

// Present: callback mode (the desktop window). Absent: terminal mode.
using StatusCallback = std::function<void(const std::string&)>;

// Every time limit and pause of a run. The defaults are the product's values;
// tests pass shorter ones. Users cannot change them.
struct Timings {
    std::chrono::milliseconds firstPause = 1s;  // reconnect pauses: 1, 2, 4, ... 32
    std::chrono::milliseconds dialTimeout = 30s;
    std::chrono::milliseconds readinessDeadline = 120s;
    std::chrono::milliseconds probeInterval = 2s;
    std::chrono::milliseconds probeTimeout = 10s;
    std::chrono::milliseconds spinnerTick = 100ms;
    multiplexer::Settings session;
    // Where terminal mode writes; stdout (flushed per write) when empty.
    std::function<void(const std::string&)> out;
};

class Tunnel {
public:
    Tunnel();
    explicit Tunnel(Timings timings);
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Blocks for the whole run and always ends with an error: a final error's
    // text, "assignment failed: %w", or "tunnel closed: max reconnect attempts reached".
    Error Run(int port, const std::string& token, const std::string& domain, const std::string& version,
              const std::string& protocol, StatusCallback onStatus);
    Error RunHTTP(int port, const std::string& token, const std::string& domain, const std::string& version,
                  StatusCallback onStatus);
    Error RunTCP(int port, const std::string& token, const std::string& domain, const std::string& version,
                 StatusCallback onStatus);
    Error RunTLS(int port, const std::string& token, const std::string& domain, const std::string& version,
                 StatusCallback onStatus);

    // For http runs, set before Run: requests are read on their way to the
    // local service, to rewrite their Host and to record them.
    void SetHttpTap(traffic::TapOptions tap);
    // Terminal mode: text printed once, after the first connection's
    // readiness line (the inspector's address, for one).
    void SetNotice(std::string text);

    // Ends the run from any thread at any moment, promptly; returns at once.
    void Stop();
    bool Stopped() const;

    struct State;  // shared with the run's helpers

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarvello::tunnel
