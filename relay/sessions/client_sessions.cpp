#include "relay/sessions/client_sessions.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "internal/waits.hpp"
#include "multiplexer/tls_conn.hpp"
#include "relay/log.hpp"
#include "relay/net/listen.hpp"
#include "relay/metrics/metrics.hpp"
#include "relay/sessions/handshake.hpp"
#include "relay/tunnels/mux_settings.hpp"

namespace tarvello::relay {
namespace {

using namespace asio::experimental::awaitable_operators;
using Tcp = asio::ip::tcp;
using internal::expireAfter;
using internal::sleepFor;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// How long an older session of a tunnel has to answer before a reconnect
// replaces it.
constexpr auto kLivenessProbe = std::chrono::milliseconds(1500);

// The control stream and what was read of it, up to the handshake line's
// line feed (about 1 KiB at most); no stream when the session ended first.
asio::awaitable<std::pair<multiplexer::StreamPtr, std::string>> readControl(std::shared_ptr<multiplexer::Session> session) {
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

// Pings the session that serves `sub`, on its own loop (where the reference
// is let go too); `id` names the session asked (0: none).
struct Probed {
    bool alive = false;
    std::uint64_t id = 0;
};
asio::awaitable<Probed> probe(TunnelRegistry& tunnels, std::string sub) {
    Probed probed;
    auto serving = tunnels.serving(sub);
    if (!serving) co_return probed;
    probed.id = serving->id;
    probed.alive = co_await serving->session->ping(kLivenessProbe);
    co_return probed;
}

}  // namespace

// One session, from its first byte to its end, in stages. Each stage that
// can fail has answered the client (reject) or dropped the session when it
// returns false.
class ClientSessions::Run {
public:
    Run(ClientSessions& owner, const std::string& address)
        : owner_(owner), parts_(owner.parts_), unproven_(parts_.gate.session(address)) {}

    asio::awaitable<void> serve(Tcp::socket socket, std::unique_ptr<LoopPool::Placed> placed) {
        placed_ = std::move(placed);
        // Sessions not yet accepted by a handshake each may hold a TLS state
        // and one control stream's window of data, so their number is bounded.
        if (unproven_.take(parts_.gate.sessionCaps()) != Admission::Taken::yes) {
            logLine("too many sessions waiting for their handshake" +
                    (unproven_.address().empty() ? std::string() : " from " + unproven_.address()) + "; connection refused");
            co_return;
        }
        loop_ = co_await asio::this_coro::executor;
        // (g++ 12 miscompiles a co_await inside a condition: each result is
        // named first.)
        const bool started = co_await startSession(std::move(socket));
        if (!started) co_return;
        const bool read = co_await readHandshakeLine();
        if (!read) co_return;
        const auto handshakeBegan = std::chrono::steady_clock::now();
        const bool claimed = co_await claim();
        if (!claimed) co_return;
        const bool replaced = co_await replaceOlder();
        if (!replaced) co_return;
        const bool takenUp = co_await takeUp();
        if (!takenUp) co_return;
        const bool listening = co_await listenTcp();
        if (!listening) co_return;
        route();
        (void)co_await control_->writeAll(asio::buffer(assignment_.publicURL));
        metrics::handshakes().observe(std::chrono::steady_clock::now() - handshakeBegan);
        co_await control_->close();
        control_.reset();
        // From here the session needs nothing of this coroutine: it refuses
        // what the client opens by itself, and ends the tunnel when it ends.
        // Of this run only what the end needs stays with it; the handshake,
        // the assignment and the rest go now, which an idle tunnel would
        // otherwise hold for its whole life.
        session_->refuseIncoming();
        auto served = std::make_shared<Served>(owner_, session_, publics_, handshake_.subdomain, id_, std::move(placed_));
        session_->whenEnded([served] { served->end(); });
    }

private:
    // TLS, then the session over it.
    asio::awaitable<bool> startSession(Tcp::socket socket) {
        auto tls = std::make_unique<multiplexer::TlsConn>(std::move(socket), parts_.tls);
        auto handshake = tls->handshake(asio::ssl::stream_base::server);
        auto outcome = co_await (std::move(handshake) || sleepFor(kHandshakeLimit));
        if (outcome.index() == 1 || std::get<0>(outcome)) co_return false;
        auto settings = relaySessionSettings("session " + tls->remoteAddress());
        // The client opens the control stream and nothing else; further
        // streams are refused by the session itself, so nothing but the
        // control stream's window can be sent before the handshake. The
        // relay's own opens (one per public connection) are not held to it:
        // a burst of visitors waits for the client's answers together, not
        // one round trip after another.
        settings.acceptBacklog = 1;
        session_ = multiplexer::Session::server(loop_, std::move(tls), settings);
        co_return true;
    }

    asio::awaitable<bool> readHandshakeLine() {
        std::string text;
        {
            // The session's operations end when it closes, so the limit closes it.
            std::function<void()> cutOff = [session = session_] { session->close(); };
            auto reading = readControl(session_);
            auto outcome = co_await (std::move(reading) || expireAfter(kHandshakeLimit, cutOff));
            if (outcome.index() == 1) co_return false;
            std::tie(control_, text) = std::move(std::get<0>(outcome));
            if (!control_) co_return false;
        }
        auto handshake = readHandshake(text);
        if (!handshake) {
            co_await reject("malformed handshake");
            co_return false;
        }
        handshake_ = std::move(*handshake);
        co_return true;
    }

    // The lease in the store: this token's, for this type and port, and not
    // held by a live session of another node.
    asio::awaitable<bool> claim() {
        const std::string& sub = handshake_.subdomain;
        // One handshake per subdomain and token at a time: the checks below
        // wait on the database and on the older session, and two handshakes
        // must not both pass them. Only the lease's own token can pass, so
        // handshakes with other tokens (someone who knows the public name)
        // take slots of their own and never delay or refuse the rightful one.
        slot_ = parts_.tunnels.beginHandshake(sub + '\n' + State::hashToken(handshake_.token));
        if (!slot_) {
            co_await reject("subdomain " + sub + " is already in use");
            co_return false;
        }
        std::function<Result<State::Claim>()> check = [&store = parts_.store, h = handshake_] {
            return store.check(h.token, h.subdomain, h.type, h.publicPort);
        };
        auto claim = co_await parts_.storeCalls.run(std::move(check));
        if (!claim) {
            co_await refuse(claim.error());
            co_return false;
        }
        if (claim->heldElsewhere) {
            const HolderAnswer answer = co_await askHolder(claim->holderNode);
            if (answer == HolderAnswer::silent) {
                // The holding node may be paused: its session may still be
                // there. No answer, so the client comes back later (by then
                // the node has fenced itself, or answers).
                logLine("handshake for " + sub + " dropped: its holding node " + claim->holderNode.node + " does not answer");
                session_->close();
                co_return false;
            }
            if (answer == HolderAnswer::held) {
                co_await reject("subdomain " + sub + " is already in use");
                co_return false;
            }
            // The holding node's session is gone: this one takes the lease over.
        }
        assignment_ = claim->assignment;
        co_return true;
    }

    asio::awaitable<HolderAnswer> askHolder(State::Route node) {
        if (!owner_.others_ || node.linkAddr.empty()) co_return HolderAnswer::held;
        auto asking = owner_.others_->askHolder(std::move(node), handshake_.subdomain);
        co_return co_await std::move(asking);
    }

    // A session for this lease is still here. Its own client reconnecting
    // has closed it already on its side, so a ping goes unanswered; a second
    // client with the same token finds the first one answering and is
    // turned away. The newer session takes the public port over as it is.
    asio::awaitable<bool> replaceOlder() {
        const std::string& sub = handshake_.subdomain;
        const auto oldLoop = parts_.tunnels.loopOf(sub);
        if (!oldLoop) co_return true;
        // The older session may live on another loop: it is asked there.
        auto probing = asio::co_spawn(*oldLoop, probe(parts_.tunnels, sub), asio::use_awaitable);
        const auto probed = co_await std::move(probing);
        if (probed.alive) {
            co_await reject("subdomain " + sub + " is already in use");
            co_return false;
        }
        if (auto older = owner_.retire(sub, probed.id)) {
            keptAcceptor_ = std::move(older->tcpAcceptor);
            older->session->closeFromAnyThread();
        }
        co_return true;
    }

    asio::awaitable<bool> takeUp() {
        id_ = parts_.tunnels.nextId();
        holder_ = owner_.options_.holderPrefix + std::to_string(id_);
        std::function<Result<void>()> takeUp = [&store = parts_.store, sub = handshake_.subdomain, holder = holder_] {
            return store.takeUp(sub, holder);
        };
        if (auto r = co_await parts_.storeCalls.run(std::move(takeUp)); !r) {
            closeAcceptor(keptAcceptor_);
            {
            co_await refuse(r.error());
            co_return false;
        }
        }
        co_return true;
    }

    // A tcp tunnel's public listener: the older session's, or a new one.
    asio::awaitable<bool> listenTcp() {
        if (assignment_.type != TunnelType::tcp) co_return true;
        if (keptAcceptor_) {
            tcpAcceptor_ = keptAcceptor_;
            co_return true;
        }
        tcpAcceptor_ = std::make_shared<Tcp::acceptor>(loop_);
        if (listen(*tcpAcceptor_, owner_.options_.listenHost, static_cast<int>(assignment_.publicPort))) co_return true;
        std::function<void()> release = [&store = parts_.store, sub = handshake_.subdomain, holder = holder_] {
            store.release(sub, holder);
        };
        co_await parts_.storeCalls.run(std::move(release));
        {
            co_await reject("public port unavailable");
            co_return false;
        }
    }

    // The tunnel is served from here on.
    void route() {
        const std::string& sub = handshake_.subdomain;
        unproven_.release();
        parts_.tunnels.add(sub, Tunnel{.id = id_, .session = session_, .loop = loop_, .assignment = assignment_,
                                       .tcpAcceptor = tcpAcceptor_, .holder = holder_, .publics = publics_,
                                       .since = std::chrono::system_clock::now()});
        slot_.reset();
        logLine(fmt::format("tunnel {} up ({}) -> {}", sub, nameOf(assignment_.type), assignment_.publicURL));
        if (tcpAcceptor_ && !keptAcceptor_) {
            asio::io_context& home = parts_.loops[parts_.loops.indexOf(loop_)];
            spawn(loop_, acceptLoop(*tcpAcceptor_, [&home]() -> asio::io_context& { return home; },
                                    [&entries = parts_.entries, sub](Tcp::socket s) { return entries.serveTcp(std::move(s), sub); },
                                    tcpAcceptor_));
        }
    }

    // A routed tunnel until its session ends. However the session ended,
    // everything of it goes: a session is either routed or closed, never
    // left holding buffers unrouted.
    struct Served {
        void end() {
            session->close();
            publics->abortAll();
            if (auto retired = owner.retire(sub, id)) {
                closeAcceptor(retired->tcpAcceptor);
                logLine(fmt::format("tunnel {} down: {}", sub, session->endReason().message()));
            }
        }
        ClientSessions& owner;
        std::shared_ptr<multiplexer::Session> session;
        std::shared_ptr<PublicConnections> publics;
        std::string sub;
        std::uint64_t id;
        std::unique_ptr<LoopPool::Placed> placed;  // the session counts on its loop as long as it lives
    };

    // Answers the handshake with "error: REASON", which the client takes as
    // final, and closes the session once the answer had time to leave.
    asio::awaitable<void> reject(const std::string& reason) {
        logLine("rejected handshake: " + reason);
        std::string answer = "error: " + reason;
        (void)co_await control_->writeAll(asio::buffer(answer));
        co_await control_->close();
        co_await sleepFor(std::chrono::milliseconds(200));
        session_->close();
    }

    // A store's refusal is answered; the store failing is no refusal: the
    // client hears no answer, only the session's end, and comes back as
    // after any lost connection. The database's text stays in this log.
    asio::awaitable<void> refuse(const Error& e) {
        if (!storeUnavailable(e)) {
            countRefusal(e);
            co_await reject(e.text());
            co_return;
        }
        logLine("handshake for " + handshake_.subdomain + " dropped: the database failed: " + e.text());
        session_->close();
    }

    ClientSessions& owner_;
    const Parts& parts_;
    Admission unproven_;
    asio::any_io_executor loop_;
    std::unique_ptr<LoopPool::Placed> placed_;
    std::shared_ptr<multiplexer::Session> session_;
    multiplexer::StreamPtr control_;
    Handshake handshake_;
    std::optional<TunnelRegistry::HandshakeSlot> slot_;
    Assignment assignment_;
    std::uint64_t id_ = 0;
    std::string holder_;
    std::shared_ptr<Tcp::acceptor> keptAcceptor_, tcpAcceptor_;
    std::shared_ptr<PublicConnections> publics_ = std::make_shared<PublicConnections>(owner_.options_.tunnelMemory);
};

asio::awaitable<void> ClientSessions::serve(Tcp::socket socket) {
    // Counted on its loop now, before the accept loop picks the loop of the
    // next connection: the sessions of a burst, accepted before the first of
    // them runs, then spread over the loops instead of all going to the one
    // that looked quietest.
    auto placed = std::make_unique<LoopPool::Placed>(parts_.loops, socket.get_executor());
    return serveCounted(std::move(socket), std::move(placed));
}

asio::awaitable<void> ClientSessions::serveCounted(Tcp::socket socket, std::unique_ptr<LoopPool::Placed> placed) {
    const std::string address = remoteAddress(socket);
    auto run = std::make_shared<Run>(*this, address);
    co_await run->serve(std::move(socket), std::move(placed));
}

asio::awaitable<bool> ClientSessions::stillServes(std::string sub) {
    const auto loop = parts_.tunnels.loopOf(sub);
    if (!loop) co_return false;
    auto probing = asio::co_spawn(*loop, probe(parts_.tunnels, sub), asio::use_awaitable);
    const auto probed = co_await std::move(probing);
    if (probed.alive) co_return true;
    if (probed.id == 0) co_return false;
    if (auto older = retire(sub, probed.id)) {
        closeAcceptor(older->tcpAcceptor);
        older->session->closeFromAnyThread();
        logLine("tunnel " + sub + " down: its session did not answer (its client is back on another node)");
    }
    co_return false;
}

std::optional<TunnelRegistry::Retired> ClientSessions::retire(const std::string& subdomain, std::uint64_t id) {
    auto retired = parts_.tunnels.retire(subdomain, id);
    if (!retired) return retired;
    std::function<void()> release = [&store = parts_.store, sub = retired->subdomain, holder = retired->holder] {
        store.release(sub, holder);
    };
    spawn(parts_.loops.first().get_executor(), parts_.storeCalls.run(std::move(release)));
    return retired;
}

}  // namespace tarvello::relay
