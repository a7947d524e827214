// The run of one tunnel: assignment (or the cached one), connection attempts
// with back-off in terminal mode, and Stop from any thread.
#include <cstdlib>
#include <future>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "config/config.hpp"
#include "debuglog/debuglog.hpp"
#include "internal/deadline.hpp"
#include "internal/text.hpp"
#include "pkg/tunnel/internal.hpp"
#include "pkg/tunnel/proxy.hpp"

namespace tarvello::tunnel {
namespace {

using multiplexer::as_tuple;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Keeps the TLS context alive for as long as the stream that uses it.
struct TlsContextHolder {
    asio::ssl::context ctx;
};

// The TLS connection to the relay, owning its context.
class TlsConn : private TlsContextHolder, public multiplexer::StreamConn<TlsStream> {
public:
    TlsConn(asio::io_context& io, asio::ssl::context ctx)
        : TlsContextHolder{std::move(ctx)}, StreamConn(TlsStream(io, TlsContextHolder::ctx)) {}
};

// The session owns its connection through this handle, so that Stop can
// still reach the same connection.
class SharedConn : public multiplexer::Conn {
public:
    explicit SharedConn(std::shared_ptr<TlsConn> c) : c_(std::move(c)) {}
    asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(asio::mutable_buffer b) override {
        return c_->readSome(b);
    }
    asio::awaitable<std::error_code> writeAll(std::span<const asio::const_buffer> b) override { return c_->writeAll(b); }
    void close() override { c_->close(); }

private:
    std::shared_ptr<TlsConn> c_;
};

// "host:port" as a dialer splits it: brackets for IPv6, exactly one colon otherwise.
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& addr) {
    auto missing = [&] { return Fail(fmt::format("address {}: missing port in address", addr)); };
    if (!addr.empty() && addr.front() == '[') {
        auto close = addr.find(']');
        if (close == std::string::npos) return Fail(fmt::format("address {}: missing ']' in address", addr));
        if (close + 1 >= addr.size() || addr[close + 1] != ':') return missing();
        return std::pair{addr.substr(1, close - 1), addr.substr(close + 2)};
    }
    auto colon = addr.find(':');
    if (colon == std::string::npos) return missing();
    if (addr.find(':', colon + 1) != std::string::npos) return Fail(fmt::format("address {}: too many colons in address", addr));
    return std::pair{addr.substr(0, colon), addr.substr(colon + 1)};
}

template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

}  // namespace

// ---- shared state -----------------------------------------------------------

struct Tunnel::State {
    Timings timings;
    StopSignal stop;
    std::mutex mu;  // guards the three fields below; never held while closing
    std::shared_ptr<multiplexer::Session> session;
    std::shared_ptr<TlsConn> conn;
    asio::io_context* io = nullptr;
    traffic::TapOptions httpTap;
    std::string notice;  // terminal mode: printed once, after the first readiness line
};

void StopSignal::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    flag_->cancel();
    cv_.notify_all();
}

bool StopSignal::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}

bool StopSignal::waitFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(mu_);
    if (d.count() <= 0) return stopped_;
    return cv_.wait_for(lock, d, [&] { return stopped_; });
}

namespace {

// The run's network engine: one io_context on one thread.
class Engine {
public:
    explicit Engine(Tunnel::State& state) : state_(state), work_(io_.get_executor()), thread_([this] { io_.run(); }) {
        std::lock_guard lock(state_.mu);
        state_.io = &io_;
    }
    ~Engine() {
        {
            std::lock_guard lock(state_.mu);
            state_.io = nullptr;
        }
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }

private:
    Tunnel::State& state_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

bool tlsInsecure() {
    const char* v = std::getenv("TARVELLO_TLS_INSECURE");
    return v && std::string_view(v) == "1";
}

// The TCP connection to the relay (directly, or through the proxy the
// environment names) and the TLS handshake on it. Errors from the proxy name
// the proxy; the others are the platform's texts.
// `proxy` is null for a direct connection. (A pointer: an optional taken by
// value makes g++ 12 warn falsely about this coroutine's frame.)
asio::awaitable<Result<void>> dialAndHandshake(std::shared_ptr<TlsConn> conn, std::string host, std::string port,
                                               std::chrono::milliseconds limit, const StopSignal& stop, const Proxy* proxy) {
    auto ex = co_await asio::this_coro::executor;
    // A black-holed relay must not hold an attempt forever.
    std::optional<internal::Deadline> watchdog(std::in_place, ex, limit, [conn] { conn->close(); });
    auto& socket = conn->stream().next_layer();
    std::error_code result;
    std::optional<Error> proxyError;
    if (proxy) {
        if (auto through = co_await ConnectThroughProxy(*proxy, socket, host, port); !through) proxyError = through.error();
        if (!proxyError && stop.stopped()) result = asio::error::operation_aborted;
    } else {
        asio::ip::tcp::resolver resolver(ex);
        auto [rec, endpoints] = co_await resolver.async_resolve(host, port, as_tuple(asio::use_awaitable));
        result = rec;
        // A Stop that came while resolving found no socket to close yet.
        if (!result && stop.stopped()) result = asio::error::operation_aborted;
        if (!result) {
            auto [cec, ep] = co_await asio::async_connect(socket, endpoints, as_tuple(asio::use_awaitable));
            result = cec;
        }
    }
    if (!result && !proxyError && !watchdog->expired()) {
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto [hec] = co_await conn->stream().async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable));
        result = hec;
    }
    const bool timedOut = watchdog->expired();
    watchdog.reset();
    if (timedOut) result = asio::error::timed_out;
    if (stop.stopped() && (result == asio::error::operation_aborted || proxyError)) co_return Fail("dial cancelled");
    if (proxyError && !timedOut) co_return std::unexpected(*proxyError);
    if (result && proxy && (timedOut || proxyError))
        co_return Fail(fmt::format("proxy {} (from {}): {}", proxy->display(), proxy->variable, result.message()));
    if (result) co_return Fail(result.message());
    co_return Result<void>{};
}

}  // namespace

std::string serverName(std::string_view serverAddr, std::string_view baseDomain) {
    std::string ip(serverAddr.substr(0, serverAddr.find(':')));
    for (auto& c : ip)
        if (c == '.') c = '-';
    return ip + "." + std::string(baseDomain);
}

std::string handshakeLine(std::string_view token, const AssignResponse& a, std::string_view protocol, int localPort) {
    return fmt::format("token={} subdomain={} type={} local_port={} public_port={}\n", token, a.Subdomain, protocol,
                       localPort, a.PublicPort);
}

namespace {

// Dials the relay; registers the connection in `state` before connecting so
// that Stop can abort the dial.
Result<std::shared_ptr<TlsConn>> dialServer(Tunnel::State& state, asio::io_context& io, const Config& cfg,
                                            const std::string& serverAddr) {
    const std::string name = serverName(serverAddr, cfg.BaseDomain);
    const std::string ip = serverAddr.substr(0, serverAddr.find(':'));
    debuglog::Log("debug", "dialing server", {{"server_addr", serverAddr}, {"ip", ip}, {"hostname", name}, {"tls", true}});
    auto fail = [&](const std::string& text) {
        debuglog::Log("error", "tls dial failed", {{"server_addr", serverAddr}, {"error", text}});
        return Fail(text);
    };

    auto hostPort = splitHostPort(serverAddr);
    if (!hostPort) return fail(hostPort.error().text());

    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    auto conn = std::make_shared<TlsConn>(io, std::move(ctx));
    SSL* ssl = conn->stream().native_handle();
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (tlsInsecure()) {
        conn->stream().set_verify_mode(asio::ssl::verify_none);
    } else {
        conn->stream().set_verify_mode(asio::ssl::verify_peer);
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, name.c_str());
    }

    {
        std::lock_guard lock(state.mu);
        state.conn = conn;
    }
    if (state.stop.stopped()) conn->close();
    auto proxy = ProxyFor(hostPort->first, [](const char* name) { return std::getenv(name); });
    if (!proxy) return fail(proxy.error().text());
    if (*proxy) debuglog::Log("debug", "dialing through a proxy", {{"proxy", (*proxy)->display()}, {"from", (*proxy)->variable}});
    auto dialed = runOn(io, dialAndHandshake(conn, hostPort->first, hostPort->second, state.timings.dialTimeout, state.stop,
                                             *proxy ? &**proxy : nullptr));
    if (!dialed) {
        {
            std::lock_guard lock(state.mu);
            state.conn.reset();
        }
        conn->close();
        return fail(dialed.error().text());
    }
    return conn;
}

Error connectSession(Tunnel::State& state, asio::io_context& io, const Config& cfg, const AssignResponse& a, int port,
                     const std::string& token, const std::string& protocol, bool reconnect,
                     const StatusCallback& onStatus) {
    // Steps 1-2: the TLS connection, registered in state.conn by the dialer.
    auto dialed = dialServer(state, io, cfg, a.ServerAddr);
    if (!dialed) {
        debuglog::Log("error", "dial failed", {{"server", a.ServerAddr}, {"error", dialed.error().text()}});
        return Error(fmt::format("cannot reach server {}: {}", a.ServerAddr, dialed.error().text()), dialed.error());
    }
    std::shared_ptr<TlsConn> conn = *dialed;

    // Step 3: the session; from here on leaving closes it, then the connection.
    auto session = multiplexer::Session::Client(io.get_executor(), std::make_unique<SharedConn>(conn), state.timings.session);
    {
        std::lock_guard lock(state.mu);
        state.session = session;
    }
    if (state.stop.stopped()) session->closeFromAnyThread();
    struct Cleanup {
        Tunnel::State& state;
        asio::io_context& io;
        std::shared_ptr<multiplexer::Session> session;
        std::shared_ptr<TlsConn> conn;
        ~Cleanup() {
            {
                std::lock_guard lock(state.mu);
                state.session.reset();
            }
            runOn(io, [](std::shared_ptr<multiplexer::Session> s) -> asio::awaitable<void> {
                s->close();
                co_await s->waitClosed();
            }(session));
            {
                std::lock_guard lock(state.mu);
                state.conn.reset();
            }
            asio::post(io, [c = conn] { c->close(); });
        }
    } cleanup{state, io, session, conn};

    auto [oec, control] = runOn(io, session->open());
    if (oec) {
        debuglog::Log("error", "open control stream failed", {{"error", oec.message()}});
        return Error("cannot open control stream: " + oec.message(), Error(oec.message()));
    }

    const std::string line = handshakeLine(token, a, protocol, port);
    debuglog::Log("debug", "sending handshake", {{"handshake", std::string(internal::TrimSpace(line))}});
    (void)runOn(io, control->writeAll(asio::buffer(line)));

    char answer[256];
    auto [rec, n] = runOn(io, control->readSome(asio::buffer(answer)));
    if (rec) {
        debuglog::Log("error", "no response from server", {{"error", rec.message()}});
        return Error("no response from server: " + rec.message(), Error(rec.message()));
    }
    runOn(io, control->close());

    std::string response(internal::TrimSpace(std::string_view(answer, n)));
    debuglog::Log("debug", "server response", {{"response", response}});
    if (response.starts_with("error:")) {
        std::string reason = response.starts_with("error: ") ? response.substr(7) : response;
        debuglog::Log("error", "server rejected", {{"response", response}});
        return fatalError(Error(reason));
    }
    const std::string publicURL = response.empty() ? a.PublicURL : response;

    auto result = std::make_shared<OneSlot<Error>>();
    const traffic::TapOptions tap = protocol == "http" ? state.httpTap : traffic::TapOptions{};
    asio::co_spawn(io, acceptLoop(session, port, result, tap), [result](std::exception_ptr e) {
        if (!e) return;
        reportTaskEnd("accept loop", e);
        result->put(Error("tunnel closed: accept loop failed"));
    });

    if (!reconnect) {
        waitForDNSAndNotify(cfg, publicURL, port, protocol, onStatus, state.timings, state.stop);
        if (!onStatus && !state.notice.empty()) outOf(state.timings)(std::exchange(state.notice, {}));
    } else {
        outOf(state.timings)(fmt::format("\x1b[32m✓ Reconnected\x1b[0m  {}\n\n", publicURL));
    }
    return result->take();
}

Error loop(Tunnel::State& state, asio::io_context& io, const Config& cfg, AssignResponse assignment, int port,
           const std::string& token, const std::string& protocol, const StatusCallback& onStatus) {
    const int maxAttempts = onStatus ? 1 : 20;
    int attempt = 0;
    int pauseSeconds = 1;  // shown to the user; the wait is pauseSeconds × firstPause
    Out out = outOf(state.timings);
    for (bool first = true; attempt < maxAttempts; first = false) {
        if (!first) {
            out(fmt::format("\x1b[2K\rReconnecting in {}s (attempt {}/{})...", pauseSeconds, attempt, maxAttempts));
            if (state.stop.waitFor(state.timings.firstPause * pauseSeconds)) break;
            out("\x1b[2K\rReconnecting...");
            if (attempt % 3 == 0) {
                auto re = assignTunnel(cfg, token, assignment.Subdomain, "", protocol, state.stop.cancelFlag());
                if (re) {
                    assignment = *re;
                    debuglog::Log("debug", "re-assigned",
                                  {{"server", assignment.ServerAddr},
                                   {"subdomain", assignment.Subdomain},
                                   {"public_port", assignment.PublicPort}});
                }
            }
            if (pauseSeconds < 30) pauseSeconds *= 2;
        }
        if (state.stop.stopped()) break;
        Error err = connectSession(state, io, cfg, assignment, port, token, protocol, !first, onStatus);
        if (err.isFinal()) return err.unwrapFinal();
        ++attempt;
        debuglog::Log("error", "tunnel disconnected", {{"error", err.text()}, {"attempt", std::int64_t{attempt}}});
        if (onStatus) {
            onStatus("Disconnected: " + err.text());
        } else {
            out(fmt::format("\x1b[2K\rDisconnected ({})\n\x1b[2mIf the problem persists, contact us: {}\x1b[0m\n",
                            err.text(), cfg.SupportEmail));
        }
        if (state.stop.stopped()) break;  // a stopped run makes no further attempt
    }
    return Error("tunnel closed: max reconnect attempts reached");
}

}  // namespace

// ---- Tunnel -------------------------------------------------------------------

Tunnel::Tunnel() : Tunnel(Timings{}) {}
Tunnel::Tunnel(Timings timings) : state_(std::make_shared<State>()) { state_->timings = std::move(timings); }
Tunnel::~Tunnel() = default;

Error Tunnel::Run(int port, const std::string& token, const std::string& domain, const std::string& version,
                  const std::string& protocol, StatusCallback onStatus) {
    State& state = *state_;
    const Config cfg = config::Load();
    const char* debug = std::getenv("TARVELLO_DEBUG");
    debuglog::Configure(debug && std::string_view(debug) == "1", cfg.BaseURL, token);
    debuglog::Log("debug", "starting tunnel",
                  {{"port", std::int64_t{port}}, {"domain", domain}, {"version", version}, {"protocol", protocol}});
    if (onStatus) onStatus("Connecting...");
    const std::string proto = protocol.empty() ? "http" : protocol;

    AssignResponse assignment;
    auto assigned = assignTunnel(cfg, token, domain, version, proto, state.stop.cancelFlag());
    if (!assigned) {
        const Error& err = assigned.error();
        if (err.isFinal()) return err.unwrapFinal();
        Error failed("assignment failed: " + err.text(), err);
        if (onStatus) return failed;
        auto cached = loadCachedSession(cfg, domain);
        if (!cached) {
            debuglog::Log("error", "assignment failed", {{"error", err.text()}});
            return failed;
        }
        assignment = *cached;
        outOf(state.timings)(fmt::format("⚠ Cannot reach server ({})\n  Using cached session — subdomain: {}\n",
                                         err.text(), assignment.Subdomain));
        debuglog::Log("error", "assignment failed, using cache",
                      {{"error", err.text()}, {"cached_subdomain", assignment.Subdomain}});
    } else {
        assignment = *assigned;
        saveSession(cfg, domain, assignment);
    }
    debuglog::Log("debug", "assigned",
                  {{"server", assignment.ServerAddr},
                   {"subdomain", assignment.Subdomain},
                   {"public_port", assignment.PublicPort},
                   {"public_url", assignment.PublicURL}});

    Engine engine(state);
    return loop(state, engine.io(), cfg, assignment, port, token, proto, onStatus);
}

Error Tunnel::RunHTTP(int port, const std::string& token, const std::string& domain, const std::string& version,
                      StatusCallback onStatus) {
    return Run(port, token, domain, version, "http", std::move(onStatus));
}
Error Tunnel::RunTCP(int port, const std::string& token, const std::string& domain, const std::string& version,
                     StatusCallback onStatus) {
    return Run(port, token, domain, version, "tcp", std::move(onStatus));
}
Error Tunnel::RunTLS(int port, const std::string& token, const std::string& domain, const std::string& version,
                     StatusCallback onStatus) {
    return Run(port, token, domain, version, "tls", std::move(onStatus));
}

void Tunnel::Stop() {
    State& state = *state_;
    state.stop.stop();
    std::lock_guard lock(state.mu);  // held only to read the fields and post
    if (state.session) state.session->closeFromAnyThread();
    if (state.conn && state.io) asio::post(*state.io, [c = state.conn] { c->close(); });
}

bool Tunnel::Stopped() const { return state_->stop.stopped(); }

void Tunnel::SetHttpTap(traffic::TapOptions tap) { state_->httpTap = std::move(tap); }

void Tunnel::SetNotice(std::string text) { state_->notice = std::move(text); }

}  // namespace tarvello::tunnel
