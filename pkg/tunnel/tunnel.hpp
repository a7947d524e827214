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

// What a run reports, in order, on the run's thread. Each front end renders
// these its own way; the texts users see are made from them in one place per
// front end (the terminal's in this package, the window's in the window).
struct RunEvent {
    enum class Kind {
        Connecting,    // the run started
        UsingCache,    // terminal mode: the service is unreachable (error); the remembered subdomain is used
        Connected,     // the first connection of the run is up at url
        Tuning,        // terminal mode: the readiness probe is still running (frame counts from 0)
        Ready,         // the public URL answered
        Pending,       // the readiness probe gave up or was stopped
        Reconnecting,  // waiting pauseSeconds before attempt+1 of maxAttempts (0: no limit)
        Retrying,      // the pause is over; the next attempt starts
        Reconnected,   // a later connection is up at url
        Disconnected,  // a connection attempt or a live connection ended with error
        Stopped,       // the run ended because Stop was called
        Failed,        // the run ended by itself with error
    };
    Kind kind = Kind::Connecting;
    std::string url;
    Error error;
    std::string subdomain;
    int frame = 0;
    int pauseSeconds = 0;
    int attempt = 0;
    int maxAttempts = 0;

    static RunEvent of(Kind kind) {
        RunEvent e;
        e.kind = kind;
        return e;
    }
    static RunEvent at(Kind kind, std::string url) {
        RunEvent e = of(kind);
        e.url = std::move(url);
        return e;
    }
    static RunEvent failing(Kind kind, Error error) {
        RunEvent e = of(kind);
        e.error = std::move(error);
        return e;
    }
};
using EventSink = std::function<void(const RunEvent&)>;

// Callback mode (the window): one attempt, no remembered assignment.
// Terminal mode: twenty attempts with pauses, and the remembered assignment
// when the service cannot be reached.
enum class RunMode { Callback, Terminal };

struct RunRequest {
    int port = 0;
    std::string token;
    std::string domain;
    std::string version;
    std::string protocol;  // "http" when empty
};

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
    // text, "assignment failed: " and the cause, or "tunnel closed: max
    // reconnect attempts reached". The run itself is one coroutine on the
    // calling thread's event loop.
    Error Run(const RunRequest& request, RunMode mode, EventSink events);
    // The same, reported as status texts (callback mode) or written to the
    // terminal (no callback).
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
    void setHttpTap(traffic::TapOptions tap);
    // Terminal mode: text printed once, after the first connection's
    // readiness line (the inspector's address, for one).
    void setNotice(std::string text);
    // Terminal mode, set before Run: reconnect with no limit on attempts
    // (the pause grows to 32 s as always), for a tunnel that must outlive a
    // laptop's sleep.
    void setRetryForever(bool on);

    // Ends the run from any thread at any moment, promptly; returns at once.
    void Stop();
    bool stopped() const;

    struct State;  // the settings and the live run, shared with Stop

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarvello::tunnel
