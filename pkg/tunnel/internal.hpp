// Package-private parts of the tunnel client, shared by its sources and tests.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "config/environments/environments.hpp"
#include "pkg/traffic/http_stream.hpp"
#include "internal/error.hpp"
#include "internal/http.hpp"
#include "internal/timefmt.hpp"
#include "multiplexer/session.hpp"
#include "pkg/tunnel/tunnel.hpp"

namespace tarvello::tunnel {

using environments::Config;
using Out = std::function<void(const std::string&)>;

// Writes to stdout and flushes, so progress shows at once when piped.
void WriteStdout(const std::string& text);
inline Out outOf(const Timings& t) { return t.out ? t.out : Out(WriteStdout); }

// A queue with room for one value; the putter never waits.
template <typename T>
class OneSlot {
public:
    // Returns false (and drops the value) when the slot is taken.
    bool put(T value) {
        {
            std::lock_guard lock(mu_);
            if (value_) return false;
            value_ = std::move(value);
        }
        cv_.notify_all();
        return true;
    }
    T take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return value_.has_value(); });
        return *value_;
    }
    template <typename Rep, typename Period>
    std::optional<T> takeFor(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, d, [&] { return value_.has_value(); })) return std::nullopt;
        return value_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> value_;
};

// The user's request to end a run, seen by every blocking step of it.
class StopSignal {
public:
    void stop();
    bool stopped() const;
    // Sleeps for `d`; returns true (early) when stopped.
    bool waitFor(std::chrono::nanoseconds d) const;
    // Cancels HTTP requests of this run once stopped.
    std::shared_ptr<const internal::CancelFlag> cancelFlag() const { return flag_; }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopped_ = false;
    std::shared_ptr<internal::CancelFlag> flag_ = std::make_shared<internal::CancelFlag>();
};

// ---- assignment ----------------------------------------------------------
Error fatalError(Error inner);
Result<AssignResponse> assignTunnel(const Config& cfg, const std::string& token, const std::string& domain,
                                    const std::string& version, const std::string& protocol,
                                    std::shared_ptr<const internal::CancelFlag> cancel = nullptr);

// ---- session cache -------------------------------------------------------
struct cachedEntry {
    std::string ServerAddr;
    std::string Subdomain;
    std::int64_t PublicPort = 0;
    std::string PublicURL;
    internal::WallTime SavedAt;
};
using SessionEntries = std::map<std::string, cachedEntry>;

Result<std::string> sessionFilePath();
SessionEntries readSessionCache();
std::string encodeSessionCache(const SessionEntries& entries);
void writeSessionCache(const SessionEntries& entries);
void saveSession(const Config& cfg, const std::string& name, const AssignResponse& resp);
Result<AssignResponse> loadCachedSession(const Config& cfg, const std::string& name);

// ---- terminal presentation -------------------------------------------------
extern const std::set<std::string> qrEnabledProtocols;
int bannerWidth(std::string_view publicURL);
// Appends the drawing to `out`; returns its width in columns, or 0 when the
// URL does not fit any QR version (nothing is drawn then).
int printQR(std::string_view publicURL, std::string& out);
void printBanner(std::string_view publicURL, int localPort, std::string_view support, std::string_view protocol,
                 int width, std::string& out);
std::string renderTunnelInfo(std::string_view publicURL, int localPort, std::string_view support,
                             std::string_view protocol);
void PrintTunnelInfo(std::string_view publicURL, int localPort, std::string_view support, std::string_view protocol,
                     const Out& out);

// ---- readiness probe -------------------------------------------------------
bool isHTTPProtocol(std::string_view protocol);
struct ParsedURL {
    std::string text;  // canonical form
    std::string hostPort;  // host part as written, with the port when present
};
Result<ParsedURL> parsePublicURL(const std::string& url);
bool pingOnce(const ParsedURL& url, std::string_view protocol, std::chrono::milliseconds limit,
              std::shared_ptr<const internal::CancelFlag> cancel);
// Probes until the URL answers; fails with "context deadline exceeded" at
// `deadline`, or at once when the run is stopped.
Result<void> waitForDNS(std::chrono::steady_clock::time_point deadline, const StopSignal& stop, const std::string& url,
                        std::string_view protocol, const Timings& timings);
void showCLIDNSReadySpinner(const std::string& url, OneSlot<bool>& ready, const Timings& timings, const Out& out);
void waitForDNSAndNotify(const Config& cfg, const std::string& url, int localPort, const std::string& protocol,
                         const StatusCallback& onStatus, const Timings& timings, const StopSignal& stop);

// ---- relay connection and forwarding -----------------------------------
std::string serverName(std::string_view serverAddr, std::string_view baseDomain);
std::string handshakeLine(std::string_view token, const AssignResponse& a, std::string_view protocol, int localPort);
// With an active `tap` (http tunnels only), each stream is read as HTTP.
asio::awaitable<void> handleStream(multiplexer::StreamPtr stream, int localPort, traffic::TapOptions tap = {});
// Completion of a background task: an escaped exception (only ever
// allocation failure) is reported instead of vanishing.
void reportTaskEnd(const char* task, std::exception_ptr e);
asio::awaitable<void> acceptLoop(std::shared_ptr<multiplexer::Session> session, int localPort,
                                 std::shared_ptr<OneSlot<Error>> result, traffic::TapOptions tap = {});

}  // namespace tarvello::tunnel
