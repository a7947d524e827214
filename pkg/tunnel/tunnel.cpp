// The run of one tunnel: assignment (or the cached one), connection attempts
// with back-off in terminal mode, and Stop from any thread. A run is one
// coroutine on one event loop; every wait in it can be cut short by Stop.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "config/config.hpp"
#include "debuglog/debuglog.hpp"
#include "internal/address.hpp"
#include "internal/text.hpp"
#include "multiplexer/tls_conn.hpp"
#include "pkg/tunnel/internal.hpp"
#include "pkg/tunnel/proxy.hpp"

namespace tarvello::tunnel {
namespace {

using multiplexer::as_tuple;
using namespace asio::experimental::awaitable_operators;
// The TLS connection to the relay, owned by the session that runs over it.
// When the session ends it closes its connection; after the user's stop the
// socket is only quiesced instead, so that the run can still tell the relay
// goodbye in TLS (close_notify) before closing it.
class ClientConn : public multiplexer::TlsConn {
public:
    ClientConn(const asio::any_io_executor& ex, asio::ssl::context& ctx) : TlsConn(asio::ip::tcp::socket(ex), ctx) {}

    void close() override {
        if (!keepForGoodbye_) return TlsConn::close();
        // Reads end once what has arrived is read, including a read started
        // after this point (which cancelling alone would miss); writing
        // stays open for the goodbye.
        std::error_code ignored;
        socket().shutdown(asio::socket_base::shutdown_receive, ignored);
        socket().cancel(ignored);
    }
    void keepForGoodbye() { keepForGoodbye_ = true; }

    // After keepForGoodbye: sends close_notify and waits for the relay's
    // answer (or the end of the connection). Cancelling it is safe.
    asio::awaitable<void> goodbye() {
        if (!keepForGoodbye_ || !socket().is_open()) co_return;
        (void)co_await shutdown();
    }

private:
    bool keepForGoodbye_ = false;
};

bool tlsInsecure() {
    const char* v = std::getenv("TARVELLO_TLS_INSECURE");
    return v && std::string_view(v) == "1";
}

// The TCP connection to the relay (directly, or through the proxy the
// environment names) and the TLS handshake on it. Errors from the proxy name
// the proxy; the others are the platform's texts. Cancelling it (a time
// limit or the user's stop) ends whichever step is running.
// `proxy` is null for a direct connection. (A pointer: an optional taken by
// value makes g++ 12 warn falsely about this coroutine's frame.)
asio::awaitable<Result<void>> dialAndHandshake(ClientConn& conn, std::string host, std::string port, const Proxy* proxy) {
    auto& socket = conn.socket();
    if (proxy) {
        if (auto through = co_await connectThroughProxy(*proxy, socket, host, port); !through) co_return Fail(through.error());
    } else {
        asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [rec, endpoints] = co_await resolver.async_resolve(host, port, as_tuple(asio::use_awaitable));
        if (rec) co_return Fail(Error(rec));
        auto [cec, ep] = co_await asio::async_connect(socket, endpoints, as_tuple(asio::use_awaitable));
        if (cec) co_return Fail(Error(cec));
    }
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (auto hec = co_await conn.handshake(asio::ssl::stream_base::client)) co_return Fail(Error(hec));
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

// ---- the run ------------------------------------------------------------------

class RunLoop;

struct Tunnel::State {
    Timings timings;
    traffic::TapOptions httpTap;
    std::string notice;  // terminal mode: printed once, after the first readiness line
    bool retryForever = false;  // terminal mode: no limit on connection attempts
    std::atomic<bool> stopRequested{false};
    std::mutex mu;  // guards `live`
    std::shared_ptr<RunLoop> live;
};

// One run: its event loop (driven by the thread that called Run), and the
// coroutine that is the run. Everything here is touched on that thread only;
// Stop reaches it by posting stop().
class RunLoop {
public:
    RunLoop(const Tunnel::State& settings, RunRequest request, RunMode mode, EventSink events)
        : timings_(settings.timings),
          httpTap_(settings.httpTap),
          retryForever_(settings.retryForever),
          request_(std::move(request)),
          mode_(mode),
          events_(std::move(events)),
          stopped_(io.get_executor()) {
        if (request_.protocol.empty()) request_.protocol = "http";
    }

    asio::io_context io;  // first member: the last to go

    asio::awaitable<Error> run();

    // Ends the run: whatever it waits on is cancelled, and a live session is
    // closed (after which the relay is told goodbye). Idempotent.
    void stop() {
        if (stopped_.isSet()) return;
        stopped_.set();
        if (session_) {
            conn_->keepForGoodbye();
            session_->close();
            // The goodbye needs the relay's cooperation; whatever still waits
            // on the connection a second from now is cut by closing it.
            auto cut = [](std::shared_ptr<multiplexer::Session> /*keeps conn alive*/, ClientConn* conn) -> asio::awaitable<void> {
                co_await sleepFor(std::chrono::seconds(1));
                conn->TlsConn::close();
            };
            asio::co_spawn(io, cut(session_, conn_), asio::detached);
        }
    }
    bool stopping() const { return stopped_.isSet(); }

private:
    bool terminal() const { return mode_ == RunMode::Terminal; }

    void emit(RunEvent e) {
        // After the user's stop the terminal shows the stop line only.
        if (terminal() && stopping() && e.kind != RunEvent::Kind::Stopped) return;
        if (events_) events_(e);
    }

    // `work`, unless the run is stopped first (then nothing).
    template <typename T>
    asio::awaitable<std::optional<T>> unlessStopped(asio::awaitable<T> work) {
        auto outcome = co_await (std::move(work) || stopped_.wait());
        if (outcome.index() == 1) co_return std::nullopt;
        co_return std::move(std::get<0>(outcome));
    }
    // False when the run was stopped during the pause.
    asio::awaitable<bool> pause(std::chrono::milliseconds d) {
        auto outcome = co_await (sleepFor(d) || stopped_.wait());
        co_return outcome.index() == 0 && !stopping();
    }

    asio::awaitable<Result<AssignResponse>> assign(const Config& cfg, std::string domain, std::string version) {
        auto request = assignTunnel(cfg, request_.token, std::move(domain), std::move(version), request_.protocol);
        auto assigned = co_await unlessStopped(std::move(request));
        if (!assigned)
            co_return Fail(Error(fmt::format("cannot reach {}/tunnels/assign: request cancelled", cfg.BaseURL),
                                 Error(std::make_error_code(std::errc::operation_canceled), "request cancelled")));
        co_return std::move(*assigned);
    }

    asio::awaitable<Result<std::unique_ptr<ClientConn>>> dialServer(const Config& cfg, std::string serverAddr);
    asio::awaitable<Error> connectSession(const Config& cfg, AssignResponse a, bool reconnect);
    asio::awaitable<Error> overSession(const AssignResponse& a, bool reconnect,
                                       std::shared_ptr<multiplexer::Session> session);
    asio::awaitable<void> waitForDNSAndNotify(std::string url);
    asio::awaitable<Error> loop(const Config& cfg, AssignResponse assignment);

    Timings timings_;
    traffic::TapOptions httpTap_;
    bool retryForever_ = false;
    RunRequest request_;
    RunMode mode_;
    EventSink events_;
    Latch stopped_;
    // The live connection, for stop().
    std::shared_ptr<multiplexer::Session> session_;
    ClientConn* conn_ = nullptr;  // owned by session_
};

// Dials the relay: TCP (through a proxy when the environment names one), TLS
// with the relay's name, within the dial time limit.
asio::awaitable<Result<std::unique_ptr<ClientConn>>> RunLoop::dialServer(const Config& cfg, std::string serverAddr) {
    const std::string name = serverName(serverAddr, cfg.BaseDomain);
    const std::string ip = serverAddr.substr(0, serverAddr.find(':'));
    debuglog::Log("debug", "dialing server", {{"server_addr", serverAddr}, {"ip", ip}, {"hostname", name}, {"tls", true}});
    auto fail = [&](const Error& e) {
        debuglog::Log("error", "tls dial failed", {{"server_addr", serverAddr}, {"error", e.text()}});
        return Fail(e);
    };

    auto hostPort = internal::splitHostPort(serverAddr);
    if (!hostPort) co_return fail(hostPort.error());

    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    auto conn = std::make_unique<ClientConn>(io.get_executor(), ctx);
    SSL* ssl = conn->nativeHandle();
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (tlsInsecure()) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, name.c_str());
    }

    auto proxy = proxyFor(hostPort->first, [](const char* variable) { return std::getenv(variable); });
    if (!proxy) co_return fail(proxy.error());
    const Proxy* via = *proxy ? &**proxy : nullptr;
    if (via) debuglog::Log("debug", "dialing through a proxy", {{"proxy", via->display()}, {"from", via->variable}});

    // A black-holed relay must not hold an attempt forever.
    auto dialing = dialAndHandshake(*conn, hostPort->first, hostPort->second, via);
    auto outcome = co_await (std::move(dialing) || sleepFor(timings_.dialTimeout) || stopped_.wait());
    // A stop that arrives after the dial won, while the race's other sides
    // are still ending, finds no session to close yet: it ends the run here,
    // or the session made next would serve on after the user's stop.
    if (outcome.index() == 2 || stopping()) co_return fail(Error(std::make_error_code(std::errc::operation_canceled), "dial cancelled"));
    if (outcome.index() == 1) {
        auto timedOut = std::make_error_code(std::errc::timed_out);
        if (via) co_return fail(Error(timedOut, fmt::format("proxy {} (from {}): {}", via->display(), via->variable, timedOut.message())));
        co_return fail(Error(timedOut));
    }
    if (auto& dialed = std::get<0>(outcome); !dialed) co_return fail(dialed.error());
    co_return std::move(conn);
}

asio::awaitable<Error> RunLoop::connectSession(const Config& cfg, AssignResponse a, bool reconnect) {
    // Steps 1-2: the TLS connection.
    auto dialed = co_await dialServer(cfg, a.ServerAddr);
    if (!dialed) {
        debuglog::Log("error", "dial failed", {{"server", a.ServerAddr}, {"error", dialed.error().text()}});
        co_return Error(fmt::format("cannot reach server {}: {}", a.ServerAddr, dialed.error().text()), dialed.error());
    }
    ClientConn* conn = dialed->get();

    // Step 3: the session; it owns the connection from here on.
    auto session = multiplexer::Session::client(io.get_executor(), std::move(*dialed), timings_.session);
    session_ = session;
    conn_ = conn;
    Error result = co_await overSession(a, reconnect, session);

    // The session ends first, then its connection. After the user's stop the
    // relay is told goodbye in TLS, within a second; anything still pending
    // then is cut by closing the socket.
    session_.reset();
    conn_ = nullptr;
    session->close();
    auto parting = [](std::shared_ptr<multiplexer::Session> session, ClientConn& conn) -> asio::awaitable<void> {
        co_await session->waitClosed();
        co_await conn.goodbye();
    };
    auto leaving = parting(session, *conn);
    (void)co_await (std::move(leaving) || sleepFor(std::chrono::seconds(1)));
    conn->TlsConn::close();
    co_await session->waitClosed();
    co_return result;
}

asio::awaitable<Error> RunLoop::overSession(const AssignResponse& a, bool reconnect,
                                            std::shared_ptr<multiplexer::Session> session) {
    auto [oec, control] = co_await session->open();
    if (oec) {
        debuglog::Log("error", "open control stream failed", {{"error", oec.message()}});
        co_return Error("cannot open control stream: " + oec.message(), Error(oec));
    }

    const std::string line = handshakeLine(request_.token, a, request_.protocol, request_.port);
    debuglog::Log("debug", "sending handshake", {{"handshake", std::string(internal::trimSpace(line))}});
    (void)co_await control->writeAll(asio::buffer(line));

    char answer[256];
    auto [rec, n] = co_await control->readSome(asio::buffer(answer));
    if (rec) {
        debuglog::Log("error", "no response from server", {{"error", rec.message()}});
        co_return Error("no response from server: " + rec.message(), Error(rec));
    }
    co_await control->close();

    std::string response(internal::trimSpace(std::string_view(answer, n)));
    debuglog::Log("debug", "server response", {{"response", response}});
    if (response.starts_with("error:")) {
        std::string reason = response.starts_with("error: ") ? response.substr(7) : response;
        debuglog::Log("error", "server rejected", {{"response", response}});
        co_return fatalError(Error(reason));
    }
    const std::string publicURL = response.empty() ? a.PublicURL : response;

    const traffic::TapOptions tap = request_.protocol == "http" ? httpTap_ : traffic::TapOptions{};
    auto accepting = acceptLoop(session, request_.port, tap);
    if (reconnect) {
        emit(RunEvent::at(RunEvent::Kind::Reconnected, publicURL));
        co_return co_await std::move(accepting);
    }
    // The first connection is announced and probed while its streams are
    // already being served; the session's end is looked at afterwards.
    auto announcing = waitForDNSAndNotify(publicURL);
    co_return co_await (std::move(accepting) && std::move(announcing));
}

asio::awaitable<void> RunLoop::waitForDNSAndNotify(std::string url) {
    emit(RunEvent::at(RunEvent::Kind::Connected, url));
    auto probe = [](RunLoop& run, std::string url) -> asio::awaitable<bool> {
        auto deadline = std::chrono::steady_clock::now() + run.timings_.readinessDeadline;
        auto probing = waitForDNS(deadline, url, run.request_.protocol, run.timings_);
        auto outcome = co_await run.unlessStopped(std::move(probing));
        co_return outcome && *outcome;
    };
    auto probing = probe(*this, url);
    if (terminal()) {
        co_await showCLIDNSReadySpinner(url, std::move(probing), timings_, [this](const RunEvent& e) { emit(e); });
    } else {
        const bool ready = co_await std::move(probing);
        emit(RunEvent::at(ready ? RunEvent::Kind::Ready : RunEvent::Kind::Pending, std::move(url)));
    }
}

asio::awaitable<Error> RunLoop::loop(const Config& cfg, AssignResponse assignment) {
    const int maxAttempts = !terminal() ? 1 : retryForever_ ? 0 : 20;  // 0: no limit
    int attempt = 0;
    int pauseSeconds = 1;  // shown to the user; the wait is pauseSeconds × firstPause
    for (bool first = true; maxAttempts == 0 || attempt < maxAttempts; first = false) {
        if (!first) {
            RunEvent waiting = RunEvent::of(RunEvent::Kind::Reconnecting);
            waiting.pauseSeconds = pauseSeconds;
            waiting.attempt = attempt;
            waiting.maxAttempts = maxAttempts;
            emit(waiting);
            const bool waited = co_await pause(timings_.firstPause * pauseSeconds);
            if (!waited) break;
            emit(RunEvent::of(RunEvent::Kind::Retrying));
            if (attempt % 3 == 0) {
                auto re = co_await assign(cfg, assignment.Subdomain, "");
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
        if (stopping()) break;
        Error err = co_await connectSession(cfg, assignment, !first);
        if (err.isFinal()) co_return err.unwrapFinal();
        ++attempt;
        debuglog::Log("error", "tunnel disconnected", {{"error", err.text()}, {"attempt", std::int64_t{attempt}}});
        emit(RunEvent::failing(RunEvent::Kind::Disconnected, err));
        if (stopping()) break;  // a stopped run makes no further attempt
    }
    co_return Error("tunnel closed: max reconnect attempts reached");
}

asio::awaitable<Error> RunLoop::run() {
    const Config cfg = config::Load();
    const char* debug = std::getenv("TARVELLO_DEBUG");
    debuglog::configure(debug && std::string_view(debug) == "1", cfg.BaseURL, request_.token);
    debuglog::Log("debug", "starting tunnel",
                  {{"port", std::int64_t{request_.port}},
                   {"domain", request_.domain},
                   {"version", request_.version},
                   {"protocol", request_.protocol}});
    emit(RunEvent::of(RunEvent::Kind::Connecting));

    AssignResponse assignment;
    auto assigned = co_await assign(cfg, request_.domain, request_.version);
    if (!assigned) {
        const Error& err = assigned.error();
        if (err.isFinal()) co_return err.unwrapFinal();
        Error failed("assignment failed: " + err.text(), err);
        if (!terminal() || stopping()) co_return failed;
        auto cached = loadCachedSession(cfg, request_.domain);
        if (!cached) {
            debuglog::Log("error", "assignment failed", {{"error", err.text()}});
            co_return failed;
        }
        assignment = *cached;
        RunEvent fallback = RunEvent::failing(RunEvent::Kind::UsingCache, err);
        fallback.subdomain = assignment.Subdomain;
        emit(fallback);
        debuglog::Log("error", "assignment failed, using cache",
                      {{"error", err.text()}, {"cached_subdomain", assignment.Subdomain}});
    } else {
        assignment = *assigned;
        saveSession(cfg, request_.domain, assignment);
    }
    debuglog::Log("debug", "assigned",
                  {{"server", assignment.ServerAddr},
                   {"subdomain", assignment.Subdomain},
                   {"public_port", assignment.PublicPort},
                   {"public_url", assignment.PublicURL}});
    co_return co_await loop(cfg, std::move(assignment));
}

// ---- Tunnel -------------------------------------------------------------------

Tunnel::Tunnel() : Tunnel(Timings{}) {}
Tunnel::Tunnel(Timings timings) : state_(std::make_shared<State>()) { state_->timings = std::move(timings); }
Tunnel::~Tunnel() = default;

Error Tunnel::Run(const RunRequest& request, RunMode mode, EventSink events) {
    auto run = std::make_shared<RunLoop>(*state_, request, mode, events);
    {
        std::lock_guard lock(state_->mu);
        state_->live = run;
    }
    // A Stop before this point found no run to post to.
    if (state_->stopRequested) run->stop();

    Error result;
    auto body = run->run();
    asio::co_spawn(run->io, std::move(body), [&](std::exception_ptr e, Error err) {
        if (e) {
            reportTaskEnd("tunnel", e);
            err = Error("tunnel closed: the run failed");
        }
        result = std::move(err);
        // Forwarding tasks still unwinding end with the loop.
        run->io.stop();
    });
    run->io.run();
    const bool stopped = run->stopping();
    {
        std::lock_guard lock(state_->mu);
        state_->live.reset();
    }
    if (events) events(RunEvent::failing(stopped ? RunEvent::Kind::Stopped : RunEvent::Kind::Failed, result));
    return result;
}

Error Tunnel::Run(int port, const std::string& token, const std::string& domain, const std::string& version,
                  const std::string& protocol, StatusCallback onStatus) {
    RunRequest request{.port = port, .token = token, .domain = domain, .version = version, .protocol = protocol};
    if (onStatus) return Run(request, RunMode::Callback, statusTexts(std::move(onStatus)));
    auto view = std::make_shared<TerminalView>(outOf(state_->timings), config::Load().SupportEmail, port,
                                               protocol.empty() ? "http" : protocol, state_->notice);
    return Run(request, RunMode::Terminal, [view](const RunEvent& e) { view->show(e); });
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
    state_->stopRequested = true;
    std::lock_guard lock(state_->mu);
    if (!state_->live) return;
    asio::post(state_->live->io, [weak = std::weak_ptr(state_->live)] {
        if (auto run = weak.lock()) run->stop();
    });
}

bool Tunnel::stopped() const { return state_->stopRequested; }

void Tunnel::setHttpTap(traffic::TapOptions tap) { state_->httpTap = std::move(tap); }

void Tunnel::setNotice(std::string text) { state_->notice = std::move(text); }
void Tunnel::setRetryForever(bool on) { state_->retryForever = on; }

}  // namespace tarvello::tunnel
