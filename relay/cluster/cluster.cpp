#include "relay/cluster/cluster.hpp"

#include <cstring>

#include <openssl/ssl.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "internal/waits.hpp"
#include "multiplexer/buffers.hpp"
#include "multiplexer/tls_conn.hpp"
#include "relay/edge/answers.hpp"
#include "relay/edge/splice.hpp"
#include "relay/edge/tls_visitor.hpp"
#include "relay/log.hpp"
#include "relay/net/dial.hpp"
#include "relay/net/foreign.hpp"
#include "relay/net/listen.hpp"
#include "relay/tunnels/mux_settings.hpp"

namespace tarvello::relay {
namespace {

using namespace asio::experimental::awaitable_operators;
using Tcp = asio::ip::tcp;
using internal::sleepFor;
using ForeignStream = Foreign<multiplexer::Stream>;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kHeadLimit = std::chrono::seconds(30);
// How long a node remembers which other node holds a tunnel: a public
// connection for a tunnel held elsewhere costs one database read per second,
// not one per connection.
constexpr auto kRouteMemory = std::chrono::seconds(1);
constexpr auto kLinkDialLimit = std::chrono::seconds(5);
// How long a question about a holder may take: the holding node pings its
// session for up to 1.5 s before it says the session is gone.
constexpr auto kHolderQuestionLimit = std::chrono::milliseconds(2500);

// Reads a carried connection's first line (and whatever came with it).
asio::awaitable<bool> readLinkHead(multiplexer::StreamPtr in, std::string& head) {
    char buf[512];
    while (head.find('\n') == std::string::npos) {
        // Checked before each read, so a sender that never ends its line is cut off once more than
        // 512 bytes are held. A head can still reach 1024 bytes, 512 held plus a full read,
        // because bytes after the newline are kept as well.
        if (head.size() > 512) co_return false;
        auto [ec, n] = co_await in->readSome(asio::buffer(buf));
        if (ec) co_return false;
        head.append(buf, n);
    }
    co_return true;
}

// Takes the buffer and the stream by value: both then live in this coroutine's frame until the
// write completes on the other loop.
asio::awaitable<std::error_code> writeOwned(multiplexer::StreamPtr to, multiplexer::Buffer data, std::size_t n) {
    co_return co_await to->writeAll(asio::buffer(data.get(), n));
}

asio::awaitable<void> closeStream(multiplexer::StreamPtr s) { co_await s->close(); }

// Writes a copy of `bytes` to `to`, on `to`'s own loop; `from`'s buffers are
// its own loop's.
asio::awaitable<std::error_code> writeAcross(const ForeignStream& to, std::string_view bytes) {
    auto copy = multiplexer::takeBuffer(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    // The buffer moves into the coroutine's frame before it is spawned, so the other loop touches
    // nothing of this one. Awaiting the result brings the caller back to its own loop.
    auto writing = writeOwned(to.object, std::move(copy), bytes.size());
    co_return co_await asio::co_spawn(to.loop, std::move(writing), asio::use_awaitable);
}

// Moves what arrives on `from` (of this loop) to `to` (of another) until
// `from` ends; its end (or its reset) is passed on.
asio::awaitable<void> pump(multiplexer::StreamPtr from, ForeignStream to) {
    for (;;) {
        auto ec = co_await from->waitReadable();
        if (ec) {
            if (ec == multiplexer::errc::eof) {
                auto closing = closeStream(to.object);
                co_await asio::co_spawn(to.loop, std::move(closing), asio::use_awaitable);
            } else {
                // A reset has no result to wait for, so it is posted, whereas the close above is
                // awaited.
                asio::post(to.loop, [s = to.object] { s->reset(); });
            }
            co_return;
        }
        // The view points into the stream's own buffer, so it is consumed after the write has
        // finished. Each round waits for its write, so a slow receiver holds back the reading and
        // at most one copy is in flight per direction.
        const auto view = from->readable();
        const auto written = co_await writeAcross(to, std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
        if (written) {
            // The receiving side is broken, so the sender is reset rather than left writing to
            // nobody.
            from->reset();
            co_return;
        }
        co_await from->consume(view.size());
    }
}

Tcp::socket& visitorOf(Tcp::socket& s) { return s; }
TlsVisitor& visitorOf(const std::shared_ptr<TlsVisitor>& v) { return *v; }

}  // namespace

// Answers from memory while an entry is fresh, otherwise asks the store through routeCalls_. An
// empty result means an invalid name, no route, a failed lookup or too many lookups at once.
asio::awaitable<std::optional<State::Route>> Cluster::routeOf(std::string sub) {
    if (!validName(sub)) co_return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu_);
        if (auto it = routes_.find(sub); it != routes_.end() && it->second.until > now) co_return it->second.route;
    }
    // fetch_add returns the count before this call, so kRouteLookups lookups may run together and
    // the next one is turned away, giving its place back. That refusal is not remembered, and a
    // later connection can ask again.
    if (routeLookups_.fetch_add(1) >= kRouteLookups) {
        routeLookups_.fetch_sub(1);
        co_return std::nullopt;
    }
    std::function<std::optional<State::Route>()> lookUp = [&store = parts_.store, sub]() -> std::optional<State::Route> {
        auto route = store.route(sub);
        if (route) return *route;
        logLine("cannot look up the node of " + sub + ": " + route.error().text());
        return std::nullopt;
    };
    auto route = co_await routeCalls_.run(std::move(lookUp));
    routeLookups_.fetch_sub(1);
    std::lock_guard lock(mu_);
    if (routes_.size() > 10000) routes_.clear();
    // Empty answers and failures are remembered too, so unknown names do not reach the database
    // each time. The second counts from before the lookup: one that took 400 ms leaves an entry
    // good for 600 ms.
    routes_[sub] = CachedRoute{route, now + kRouteMemory};
    co_return route;
}

// This loop's link to `route.node`, dialled when there is none. Visitors
// that arrive together while it is being dialled wait for that one dial: the
// other node takes only so many handshakes from one address at a time, and
// refuses the rest.
asio::awaitable<std::shared_ptr<multiplexer::Session>> Cluster::linkTo(State::Route route) {
    const auto here = co_await asio::this_coro::executor;
    const auto key = std::pair{route.node, parts_.loops.indexOf(here)};
    std::shared_ptr<Dialing> joined, mine;
    {
        std::lock_guard lock(mu_);
        if (auto it = links_.find(key); it != links_.end()) {
            if (!it->second->isClosed()) co_return it->second;
            links_.erase(it);
        }
        if (auto it = dialing_.find(key); it != dialing_.end()) joined = it->second;
        else dialing_.emplace(key, mine = std::make_shared<Dialing>(here));
    }
    if (joined) {
        // Every caller with this key is on this loop, as are the dial and
        // the timer: the dial cannot end between the look above and this wait.
        (void)co_await joined->done.async_wait(multiplexer::as_tuple(asio::use_awaitable));
        co_return joined->link;
    }
    // However the dial ends, those waiting for it hear so.
    struct Finish {
        Cluster& cluster;
        const LinkKey& key;
        Dialing& dialing;
        ~Finish() {
            {
                std::lock_guard lock(cluster.mu_);
                cluster.dialing_.erase(key);
            }
            dialing.done.cancel();
        }
    } finish{*this, key, *mine};
    mine->link = co_await dialLink(route, key);
    co_return mine->link;
}

asio::awaitable<std::shared_ptr<multiplexer::Session>> Cluster::dialLink(State::Route route, LinkKey key) {
    const auto here = co_await asio::this_coro::executor;
    auto fail = [&](const std::string& why) {
        logLine(fmt::format("link to node {} at {} failed: {}", route.node, route.linkAddr, why));
        return std::shared_ptr<multiplexer::Session>();
    };
    auto tls = std::make_unique<multiplexer::TlsConn>(Tcp::socket(here), parts_.dialing);
    if (auto dialed = co_await dial(tls->socket(), route.linkAddr, kLinkDialLimit); !dialed) co_return fail(dialed.error().text());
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
    auto session = multiplexer::Session::client(here, std::move(tls), relaySessionSettings("link to " + route.node));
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

// Called again after successful heartbeats, so it must tolerate repeats: the node and run together
// name a watcher, and a pair already in watched_ starts no second one. A restarted peer has a new
// run and gets its own. The list is copied because the work happens later, on the first loop.
void Cluster::watchPeers(const std::vector<State::Peer>& peers) {
    if (stopping_) return;
    asio::post(parts_.loops.first(), [this, peers] {
        for (const auto& peer : peers) {
            bool fresh = false;
            {
                std::lock_guard lock(mu_);
                fresh = watched_.insert(peer.node + ":" + peer.run).second;
            }
            if (fresh) spawn(parts_.loops.first().get_executor(), watch(peer));
        }
    });
}

asio::awaitable<void> Cluster::watch(State::Peer peer) {
    auto pause = std::chrono::seconds(1);
    for (;;) {
        const State::Route route{peer.node, peer.linkAddr};
        auto link = co_await linkTo(route);
        if (link) (void)co_await link->waitClosed();
        // stop() closes the links, which wakes this wait; without the check, our own shutdown
        // would go on to probe the peer.
        if (stopping_) break;
        const bool gone = co_await refuses(peer.linkAddr);
        if (gone) {
            logLine(fmt::format("node {} is gone: its link port {} refuses connections", peer.node, peer.linkAddr));
            std::function<void()> mark = [&store = parts_.store, peer] {
                if (auto r = store.markDead(peer); !r) logLine("cannot mark node " + peer.node + " dead: " + r.error().text());
            };
            co_await parts_.storeCalls.run(std::move(mark));
            break;
        }
        // The link ended but the node answers (it may have started again as
        // another run): the next heartbeat watches whichever run is alive then.
        if (link) break;
        // The node answers but no link can be made (a certificate, say): try
        // again, less often each time.
        co_await sleepFor(pause);
        // The waits go 1, 2, 4, 8, 16 and then 30 seconds, where they stay.
        pause = std::min<std::chrono::seconds>(pause * 2, std::chrono::seconds(30));
    }
    std::lock_guard lock(mu_);
    // Forgetting the pair lets a later heartbeat start a new watcher if the store still lists this
    // run.
    watched_.erase(peer.node + ":" + peer.run);
}

asio::awaitable<HolderAnswer> Cluster::askHolder(State::Route node, std::string sub) {
    auto asking = [this, node, sub]() -> asio::awaitable<HolderAnswer> {
        auto link = co_await linkTo(node);
        if (!link) {
            const bool gone = co_await refuses(node.linkAddr);
            co_return gone ? HolderAnswer::gone : HolderAnswer::silent;
        }
        auto [oec, stream] = co_await link->open();
        if (oec) co_return HolderAnswer::silent;
        const std::string question = "? " + sub + "\n";
        const auto written = co_await stream->writeAll(asio::buffer(question));
        if (written) co_return HolderAnswer::silent;
        std::string answer;
        const bool read = co_await readLinkHead(stream, answer);
        stream->reset();
        if (!read) co_return HolderAnswer::silent;
        co_return answer.starts_with("held\n") ? HolderAnswer::held : HolderAnswer::free;
    };
    auto question = asking();
    auto outcome = co_await (std::move(question) || sleepFor(kHolderQuestionLimit));
    const HolderAnswer answer = outcome.index() == 0 ? std::get<0>(outcome) : HolderAnswer::silent;
    if (answer != HolderAnswer::held)
        logLine(fmt::format("node {} about {}: {}", node.node, sub,
                            answer == HolderAnswer::free   ? "no session of its own serves it"
                            : answer == HolderAnswer::gone ? "its link port refuses connections"
                                                           : "no answer"));
    co_return answer;
}

asio::awaitable<void> Cluster::answerHolder(multiplexer::StreamPtr in, std::string sub) {
    bool held = false;
    if (serves_ && validName(sub)) {
        auto serving = serves_(sub);
        held = co_await std::move(serving);
    }
    const std::string answer = held ? "held\n" : "free\n";
    (void)co_await in->writeAll(asio::buffer(answer));
    co_await in->close();
}

asio::awaitable<void> Cluster::carry(Tcp::socket socket, State::Route route, std::string sub, TunnelType kind,
                                     std::string initial, std::shared_ptr<RequestGuard> guard) {
    return carryOver(std::move(socket), std::move(route), std::move(sub), kind, std::move(initial), std::move(guard));
}

asio::awaitable<void> Cluster::carry(std::shared_ptr<TlsVisitor> visitor, State::Route route, std::string sub,
                                     std::string initial, std::shared_ptr<RequestGuard> guard) {
    return carryOver(std::move(visitor), std::move(route), std::move(sub), TunnelType::http, std::move(initial), std::move(guard));
}

template <typename Visitor>
asio::awaitable<void> Cluster::carryOver(Visitor visitor, State::Route route, std::string sub, TunnelType kind,
                                         std::string initial, std::shared_ptr<RequestGuard> guard) {
    auto link = co_await linkTo(route);
    multiplexer::StreamPtr stream;
    if (link) {
        auto [oec, opened] = co_await link->open();
        if (!oec) stream = opened;
    }
    if (!stream) {
        if (kind == TunnelType::http)
            co_await respond(visitorOf(visitor), 502, "Bad Gateway", errorPage(502, "The relay node serving this tunnel cannot be reached."));
        co_return;
    }
    const std::string head = fmt::format("{} {}\n", sub, nameOf(kind)) + initial;
    const auto written = co_await stream->writeAll(asio::buffer(head));
    if (written) co_return;
    SpliceOptions joining{.guard = std::move(guard), .publics = nullptr, .idleLimit = parts_.entries.options().idleLimit,
                          .answerLimit = parts_.entries.options().answerLimit,
                          .keepAliveLimit = parts_.entries.options().keepAliveLimit, .refused = {},
                          .drain = &parts_.entries.drain()};
    co_await splice(std::move(visitor), stream, std::move(joining));
}

asio::awaitable<void> Cluster::serveLink(Tcp::socket socket) {
    // Until the handshake proves the peer holds a cluster certificate, it counts against the
    // session limits of its address. The address is read here, before the socket is moved away.
    Admission unproven = parts_.gate.session(remoteAddress(socket));
    if (unproven.take(parts_.gate.sessionCaps()) != Admission::Taken::yes) co_return;
    const auto loop = co_await asio::this_coro::executor;
    auto tls = std::make_unique<multiplexer::TlsConn>(std::move(socket), parts_.accepting);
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
    auto session = multiplexer::Session::server(loop, std::move(tls), relaySessionSettings("link from " + peer));
    {
        std::lock_guard lock(mu_);
        // Registered so that stop() can find and close sessions that other nodes opened.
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

// A connection another node carried here: it goes on to the tunnel as if it
// had arrived on this node's public port. The carried stream lives on this
// loop, the tunnel's stream on the tunnel's; each direction is read on its
// own stream's loop.
asio::awaitable<void> Cluster::serveLinkStream(multiplexer::StreamPtr in) {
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
    if (head.starts_with("? ")) {
        co_await answerHolder(in, head.substr(2, nl - 2));
        co_return;
    }
    const auto space = head.find(' ');
    if (space == std::string::npos || space > nl) {
        in->reset();
        co_return;
    }
    const std::string sub = head.substr(0, space);
    const auto kind = tunnelTypeNamed(std::string_view(head).substr(space + 1, nl - space - 1));
    const std::string initial = head.substr(nl + 1);
    bool full = false;
    if (const auto there = kind ? parts_.tunnels.loopOf(sub, *kind) : std::nullopt) {
        auto opening = asio::co_spawn(*there, parts_.entries.openStream(sub), asio::use_awaitable);
        Entries::Opened opened = co_await std::move(opening);
        full = opened.full;
        const auto slot = std::move(opened.slot);  // the stream's place in the tunnel's count, until we are done
        if (opened.stream) {
            ForeignStream out(std::move(opened.stream), *there);
            if (!initial.empty()) {
                const auto written = co_await writeAcross(out, initial);
                if (written) {
                    in->reset();
                    co_return;
                }
            }
            ForeignStream back(in, here);
            auto downstream = asio::co_spawn(*there, pump(out.object, std::move(back)), asio::use_awaitable);
            auto upstream = pump(in, std::move(out));
            co_await (std::move(upstream) && std::move(downstream));
            co_return;
        }
    }
    // The tunnel left this node (or has all its streams) since the other
    // node looked: an HTTP visitor is told, like one arriving here.
    if (kind == TunnelType::http) {
        const std::string answer =
            full ? closingAnswer(503, "Service Unavailable", kTooManyPage) : closingAnswer(404, "Not Found", noTunnelPage());
        (void)co_await in->writeAll(asio::buffer(answer));
        co_await in->close();
    } else {
        in->reset();
    }
}

// The flag is set before any link closes, so watchers woken by the closing see it. Sessions are
// copied and closed outside the lock, which the coroutines ending with them also take.
void Cluster::stop() {
    stopping_ = true;
    std::vector<std::shared_ptr<multiplexer::Session>> links;
    {
        std::lock_guard lock(mu_);
        for (auto& [key, link] : links_) links.push_back(link);
        links.insert(links.end(), linkSessions_.begin(), linkSessions_.end());
    }
    for (auto& link : links) link->closeFromAnyThread();
}

void Cluster::clear() {
    // Lookups hold a plain reference to the store, so they are joined before the sessions are
    // dropped.
    routeCalls_.join();
    std::lock_guard lock(mu_);
    links_.clear();
    linkSessions_.clear();
}

}  // namespace tarvello::relay
