#include "relay/server.hpp"

#include <atomic>
#include <charconv>
#include <limits>
#include <optional>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>

#include "internal/address.hpp"
#include "internal/waits.hpp"
#include "internal/text.hpp"
#include "multiplexer/arrivals.hpp"
#include "multiplexer/buffers.hpp"
#include "multiplexer/session.hpp"
#include "multiplexer/tls_conn.hpp"
#include "multiplexer/wait_to_read.hpp"
#include "relay/log.hpp"
#include "relay/net/admission.hpp"
#include "relay/net/listen.hpp"
#include "relay/net/loops.hpp"
#include "relay/edge/parsers.hpp"
#include "relay/edge/request_guard.hpp"

namespace tarvello::relay {
namespace {

using multiplexer::as_tuple;
using Tcp = asio::ip::tcp;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// How far a stream's receive window grows (sessions and links). Bytes from
// the client towards a visitor (a download) come at most this far ahead of
// the visitor; a stream that never moved fast keeps the protocol's 256 KiB.
constexpr std::uint32_t kStreamWindowCap = 1024 * 1024;

// The relay's sessions and links carry hundreds of requests at once: room
// in the writer's queue for all of them, and a request or answer under
// 16 KiB is queued as a copy, its sender going on at once instead of
// waiting for the write through the event loop.
void relayQueue(multiplexer::Settings& settings) {
    settings.sendQueueCapacity = 1024;
    settings.queueSmallWrites = true;
}

constexpr auto kHeadLimit = std::chrono::seconds(30);
// One read from a public connection: as much as the client's reads from its
// local service, so that both directions move in frames of the same size.
constexpr std::size_t kPublicRead = 128 * 1024;
// A TLS client sends its whole hello at once; one that stalls is not one.
constexpr auto kHelloLimit = std::chrono::seconds(10);
// How long an older session of a tunnel has to answer before a reconnect
// replaces it.
constexpr auto kLivenessProbe = std::chrono::milliseconds(1500);
// How long a node remembers which other node holds a tunnel: a public
// connection for a tunnel held elsewhere costs one database read per second,
// not one per connection.
constexpr auto kRouteMemory = std::chrono::seconds(1);
constexpr auto kLinkDialLimit = std::chrono::seconds(5);
// What a carried connection arrived as, in its first line.
constexpr const char* kHttp = "http";
constexpr const char* kTls = "tls";

using internal::expireAfter;
using internal::sleepFor;
using namespace asio::experimental::awaitable_operators;

}  // namespace

// The event loops: one thread each. A session and every public connection of
// its tunnel live on one loop, so the data path never takes a lock; what the
// loops share (the routing table and the connection counts) sits behind one
// mutex that the data path does not touch.
class Server::Impl {
public:
    Impl(State& state, asio::ssl::context& tls, int threads)
        : loops_(threads), state_(state), tls_(tls) {
        relayAcceptor_.emplace(loops_.first());
        httpAcceptor_.emplace(loops_.first());
        tlsAcceptor_.emplace(loops_.first());
        linkAcceptor_.emplace(loops_.first());
        unsigned char b[4];
        RAND_bytes(b, sizeof b);
        run_ = fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
        holderPrefix_ = state.options().node + ":" + run_ + ":";
    }

    // Tasks end first (with the loops that hold them), while everything they
    // touch is still here; then what was bound to the loops; then the loops.
    ~Impl() {
        shutdown();
        dbPool_.join();
        routePool_.join();
        tunnels_.clear();
        relayAcceptor_.reset();
        httpAcceptor_.reset();
        tlsAcceptor_.reset();
        linkAcceptor_.reset();
        links_.clear();
        linkSessions_.clear();
        // Destroying a loop destroys the tasks waiting in it.
        loops_.destroy();
    }

    // The loop for a new session: the one with the fewest sessions (counted
    // from their first byte, so that a burst of new sessions spreads too).
    asio::io_context& quietestLoop() {
        std::lock_guard lock(mu_);
        std::size_t best = 0;
        for (std::size_t i = 1; i < loops_.size(); ++i)
            if (sessionsOnLoop_[i] < sessionsOnLoop_[best]) best = i;
        return loops_[best];
    }
    // Public HTTP and TLS connections read their first bytes on any loop
    // (taken in turn) and then move to their tunnel's loop.
    asio::io_context& nextLoop() { return loops_.next(); }
    std::size_t loopIndex(const asio::any_io_executor& ex) const { return loops_.indexOf(ex); }

    struct Live {
        std::uint64_t id = 0;
        std::shared_ptr<multiplexer::Session> session;
        asio::any_io_executor loop;  // the session's loop, where its public connections are served
        Assignment assignment;
        int streams = 0;
        std::shared_ptr<Tcp::acceptor> tcpAcceptor;
        std::string holder;  // names this session in the lease
        // Public connections of this tunnel; aborted when its session dies,
        // so no public client waits on bytes that will never come.
        std::shared_ptr<std::set<std::shared_ptr<Tcp::socket>>> publics =
            std::make_shared<std::set<std::shared_ptr<Tcp::socket>>>();
    };

    static void abort(const std::shared_ptr<Tcp::socket>& s) {
        std::error_code ignored;
        s->set_option(asio::socket_base::linger(true, 0), ignored);
        s->close(ignored);
    }

    const Options& opt() const { return state_.options(); }

    // The database is not touched from the event loop: a slow commit must
    // not stall every tunnel. The call runs on the database pool and the
    // coroutine resumes on its own executor.
    template <typename R>
    asio::awaitable<R> offLoop(std::function<R()> f) {
        co_return co_await asio::co_spawn(dbPool_, call<R>(std::move(f)), asio::use_awaitable);
    }
    // `f` is a parameter, so it lives in the coroutine's frame.
    template <typename R>
    static asio::awaitable<R> call(std::function<R()> f) {
        co_return f();
    }

    bool holds(const std::string& holder) {
        std::lock_guard lock(mu_);
        return holders_.contains(holder);
    }

    // The loop of a tunnel routed here; with `type`, only a tunnel of that
    // type counts (each public entry serves the tunnels it exists for: a tcp
    // tunnel is not reachable by name on the HTTP port, nor an http tunnel's
    // service by a TLS hello). No reference to its session leaves the lock:
    // a session is let go only on its own loop.
    std::optional<asio::any_io_executor> loopOf(const std::string& sub, std::string_view type = {}) {
        std::lock_guard lock(mu_);
        auto it = tunnels_.find(sub);
        if (it == tunnels_.end() || (!type.empty() && it->second.assignment.type != type)) return std::nullopt;
        return it->second.loop;
    }

    // Closes a tunnel's public TCP listener on the loop that serves it.
    static void closeAcceptor(const std::shared_ptr<Tcp::acceptor>& a) {
        if (!a) return;
        asio::post(a->get_executor(), [a] {
            std::error_code ignored;
            a->close(ignored);
        });
    }

    Result<void> listen(Tcp::acceptor& a, int port) { return relay::listen(a, opt().listenHost, port); }

    // Listens on every port of the relay; nothing is accepted until serve().
    Result<void> bind() {
        for (auto [a, port] : {std::pair{&*relayAcceptor_, opt().relayPort}, std::pair{&*httpAcceptor_, opt().httpPort},
                               std::pair{&*tlsAcceptor_, opt().tlsPort}})
            if (auto r = listen(*a, port); !r) return r;
        if (linkAccepting_)
            if (auto r = listen(*linkAcceptor_, opt().linkPort); !r) return r;
        return {};
    }

    // Accepts on the bound listeners and runs the loops' threads.
    void serve() {
        if (loops_.running()) return;
        // The tasks hold `this` plainly: the loops (and with them every task)
        // end before the rest of the server does (see ~Impl).
        const auto first = loops_.first().get_executor();
        spawn(first, acceptLoop(*relayAcceptor_, [this]() -> asio::io_context& { return quietestLoop(); },
                                [this](Tcp::socket s) { return serveClient(std::move(s)); }));
        spawn(first, acceptLoop(*httpAcceptor_, [this]() -> asio::io_context& { return nextLoop(); },
                                [this](Tcp::socket s) { return servePublic(std::move(s), &Impl::servePublicHTTP); }));
        spawn(first, acceptLoop(*tlsAcceptor_, [this]() -> asio::io_context& { return nextLoop(); },
                                [this](Tcp::socket s) { return servePublic(std::move(s), &Impl::servePublicTLS); }));
        if (linkAccepting_)
            spawn(first, acceptLoop(*linkAcceptor_, [this]() -> asio::io_context& { return quietestLoop(); },
                                    [this](Tcp::socket s) { return serveLink(std::move(s)); }));
        loops_.run();
    }

    // Stops accepting, tells every session that the relay is going away,
    // and closes them a moment later. Their leases stay in the database for
    // the grace period, so the clients find them again after a restart.
    // Then the loops stop.
    void shutdown() {
        if (!loops_.running()) return;
        stopping_ = true;
        asio::post(loops_.first(), [this] {
            std::error_code ignored;
            relayAcceptor_->close(ignored);
            httpAcceptor_->close(ignored);
            tlsAcceptor_->close(ignored);
            linkAcceptor_->close(ignored);
        });
        std::map<std::string, Live> tunnels;
        std::vector<std::shared_ptr<multiplexer::Session>> links;
        {
            std::lock_guard lock(mu_);
            tunnels = std::move(tunnels_);
            tunnels_.clear();
            for (auto& [key, link] : links_) links.push_back(link);
            links.insert(links.end(), linkSessions_.begin(), linkSessions_.end());
        }
        for (auto& link : links) link->closeFromAnyThread();
        // GOAWAY to all sessions at once; a peer that does not read cannot
        // hold the others up, and after a short while every session closes.
        for (auto& [sub, live] : tunnels) {
            closeAcceptor(live.tcpAcceptor);
            spawn(live.loop, live.session->goAway());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (auto& [sub, live] : tunnels) live.session->closeFromAnyThread();
        (void)state_.releaseAll(holderPrefix_);
        loops_.stop();
    }

    template <typename Task>
    void spawn(const asio::any_io_executor& ex, Task task) {
        asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                logLine(std::string("task failed: ") + ex.what());
            }
        });
    }

    // Accepts onto the loop `pick` names; the connection is served there.
    // `keep` holds what owns the acceptor (a tunnel's listener).
    template <typename Pick, typename Serve>
    asio::awaitable<void> acceptLoop(Tcp::acceptor& acceptor, Pick pick, Serve serve, [[maybe_unused]] std::shared_ptr<void> keep = nullptr) {
        for (;;) {
            asio::io_context& loop = pick();
            auto [ec, socket] = co_await acceptor.async_accept(loop, as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                // Out of descriptors (or a similar passing failure): the
                // pending connection stays queued, so trying again at once
                // would spin. Wait a little for connections to end.
                co_await sleepFor(std::chrono::milliseconds(50));
                continue;
            }
            std::error_code ignored;
            socket.set_option(Tcp::no_delay(true), ignored);
            spawn(loop.get_executor(), serve(std::move(socket)));
        }
    }

    static std::string remoteAddress(const Tcp::socket& socket) {
        std::error_code ec;
        const auto endpoint = socket.remote_endpoint(ec);
        return ec ? std::string() : endpoint.address().to_string();
    }

    // ---- client sessions ------------------------------------------------
    // The control stream and the handshake line read from it (up to its
    // newline, about 1 KiB at most); no stream when the session ended first.
    static asio::awaitable<std::pair<multiplexer::StreamPtr, std::string>> readHandshake(
        std::shared_ptr<multiplexer::Session> session) {
        std::string line;
        auto [aec, control] = co_await session->accept();
        if (aec) co_return std::pair{multiplexer::StreamPtr{}, line};
        char buf[512];
        while (line.find('\n') == std::string::npos && line.size() < 1024) {
            auto [rec, n] = co_await control->readSome(asio::buffer(buf));
            if (rec) break;
            line.append(buf, n);
        }
        co_return std::pair{control, line};
    }

    asio::awaitable<void> serveClient(Tcp::socket socket) {
        // Sessions not yet accepted by a handshake each may hold a TLS state
        // and one control stream's window of data, so their number is bounded.
        Admission unproven(mu_, unproven_, remoteAddress(socket));
        if (unproven.take({.perAddress = opt().maxPendingSessionsPerAddress, .total = opt().maxPendingSessions,
                           .outside = outsideCap_.load(std::memory_order_relaxed), .others = &public_}) != Admission::Taken::yes) {
            logLine("too many sessions waiting for their handshake" +
                    (unproven.address().empty() ? std::string() : " from " + unproven.address()) + "; connection refused");
            co_return;
        }
        const auto loop = co_await asio::this_coro::executor;
        struct Placed {
            Impl* self;
            std::size_t loop;
            ~Placed() {
                std::lock_guard lock(self->mu_);
                --self->sessionsOnLoop_[loop];
            }
        } placed{this, loopIndex(loop)};
        {
            std::lock_guard lock(mu_);
            ++sessionsOnLoop_[placed.loop];
        }
        auto tls = std::make_unique<multiplexer::TlsConn>(std::move(socket), tls_);
        {
            auto handshake = tls->handshake(asio::ssl::stream_base::server);
            auto outcome = co_await (std::move(handshake) || sleepFor(kHandshakeLimit));
            if (outcome.index() == 1 || std::get<0>(outcome)) co_return;
        }
        multiplexer::Settings settings;
        // The client opens the control stream and nothing else; further
        // streams are refused by the session itself, so nothing but the
        // control stream's window can be sent before the handshake. The
        // relay's own opens (one per public connection) are not held to it:
        // a burst of visitors waits for the client's answers together, not
        // one round trip after another.
        settings.acceptBacklog = 1;
        settings.maxStreamWindowSize = kStreamWindowCap;
        relayQueue(settings);
        settings.diagnostics = diagnosticsFor("session " + tls->remoteAddress());
        auto session = multiplexer::Session::server(loop, std::move(tls), settings);

        std::string line;
        multiplexer::StreamPtr control;
        {
            // The session's operations end when it closes, so the limit closes it.
            std::function<void()> cutOff = [session] { session->close(); };
            auto reading = readHandshake(session);
            auto outcome = co_await (std::move(reading) || expireAfter(kHandshakeLimit, cutOff));
            if (outcome.index() == 1) co_return;
            std::tie(control, line) = std::move(std::get<0>(outcome));
            if (!control) co_return;
        }
        auto reject = [&](const std::string& reason) -> asio::awaitable<void> {
            logLine("rejected handshake: " + reason);
            std::string answer = "error: " + reason;
            (void)co_await control->writeAll(asio::buffer(answer));
            co_await control->close();
            // Give the answer time to leave before the session goes.
            co_await sleepFor(std::chrono::milliseconds(200));
            session->close();
        };
        auto nl = line.find('\n');
        if (nl == std::string::npos) {
            co_await reject("malformed handshake");
            co_return;
        }
        auto fields = parseHandshakeLine(std::string_view(line).substr(0, nl));
        for (const char* key : {"token", "subdomain", "type", "local_port", "public_port"})
            if (!fields.contains(key)) {
                co_await reject("malformed handshake");
                co_return;
            }
        // What reaches the store is text a database keeps whole: no NUL (a
        // database may cut there) and nothing that is not UTF-8.
        for (const auto& [key, value] : fields)
            if (value.find('\0') != std::string::npos || !internal::validUtf8(value)) {
                co_await reject("malformed handshake");
                co_return;
            }
        std::int64_t publicPort = 0;
        {
            const std::string& text = fields["public_port"];
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), publicPort);
            if (ec != std::errc() || end != text.data() + text.size()) {
                co_await reject("malformed handshake");
                co_return;
            }
        }
        const std::string sub = fields["subdomain"];
        // One handshake per subdomain and token at a time: the checks below
        // wait on the database and on the older session, and two handshakes
        // must not both pass them. Only the lease's own token can pass, so
        // handshakes with other tokens (someone who knows the public name)
        // take slots of their own and never delay or refuse the rightful one.
        const std::string slot = sub + '\n' + State::hashToken(fields["token"]);
        bool first = false;
        {
            std::lock_guard lock(mu_);
            first = handshaking_.insert(slot).second;
        }
        if (!first) {
            co_await reject("subdomain " + sub + " is already in use");
            co_return;
        }
        struct Done {
            Impl* self;
            std::string slot;
            void now() {
                if (!self) return;
                std::lock_guard lock(self->mu_);
                self->handshaking_.erase(slot);
                self = nullptr;
            }
            ~Done() { now(); }
        } done{this, slot};
        std::function<Result<State::Claim>()> check = [this, token = fields["token"], sub, type = fields["type"],
                                                        publicPort] { return state_.check(token, sub, type, publicPort); };
        auto claim = co_await offLoop(std::move(check));
        // The database failing is no refusal: the client hears no answer,
        // only the session's end, and comes back as after any lost
        // connection. The database's text stays in this log.
        auto dropped = [&](const Error& e) {
            logLine("handshake for " + sub + " dropped: the database failed: " + e.text());
            session->close();
        };
        if (!claim) {
            if (storeUnavailable(claim.error())) co_return dropped(claim.error());
            co_await reject(claim.error().text());
            co_return;
        }
        if (claim->heldElsewhere) {
            co_await reject("subdomain " + sub + " is already in use");
            co_return;
        }
        const Assignment assignment = claim->assignment;

        // A session for this lease is still here. Its own client reconnecting
        // has closed it already on its side, so a ping goes unanswered; a
        // second client with the same token finds the first one answering
        // and is turned away.
        std::shared_ptr<Tcp::acceptor> keptAcceptor;
        if (const auto oldLoop = loopOf(sub)) {
            // The older session may live on another loop: it is asked there.
            auto probing = asio::co_spawn(*oldLoop, probeTunnel(sub), asio::use_awaitable);
            const auto probed = co_await std::move(probing);
            if (probed.alive) {
                co_await reject("subdomain " + sub + " is already in use");
                co_return;
            }
            std::unique_lock lock(mu_);
            if (auto again = tunnels_.find(sub); again != tunnels_.end() && again->second.id == probed.id) {
                // The newer session takes the public port over as it is.
                keptAcceptor = std::exchange(again->second.tcpAcceptor, nullptr);
                again->second.session->closeFromAnyThread();
                retire(again, lock);
            }
        }
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mu_);
            id = ++nextID_;
        }
        const std::string holder = holderPrefix_ + std::to_string(id);
        std::function<Result<void>()> takeUp = [this, sub, holder] { return state_.takeUp(sub, holder); };
        if (auto r = co_await offLoop(std::move(takeUp)); !r) {
            closeAcceptor(keptAcceptor);
            if (storeUnavailable(r.error())) co_return dropped(r.error());
            co_await reject(r.error().text());
            co_return;
        }

        Live live{id, session, loop, assignment, 0, nullptr, holder};
        auto publics = live.publics;
        if (assignment.type == "tcp") {
            if (keptAcceptor) {
                live.tcpAcceptor = keptAcceptor;
            } else {
                live.tcpAcceptor = std::make_shared<Tcp::acceptor>(loop);
                if (auto r = listen(*live.tcpAcceptor, static_cast<int>(assignment.publicPort)); !r) {
                    std::function<void()> release = [this, sub, holder] { state_.release(sub, holder); };
                    co_await offLoop(std::move(release));
                    co_await reject("public port unavailable");
                    co_return;
                }
            }
        }
        unproven.release();
        {
            std::lock_guard lock(mu_);
            holders_.insert(holder);
            tunnels_[sub] = live;
        }
        done.now();
        logLine(fmt::format("tunnel {} up ({}) -> {}", sub, assignment.type, assignment.publicURL));
        if (live.tcpAcceptor && !keptAcceptor) {
            auto& home = static_cast<asio::io_context&>(live.tcpAcceptor->get_executor().context());
            spawn(loop, acceptLoop(*live.tcpAcceptor, [&home]() -> asio::io_context& { return home; },
                                   [this, sub](Tcp::socket s) {
                                       return servePublic(std::move(s), [sub](Impl* me, Tcp::socket s2) {
                                           return me->forward(std::move(s2), sub, std::string());
                                       });
                                   },
                                   live.tcpAcceptor));
        }
        (void)co_await control->writeAll(asio::buffer(assignment.publicURL));
        co_await control->close();

        // The client opens nothing else; refuse anything it tries.
        for (;;) {
            auto [ec, stray] = co_await session->accept();
            if (ec) break;
            stray->reset();
        }
        // However the accept loop ended, the session ends with it: a session
        // is either routed or closed, never left holding buffers unrouted.
        session->close();
        for (const auto& p : *publics) abort(p);
        publics->clear();
        {
            std::unique_lock lock(mu_);
            if (auto it = tunnels_.find(sub); it != tunnels_.end() && it->second.id == live.id) {
                closeAcceptor(it->second.tcpAcceptor);
                retire(it, lock);
                lock.unlock();
                logLine(fmt::format("tunnel {} down: {}", sub, session->endReason().message()));
            }
        }
    }

    // Pings the session that serves `sub`, on its own loop (where its
    // reference is let go too); `id` names the session asked (0: none).
    struct Probed {
        bool alive = false;
        std::uint64_t id = 0;
    };
    asio::awaitable<Probed> probeTunnel(std::string sub) {
        std::shared_ptr<multiplexer::Session> session;
        Probed probed;
        {
            std::lock_guard lock(mu_);
            auto it = tunnels_.find(sub);
            if (it == tunnels_.end()) co_return probed;
            session = it->second.session;
            probed.id = it->second.id;
        }
        probed.alive = co_await session->ping(kLivenessProbe);
        co_return probed;
    }

    // Takes a tunnel out of routing (under the lock); its lease enters the
    // grace period.
    void retire(std::map<std::string, Live>::iterator it, const std::unique_lock<std::mutex>&) {
        const std::string sub = it->first, holder = it->second.holder;
        holders_.erase(holder);
        tunnels_.erase(it);
        std::function<void()> release = [this, sub, holder] { state_.release(sub, holder); };
        spawn(loops_.first().get_executor(), offLoop(std::move(release)));
    }

    // ---- public entry points ----------------------------------------------
    // The relay's own answer to a public HTTP client, after which it closes.
    static std::string closingAnswer(int status, const std::string& reason, const std::string& body) {
        return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                           "Connection: close\r\n\r\n{}",
                           status, reason, body.size(), body);
    }

    static asio::awaitable<void> respond(Tcp::socket& s, int status, const std::string& reason, const std::string& body) {
        const std::string msg = closingAnswer(status, reason, body);
        co_await asio::async_write(s, asio::buffer(msg), as_tuple(asio::use_awaitable));
        std::error_code ignored;
        s.shutdown(Tcp::socket::shutdown_send, ignored);
        // Read what the client still sends (for two seconds at most), so
        // closing does not reset the connection before it has read the answer.
        auto draining = drain(s);
        (void)co_await (std::move(draining) || sleepFor(std::chrono::seconds(2)));
    }

    // Reads and drops until the connection ends.
    static asio::awaitable<void> drain(Tcp::socket& s) {
        char sink[4096];
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    }

    // Public connections are counted per address: one address cannot take
    // every stream a tunnel has, nor every descriptor the relay has.
    template <typename Serve>
    asio::awaitable<void> servePublic(Tcp::socket socket, Serve serve) {
        Admission slot(mu_, public_, remoteAddress(socket));
        switch (slot.take({.perAddress = opt().maxPublicPerAddress, .outside = outsideCap_.load(std::memory_order_relaxed), .others = &unproven_})) {
            case Admission::Taken::yes: break;
            case Admission::Taken::addressFull:
                logLine("too many public connections from " + slot.address() + "; connection refused");
                co_return;
            default:
                logLine("public connections are using the descriptors kept for sessions and the API; connection refused");
                co_return;
        }
        if constexpr (std::is_member_function_pointer_v<Serve>) co_await (this->*serve)(std::move(socket));
        else co_await serve(this, std::move(socket));
    }

    static std::string errorPage(int status, const std::string& detail) {
        return fmt::format("<h1>{}</h1><p>{}</p>", status, detail);
    }
    // The answers for a tunnel that is not here, and for one with all the
    // streams it may have.
    static std::string noTunnelPage() { return errorPage(404, "No tunnel is serving this address right now."); }
    static constexpr const char* kTooManyPage = "<h1>503</h1><p>Too many connections to this tunnel.</p>";

    // Reads until the guard knows the first request's Host (or refuses the
    // request: `refused`); what it lets through collects in `cleared`. False
    // when the connection ended first.
    static asio::awaitable<bool> readHead(Tcp::socket& socket, RequestGuard& guard, std::string& cleared,
                                          std::optional<RequestGuard::Step>& refused) {
        char buf[4096];
        while (!guard.host()) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            auto step = guard.feed(std::string_view(buf, n));
            cleared += step.forward;
            if (step.status) {
                refused = std::move(step);
                co_return true;
            }
        }
        co_return true;
    }

    asio::awaitable<void> servePublicHTTP(Tcp::socket socket) {
        // Every request on the connection goes through the guard; the first
        // one's Host routes the connection.
        auto guard = std::make_shared<RequestGuard>(
            opt().maxHeadSize, opt().forwardedHeaders ? std::optional(remoteAddress(socket)) : std::nullopt);
        std::string cleared;
        std::optional<RequestGuard::Step> refused;
        {
            auto reading = readHead(socket, *guard, cleared, refused);
            auto outcome = co_await (std::move(reading) || sleepFor(kHeadLimit));
            if (outcome.index() == 1 || !std::get<0>(outcome)) co_return;
        }
        if (refused) {
            co_await respond(socket, refused->status, refused->reason, errorPage(refused->status, refused->detail));
            co_return;
        }
        const std::string& host = *guard->host();
        const std::string suffix = "." + internal::asciiLower(opt().domain);
        std::string sub = host.ends_with(suffix) ? host.substr(0, host.size() - suffix.size()) : std::string();
        if (sub.empty() || !loopOf(sub, kHttp)) {
            std::optional<State::Route> route;
            if (!sub.empty()) route = co_await routeOf(sub);
            if (route) {
                co_await forwardToNode(std::move(socket), *route, sub, kHttp, std::move(cleared), guard);
                co_return;
            }
            co_await respond(socket, 404, "Not Found", noTunnelPage());
            co_return;
        }
        co_await forward(std::move(socket), sub, std::move(cleared), guard);
    }

    // Reads until the ClientHello is whole or cannot be one; false when the
    // connection ended first.
    static asio::awaitable<bool> readHello(Tcp::socket& socket, std::string& hello, HelloScan& scan, std::size_t maxSize) {
        char buf[4096];
        while (scan.state == HelloScan::State::NeedMore) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            hello.append(buf, n);
            scan = scanClientHello(hello, maxSize);
        }
        co_return true;
    }

    asio::awaitable<void> servePublicTLS(Tcp::socket socket) {
        // The ClientHello, over as many records as it takes, up to a bound.
        // Bytes that are not TLS, or a hello that names more than one
        // server, end the connection at once: closing is all a TLS client
        // can be told.
        std::string hello;
        HelloScan scan;
        {
            auto reading = readHello(socket, hello, scan, opt().maxHeadSize);
            auto outcome = co_await (std::move(reading) || sleepFor(kHelloLimit));
            if (outcome.index() == 1 || !std::get<0>(outcome)) co_return;
        }
        if (scan.state != HelloScan::State::Complete) co_return;
        const std::string suffix = "." + internal::asciiLower(opt().domain);
        std::string host = internal::asciiLower(scan.serverName);
        std::string sub = host.ends_with(suffix) ? host.substr(0, host.size() - suffix.size()) : "";
        if (sub.empty()) co_return;
        if (!loopOf(sub, kTls)) {
            std::optional<State::Route> route = co_await routeOf(sub);
            if (route) co_await forwardToNode(std::move(socket), *route, sub, kTls, std::move(hello), nullptr);
            co_return;
        }
        co_await forward(std::move(socket), sub, std::move(hello));
    }

    // One public connection becomes one relay-opened stream.
    // The connection is served on the tunnel's loop: one that arrived on
    // another loop moves there first.
    asio::awaitable<void> forward(Tcp::socket socket, std::string sub, std::string initial,
                                  std::shared_ptr<RequestGuard> guard = nullptr) {
        const auto here = co_await asio::this_coro::executor;
        std::unique_lock lock(mu_);
        auto it = tunnels_.find(sub);
        if (it == tunnels_.end()) co_return;
        if (it->second.loop != here) {
            const auto there = it->second.loop;
            lock.unlock();
            std::error_code ec;
            const auto protocol = socket.local_endpoint(ec).protocol();
            if (ec) co_return;
            Tcp::socket moved(there, protocol, socket.release());
            auto serving = asio::co_spawn(there, forward(std::move(moved), std::move(sub), std::move(initial), std::move(guard)),
                                          asio::use_awaitable);
            co_await std::move(serving);
            co_return;
        }
        lock.unlock();
        auto opened = co_await openTunnelStream(sub);
        if (!opened.stream) {
            if (opened.full && opened.http)
                co_await respond(socket, 503, "Service Unavailable", kTooManyPage);
            co_return;
        }
        if (!initial.empty() && co_await opened.stream->writeAll(asio::buffer(initial))) co_return;
        co_await join(std::move(socket), opened.stream, std::move(guard), opened.publics);
    }

    // A stream of a tunnel's session, opened on the tunnel's loop and counted
    // against its streams while `slot` lives.
    struct Opened {
        multiplexer::StreamPtr stream;
        std::shared_ptr<void> slot;
        std::shared_ptr<std::set<std::shared_ptr<Tcp::socket>>> publics;
        bool full = false;  // the tunnel has all the streams it may have
        bool http = false;
    };
    asio::awaitable<Opened> openTunnelStream(std::string sub) {
        Opened opened;
        std::shared_ptr<multiplexer::Session> session;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mu_);
            auto it = tunnels_.find(sub);
            if (it == tunnels_.end()) co_return opened;
            opened.http = it->second.assignment.type == "http";
            if (it->second.streams >= opt().maxStreamsPerSession) {
                opened.full = true;
                co_return opened;
            }
            session = it->second.session;
            opened.publics = it->second.publics;
            ++it->second.streams;
            id = it->second.id;
        }
        // Made outside the lock: giving the place back takes it.
        struct Release {
            Impl* self;
            std::string sub;
            std::uint64_t id;
            ~Release() {
                std::lock_guard lock(self->mu_);
                if (auto it = self->tunnels_.find(sub); it != self->tunnels_.end() && it->second.id == id) --it->second.streams;
            }
        };
        opened.slot = std::shared_ptr<Release>(new Release{this, sub, id});
        auto [oec, stream] = co_await session->open();
        if (!oec) opened.stream = stream;
        co_return opened;
    }

    // Joins a public connection and a stream (of a tunnel's session, or of
    // the link to the node that holds the tunnel) until both directions end.
    // For HTTP, `guard` checks every later request on the connection; a
    // refused one is answered after the answers to the requests before it.
    // `publics`, when given, lets the tunnel's end abort the connection.
    asio::awaitable<void> join(Tcp::socket socket, multiplexer::StreamPtr stream, std::shared_ptr<RequestGuard> guard,
                               std::shared_ptr<std::set<std::shared_ptr<Tcp::socket>>> publics) {
        const auto here = co_await asio::this_coro::executor;
        auto pub = std::make_shared<Tcp::socket>(std::move(socket));
        // Both directions use it without blocking: the reader reads what
        // has arrived, the writer writes what the socket takes at once.
        std::error_code nonBlocking;
        pub->non_blocking(true, nonBlocking);
        if (publics) publics->insert(pub);
        struct Unlist {
            std::shared_ptr<std::set<std::shared_ptr<Tcp::socket>>> set;
            std::shared_ptr<Tcp::socket> pub;
            ~Unlist() {
                if (set) set->erase(pub);
            }
        } unlist{publics, pub};
        // Idle public connections end after a while: a connection that
        // moves nothing in either direction only holds a stream of the tunnel.
        auto lastActivity = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        auto idle = std::make_shared<asio::steady_timer>(here);
        if (opt().publicIdleTimeout.count() > 0)
            spawn(here, [](std::shared_ptr<asio::steady_timer> t, std::shared_ptr<std::chrono::steady_clock::time_point> last,
                     std::chrono::milliseconds limit, std::shared_ptr<Tcp::socket> s) -> asio::awaitable<void> {
                for (;;) {
                    t->expires_at(*last + limit);
                    auto [ec] = co_await t->async_wait(as_tuple(asio::use_awaitable));
                    if (ec) co_return;  // the connection ended
                    if (std::chrono::steady_clock::now() >= *last + limit) {
                        Impl::abort(s);
                        co_return;
                    }
                }
            }(idle, lastActivity, opt().publicIdleTimeout, pub));
        struct StopIdle {
            std::shared_ptr<asio::steady_timer> t;
            ~StopIdle() { t->cancel(); }
        } stopIdle{idle};
        auto doneTimer = std::make_shared<asio::steady_timer>(here, asio::steady_timer::time_point::max());
        auto pending = std::make_shared<int>(2);
        auto finished = [doneTimer, pending] {
            if (--*pending == 0) doneTimer->cancel();
        };
        auto refusal = std::make_shared<RequestGuard::Step>();
        spawn(here, [](multiplexer::StreamPtr st, std::shared_ptr<Tcp::socket> s, std::function<void()> done,
                 std::shared_ptr<RequestGuard::Step> refused,
                 std::shared_ptr<std::chrono::steady_clock::time_point> active) -> asio::awaitable<void> {
            for (;;) {
                auto ec = co_await st->waitReadable();
                if (ec) {
                    std::error_code ignored;
                    if (ec == multiplexer::errc::eof) {
                        if (refused->status) {
                            const std::string msg = closingAnswer(refused->status, refused->reason,
                                                                  errorPage(refused->status, refused->detail));
                            (void)co_await asio::async_write(*s, asio::buffer(msg), as_tuple(asio::use_awaitable));
                        }
                        s->shutdown(Tcp::socket::shutdown_send, ignored);
                    } else {
                        s->close(ignored);
                    }
                    break;
                }
                // Taken out before it is written: the tunnel's client hears
                // of the room while the bytes are on their way.
                const auto piece = co_await st->take();
                auto [wec, n] = co_await multiplexer::writeAllNow(*s, piece.bytes);
                if (wec) {
                    st->reset();
                    break;
                }
                *active = std::chrono::steady_clock::now();
            }
            done();
        }(stream, pub, finished, refusal, lastActivity));
        {
            // An idle connection holds no buffer: one is taken once bytes
            // are waiting, and given back after they are sent on.
            multiplexer::ArrivalReader reader(kPublicRead);
            for (;;) {
                if (reader.mustWait()) {
                    auto [wec] = co_await multiplexer::waitToRead(*pub, as_tuple(asio::use_awaitable));
                    if (wec) {
                        stream->reset();
                        break;
                    }
                }
                auto arrived = reader.read(*pub);
                if (!arrived) continue;
                if (arrived->ec == asio::error::eof) {
                    co_await stream->close();
                    break;
                }
                if (arrived->ec) {
                    stream->reset();
                    break;
                }
                const char* buf = reinterpret_cast<const char*>(arrived->bytes.get());
                const std::size_t n = arrived->size;
                *lastActivity = std::chrono::steady_clock::now();
                if (!guard) {
                    if (co_await stream->writeAll(asio::buffer(buf, n))) break;
                    continue;
                }
                auto step = guard->feed(std::string_view(buf, n));
                if (!step.forward.empty() && co_await stream->writeAll(asio::buffer(step.forward))) break;
                if (step.status) {
                    // Nothing of the refused request went through; the local
                    // service finishes the earlier ones and sees the end.
                    *refusal = std::move(step);
                    co_await stream->close();
                    break;
                }
            }
            finished();
        }
        while (*pending > 0) co_await doneTimer->async_wait(as_tuple(asio::use_awaitable));
        co_await stream->close();
        std::error_code ignored;
        pub->close(ignored);
    }


    // ---- the other nodes -------------------------------------------------
    // Public connections for a tunnel another node holds are carried there
    // over one link per (node, loop): a session of our own multiplexer over
    // mutually authenticated TLS. Each carried connection is one stream that
    // starts with "SUBDOMAIN KIND\n"; the holding node joins it to a stream
    // of the tunnel's session as if the connection had arrived there.

    void enableLinks(asio::ssl::context& accepting, asio::ssl::context& dialing) {
        linkAccepting_ = &accepting;
        linkDialing_ = &dialing;
    }

    // A session's diagnostics go to the log as "WHO: [LEVEL] ..."; the
    // session's own timestamp is left out, the log keeps one form.
    static std::function<void(const std::string&)> diagnosticsFor(std::string who) {
        return [who = std::move(who)](const std::string& line) {
            auto level = line.find(" [");
            logLine(who + ":" + (level == std::string::npos ? line : line.substr(level)));
        };
    }
    static multiplexer::Settings linkSettings(std::string who) {
        multiplexer::Settings settings;
        settings.maxStreamWindowSize = kStreamWindowCap;
        relayQueue(settings);
        settings.diagnostics = diagnosticsFor(std::move(who));
        return settings;
    }

    // The node that holds `sub`, remembered for a moment. Lookups run on a
    // thread of their own, at most kRouteLookups at once: a flood of made-up
    // names costs a bounded number of database reads and never delays a
    // session's handshake (whose reads use the other pool).
    static constexpr int kRouteLookups = 64;
    asio::awaitable<std::optional<State::Route>> routeOf(std::string sub) {
        if (!linkDialing_ || !validName(sub)) co_return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mu_);
            if (auto it = routes_.find(sub); it != routes_.end() && it->second.until > now) co_return it->second.route;
        }
        if (routeLookups_.fetch_add(1) >= kRouteLookups) {
            routeLookups_.fetch_sub(1);
            co_return std::nullopt;
        }
        auto lookUp = [](State& state, std::string name) -> asio::awaitable<std::optional<State::Route>> {
            auto route = state.route(name);
            if (!route) {
                logLine("cannot look up the node of " + name + ": " + route.error().text());
                co_return std::nullopt;
            }
            co_return *route;
        };
        auto looking = asio::co_spawn(routePool_, lookUp(state_, sub), asio::use_awaitable);
        auto route = co_await std::move(looking);
        routeLookups_.fetch_sub(1);
        std::lock_guard lock(mu_);
        if (routes_.size() > 10000) routes_.clear();
        routes_[sub] = CachedRoute{route, now + kRouteMemory};
        co_return route;
    }

    // This loop's link to `route.node`, dialled when there is none.
    asio::awaitable<std::shared_ptr<multiplexer::Session>> linkTo(State::Route route) {
        const auto here = co_await asio::this_coro::executor;
        const auto key = std::pair{route.node, loopIndex(here)};
        {
            std::lock_guard lock(mu_);
            if (auto it = links_.find(key); it != links_.end()) {
                if (!it->second->isClosed()) co_return it->second;
                links_.erase(it);
            }
        }
        auto fail = [&](const std::string& why) {
            logLine(fmt::format("link to node {} at {} failed: {}", route.node, route.linkAddr, why));
            return std::shared_ptr<multiplexer::Session>();
        };
        auto tls = std::make_unique<multiplexer::TlsConn>(Tcp::socket(here), *linkDialing_);
        if (auto dialed = co_await dial(tls->socket(), route.linkAddr, kLinkDialLimit); !dialed)
            co_return fail(dialed.error().text());
        std::error_code ignored;
        tls->socket().set_option(Tcp::no_delay(true), ignored);
        // The peer must prove it is the node we mean: its certificate names it.
        SSL_set_tlsext_host_name(tls->nativeHandle(), route.node.c_str());
        SSL_set1_host(tls->nativeHandle(), route.node.c_str());
        {
            auto handshake = tls->handshake(asio::ssl::stream_base::client);
            auto outcome = co_await (std::move(handshake) || sleepFor(kLinkDialLimit));
            if (outcome.index() == 1) co_return fail("TLS handshake timed out");
            if (auto ec = std::get<0>(outcome)) co_return fail(ec.message());
        }
        auto session = multiplexer::Session::client(here, std::move(tls), linkSettings("link to " + route.node));
        std::lock_guard lock(mu_);
        auto [it, fresh] = links_.try_emplace(key, session);
        if (!fresh) {
            if (!it->second->isClosed()) {
                session->close();
                co_return it->second;
            }
            it->second = session;
        }
        co_return session;
    }

    // Watches the other live nodes through this node's links to them: when a
    // link drops and the node's link port refuses connections, its process
    // is gone, and it is marked dead at once instead of when its heartbeat
    // goes stale; its clients find their tunnels a new node sooner.
    // Called from any thread; the watching happens on the first loop.
    void watchPeers(const std::vector<State::Peer>& peers) {
        if (!linkDialing_ || stopping_) return;
        asio::post(loops_.first(), [this, peers] {
            for (const auto& peer : peers) {
                bool fresh = false;
                {
                    std::lock_guard lock(mu_);
                    fresh = watched_.insert(peer.node + ":" + peer.run).second;
                }
                if (fresh) spawn(loops_.first().get_executor(), watch(peer));
            }
        });
    }

    asio::awaitable<void> watch(State::Peer peer) {
        auto pause = std::chrono::seconds(1);
        for (;;) {
            const State::Route route{peer.node, peer.linkAddr};
            auto link = co_await linkTo(route);
            if (link) (void)co_await link->waitClosed();
            if (stopping_) break;
            const bool gone = co_await refuses(peer.linkAddr);
            if (gone) {
                logLine(fmt::format("node {} is gone: its link port {} refuses connections", peer.node, peer.linkAddr));
                std::function<void()> mark = [this, peer] {
                    if (auto r = state_.markDead(peer); !r) logLine("cannot mark node " + peer.node + " dead: " + r.error().text());
                };
                co_await offLoop(std::move(mark));
                break;
            }
            // The link ended but the node answers (it may have started again
            // as another run): the next heartbeat watches whichever run is
            // alive then.
            if (link) break;
            // The node answers but no link can be made (a certificate, say):
            // try again, less often each time.
            co_await sleepFor(pause);
            pause = std::min<std::chrono::seconds>(pause * 2, std::chrono::seconds(30));
        }
        std::lock_guard lock(mu_);
        watched_.erase(peer.node + ":" + peer.run);
    }

    // Connects `socket` to HOST:PORT within `limit` (asio's timed_out
    // after it).
    static asio::awaitable<Result<void>> dial(Tcp::socket& socket, std::string addr, std::chrono::milliseconds limit) {
        auto hostPort = internal::splitHostPort(addr);
        if (!hostPort) co_return Fail(hostPort.error());
        Tcp::resolver resolver(socket.get_executor());
        auto [rec, endpoints] = co_await resolver.async_resolve(hostPort->first, hostPort->second, as_tuple(asio::use_awaitable));
        if (rec) co_return Fail(Error(rec));
        auto connecting = asio::async_connect(socket, endpoints, as_tuple(asio::use_awaitable));
        auto outcome = co_await (std::move(connecting) || sleepFor(limit));
        if (outcome.index() == 1) co_return Fail(Error(make_error_code(asio::error::timed_out)));
        if (auto [cec, ep] = std::get<0>(outcome); cec) co_return Fail(Error(cec));
        co_return Result<void>{};
    }

    // True when every one of a few attempts to connect is refused (nothing
    // listens there); a timeout proves nothing and gives false.
    static asio::awaitable<bool> refuses(std::string addr) {
        const auto ex = co_await asio::this_coro::executor;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) co_await sleepFor(std::chrono::milliseconds(200));
            Tcp::socket socket(ex);
            constexpr std::chrono::milliseconds kLimit{1000};
            auto dialed = co_await dial(socket, addr, kLimit);
            if (dialed || dialed.error().code() != asio::error::connection_refused) co_return false;
        }
        co_return true;
    }

    // A public connection for a tunnel that `route.node` holds.
    asio::awaitable<void> forwardToNode(Tcp::socket socket, State::Route route, std::string sub, const char* kind,
                                        std::string initial, std::shared_ptr<RequestGuard> guard) {
        auto link = co_await linkTo(route);
        multiplexer::StreamPtr stream;
        if (link) {
            auto [oec, opened] = co_await link->open();
            if (!oec) stream = opened;
        }
        if (!stream) {
            if (kind == kHttp)
                co_await respond(socket, 502, "Bad Gateway", errorPage(502, "The relay node serving this tunnel cannot be reached."));
            co_return;
        }
        const std::string head = fmt::format("{} {}\n", sub, kind) + initial;
        const auto written = co_await stream->writeAll(asio::buffer(head));
        if (written) co_return;
        co_await join(std::move(socket), stream, std::move(guard), nullptr);
    }

    // Another node's link: only nodes with a certificate of the cluster's
    // authority get past the handshake (the TLS context asks for it).
    asio::awaitable<void> serveLink(Tcp::socket socket) {
        Admission unproven(mu_, unproven_, remoteAddress(socket));
        if (unproven.take({.perAddress = opt().maxPendingSessionsPerAddress, .total = opt().maxPendingSessions,
                           .outside = outsideCap_.load(std::memory_order_relaxed), .others = &public_}) != Admission::Taken::yes)
            co_return;
        const auto loop = co_await asio::this_coro::executor;
        auto tls = std::make_unique<multiplexer::TlsConn>(std::move(socket), *linkAccepting_);
        const std::string peer = tls->remoteAddress();
        {
            auto handshake = tls->handshake(asio::ssl::stream_base::server);
            auto outcome = co_await (std::move(handshake) || sleepFor(kHandshakeLimit));
            if (outcome.index() == 1) co_return;
            if (auto ec = std::get<0>(outcome)) {
                logLine("link from " + peer + " refused: " + ec.message());
                co_return;
            }
        }
        unproven.release();
        auto session = multiplexer::Session::server(loop, std::move(tls), linkSettings("link from " + peer));
        {
            std::lock_guard lock(mu_);
            linkSessions_.insert(session);
        }
        for (;;) {
            auto [ec, stream] = co_await session->accept();
            if (ec) break;
            spawn(loop, serveLinkStream(stream));
        }
        session->close();
        std::lock_guard lock(mu_);
        linkSessions_.erase(session);
    }

    // Reads a carried connection's first line (and whatever came with it).
    static asio::awaitable<bool> readLinkHead(multiplexer::StreamPtr in, std::string& head) {
        char buf[512];
        while (head.find('\n') == std::string::npos) {
            if (head.size() > 512) co_return false;
            auto [ec, n] = co_await in->readSome(asio::buffer(buf));
            if (ec) co_return false;
            head.append(buf, n);
        }
        co_return true;
    }

    static asio::awaitable<std::error_code> writeOwned(multiplexer::StreamPtr to, multiplexer::Buffer data, std::size_t n) {
        co_return co_await to->writeAll(asio::buffer(data.get(), n));
    }
    static asio::awaitable<void> closeStream(multiplexer::StreamPtr s) { co_await s->close(); }

    // A stream of another loop, held from this one: the reference is given
    // back on the stream's own loop, where the stream (and perhaps its
    // session, with its timers and socket) may end.
    struct Foreign {
        multiplexer::StreamPtr stream;
        asio::any_io_executor loop;
        Foreign(multiplexer::StreamPtr s, asio::any_io_executor l) : stream(std::move(s)), loop(std::move(l)) {}
        Foreign(Foreign&&) noexcept = default;
        Foreign& operator=(Foreign&&) = delete;
        ~Foreign() {
            if (stream) asio::post(loop, [s = std::move(stream)] {});
        }
    };

    // Moves what arrives on `from` (of this loop) to `to` (of another) until
    // `from` ends; its end (or its reset) is passed on.
    static asio::awaitable<void> pump(multiplexer::StreamPtr from, Foreign to) {
        for (;;) {
            auto ec = co_await from->waitReadable();
            if (ec) {
                if (ec == multiplexer::errc::eof) {
                    auto closing = closeStream(to.stream);
                    co_await asio::co_spawn(to.loop, std::move(closing), asio::use_awaitable);
                } else {
                    asio::post(to.loop, [s = to.stream] { s->reset(); });
                }
                co_return;
            }
            const auto view = from->readable();
            // The bytes are copied for the other loop: `from`'s buffers are
            // its own loop's.
            auto copy = multiplexer::takeBuffer(view.size());
            std::memcpy(copy.get(), view.data(), view.size());
            auto writing = writeOwned(to.stream, std::move(copy), view.size());
            const auto written = co_await asio::co_spawn(to.loop, std::move(writing), asio::use_awaitable);
            if (written) {
                from->reset();
                co_return;
            }
            co_await from->consume(view.size());
        }
    }

    // A connection another node carried here: it goes on to the tunnel as
    // if it had arrived on this node's public port. The carried stream lives
    // on this loop, the tunnel's stream on the tunnel's; each direction is
    // read on its own stream's loop.
    asio::awaitable<void> serveLinkStream(multiplexer::StreamPtr in) {
        const auto here = co_await asio::this_coro::executor;
        std::string head;
        {
            auto reading = readLinkHead(in, head);
            auto outcome = co_await (std::move(reading) || sleepFor(kHeadLimit));
            if (outcome.index() == 1 || !std::get<0>(outcome)) {
                in->reset();
                co_return;
            }
        }
        const auto nl = head.find('\n');
        const auto space = head.find(' ');
        if (space == std::string::npos || space > nl) {
            in->reset();
            co_return;
        }
        const std::string sub = head.substr(0, space), kind = head.substr(space + 1, nl - space - 1);
        const std::string initial = head.substr(nl + 1);
        bool full = false;
        if (const auto there = loopOf(sub, kind)) {
            auto opening = asio::co_spawn(*there, openTunnelStream(sub), asio::use_awaitable);
            Opened opened = co_await std::move(opening);
            full = opened.full;
            const auto slot = std::move(opened.slot);  // the stream's place in the tunnel's count, until we are done
            if (opened.stream) {
                Foreign out(std::move(opened.stream), *there);
                if (!initial.empty()) {
                    auto copy = multiplexer::takeBuffer(initial.size());
                    std::memcpy(copy.get(), initial.data(), initial.size());
                    auto writing = writeOwned(out.stream, std::move(copy), initial.size());
                    const auto written = co_await asio::co_spawn(*there, std::move(writing), asio::use_awaitable);
                    if (written) {
                        in->reset();
                        co_return;
                    }
                }
                Foreign back(in, here);
                auto downstream = asio::co_spawn(*there, pump(out.stream, std::move(back)), asio::use_awaitable);
                auto upstream = pump(in, std::move(out));
                co_await (std::move(upstream) && std::move(downstream));
                co_return;
            }
        }
        // The tunnel left this node (or has all its streams) since the other
        // node looked: an HTTP visitor is told, like one arriving here.
        if (kind == "http") {
            const std::string answer =
                full ? closingAnswer(503, "Service Unavailable", kTooManyPage) : closingAnswer(404, "Not Found", noTunnelPage());
            (void)co_await in->writeAll(asio::buffer(answer));
            co_await in->close();
        } else {
            in->reset();
        }
    }

    LoopPool loops_;
    State& state_;
    asio::ssl::context& tls_;
    std::optional<Tcp::acceptor> relayAcceptor_, httpAcceptor_, tlsAcceptor_, linkAcceptor_;  // on the first loop
    asio::ssl::context* linkAccepting_ = nullptr;  // other nodes' links, when this relay is a node of a cluster
    asio::ssl::context* linkDialing_ = nullptr;
    std::string run_;           // this process among the runs of its node
    std::string holderPrefix_;  // node and run: "NODE:RUN:"
    asio::thread_pool dbPool_{2};
    asio::thread_pool routePool_{1};
    std::atomic<int> routeLookups_{0};

    // Shared by the loops, under mu_.
    std::mutex mu_;
    std::map<std::string, Live> tunnels_;
    std::set<std::string> handshaking_;  // "SUBDOMAIN\nTOKEN DIGEST" of the handshakes being checked
    // Public connections and sessions not yet proven share the descriptors
    // left after a reserve for the API and the established sessions.
    AddressCounts unproven_, public_;
    std::atomic<int> outsideCap_{opt().maxOutsideConnections};  // of the two together
    std::uint64_t nextID_ = 0;
    std::set<std::string> holders_;  // sessions being served, for the API's checks
    std::map<std::size_t, int> sessionsOnLoop_;
    // Links to other nodes, by (node, loop); links other nodes made to this one.
    std::map<std::pair<std::string, std::size_t>, std::shared_ptr<multiplexer::Session>> links_;
    std::set<std::shared_ptr<multiplexer::Session>> linkSessions_;
    struct CachedRoute {
        std::optional<State::Route> route;
        std::chrono::steady_clock::time_point until;
    };
    std::map<std::string, CachedRoute> routes_;
    std::set<std::string> watched_;  // "NODE:RUN" of the peers being watched
    std::atomic<bool> stopping_{false};
};

Server::Server(State& state, asio::ssl::context& tls, int threads)
    : impl_(std::make_shared<Impl>(state, tls, threads)) {}
Server::~Server() = default;
Result<void> Server::bind() { return impl_->bind(); }
void Server::serve() { impl_->serve(); }
Result<void> Server::start() {
    if (auto r = impl_->bind(); !r) return r;
    impl_->serve();
    return {};
}
void Server::limitOutside(int connections) { impl_->outsideCap_.store(std::max(0, connections), std::memory_order_relaxed); }
void Server::shutdown() { impl_->shutdown(); }
bool Server::holds(const std::string& holder) const { return impl_->holds(holder); }
const std::string& Server::holderPrefix() const { return impl_->holderPrefix_; }
const std::string& Server::run() const { return impl_->run_; }
int Server::relayPort() const { return impl_->relayAcceptor_->local_endpoint().port(); }
int Server::httpPort() const { return impl_->httpAcceptor_->local_endpoint().port(); }
int Server::tlsPort() const { return impl_->tlsAcceptor_->local_endpoint().port(); }
void Server::enableLinks(asio::ssl::context& accepting, asio::ssl::context& dialing) { impl_->enableLinks(accepting, dialing); }
void Server::watchPeers(const std::vector<State::Peer>& peers) { impl_->watchPeers(peers); }
int Server::linkPort() const {
    return impl_->linkAccepting_ ? impl_->linkAcceptor_->local_endpoint().port() : 0;
}

}  // namespace tarvello::relay
