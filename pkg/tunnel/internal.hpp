// Package-private parts of the tunnel client, shared by its sources and tests.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "config/environments/environments.hpp"
#include "pkg/traffic/http_stream.hpp"
#include "internal/error.hpp"
#include "internal/http.hpp"
#include "internal/timefmt.hpp"
#include "internal/waits.hpp"
#include "multiplexer/session.hpp"
#include "pkg/tunnel/tunnel.hpp"

namespace tarvello::tunnel {

using environments::Config;
using Out = std::function<void(const std::string&)>;

// Writes to stdout and flushes, so progress shows at once when piped.
void writeStdout(const std::string& text);
inline Out outOf(const Timings& t) { return t.out ? t.out : Out(writeStdout); }

using internal::cancelled;
using internal::Latch;
using internal::sleepFor;

// ---- assignment ----------------------------------------------------------
Error fatalError(Error inner);
asio::awaitable<Result<AssignResponse>> assignTunnel(const Config& cfg, std::string token, std::string domain,
                                                     std::string version, std::string protocol);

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

// Terminal mode: what each event of a run looks like on the terminal.
class TerminalView {
public:
    TerminalView(Out out, std::string support, int localPort, std::string protocol, std::string notice = {})
        : out_(std::move(out)), support_(std::move(support)), localPort_(localPort), protocol_(std::move(protocol)),
          notice_(std::move(notice)) {}
    void show(const RunEvent& e);

private:
    Out out_;
    std::string support_;
    int localPort_;
    std::string protocol_;
    std::string notice_;  // printed once, after the first readiness line
};

// Callback mode: the status texts of a run's events ("Connecting...",
// "Connected: URL", ...); events without a text are not reported.
EventSink statusTexts(StatusCallback onStatus);

// ---- readiness probe -------------------------------------------------------
bool isHTTPProtocol(std::string_view protocol);
struct ParsedURL {
    std::string text;  // canonical form
    std::string hostPort;  // host part as written, with the port when present
};
Result<ParsedURL> parsePublicURL(const std::string& url);
asio::awaitable<bool> pingOnce(const ParsedURL& url, std::string protocol, std::chrono::milliseconds limit);
// Probes until the URL answers; fails with "context deadline exceeded" at
// `deadline`. Stopping it is cancelling it.
asio::awaitable<Result<void>> waitForDNS(std::chrono::steady_clock::time_point deadline, std::string url,
                                         std::string protocol, Timings timings);
// Terminal mode: a Tuning event each tick while `probe` runs, then Ready or
// Pending with `url`.
asio::awaitable<void> showCLIDNSReadySpinner(std::string url, asio::awaitable<bool> probe, Timings timings,
                                             EventSink events);

// ---- relay connection and forwarding -----------------------------------
std::string serverName(std::string_view serverAddr, std::string_view baseDomain);
std::string handshakeLine(std::string_view token, const AssignResponse& a, std::string_view protocol, int localPort);
// The tunnel's local service, and the address it last answered on. A new
// stream tries that address first and looks "localhost" up again only when
// it fails: each lookup is a read of the hosts file on the resolver's one
// thread, and a burst of hundreds of new streams would wait for it in line.
struct LocalService {
    int port = 0;
    std::optional<asio::ip::tcp::endpoint> answered{};  // where it last answered
};
// With an active `tap` (http tunnels only), each stream is read as HTTP.
asio::awaitable<void> handleStream(multiplexer::StreamPtr stream, std::shared_ptr<LocalService> service,
                                   traffic::TapOptions tap = {});
// Completion of a background task: an escaped exception (only ever
// allocation failure) is reported instead of vanishing.
void reportTaskEnd(const char* task, std::exception_ptr e);
// Joins every stream the relay opens to the local service until the session
// ends; returns why it ended ("tunnel closed: " and the session's reason).
asio::awaitable<Error> acceptLoop(std::shared_ptr<multiplexer::Session> session, int localPort,
                                  traffic::TapOptions tap = {});

}  // namespace tarvello::tunnel
