#include "relay/edge/entries.hpp"

#include "relay/metrics/metrics.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "internal/text.hpp"
#include "internal/waits.hpp"
#include "multiplexer/conn.hpp"
#include "relay/edge/answers.hpp"
#include "relay/edge/parsers.hpp"
#include "relay/edge/splice.hpp"
#include "relay/edge/tls_visitor.hpp"
#include "relay/log.hpp"
#include "relay/net/listen.hpp"
#include "relay/net/loops.hpp"

namespace tarvello::relay {
namespace {

using namespace asio::experimental::awaitable_operators;
using multiplexer::as_tuple;
using Tcp = asio::ip::tcp;
using internal::sleepFor;

constexpr auto kHeadLimit = std::chrono::seconds(30);
// A TLS client sends its whole hello at once; one that stalls is not one.
constexpr auto kHelloLimit = std::chrono::seconds(10);

asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(Tcp::socket& socket, asio::mutable_buffer into) {
    auto [ec, n] = co_await socket.async_read_some(into, as_tuple(asio::use_awaitable));
    co_return std::pair{std::error_code(ec), n};
}
asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(TlsVisitor& visitor, asio::mutable_buffer into) {
    return visitor.readSome(into);
}

// Reads until the guard knows the first request's Host (or refuses the
// request: `refused`); what it lets through collects in `cleared`. False
// when the connection ended first.
template <typename Visitor>
asio::awaitable<bool> readHead(Visitor& socket, RequestGuard& guard, std::string& cleared,
                               std::optional<RequestGuard::Step>& refused) {
    char buf[4096];
    while (!guard.host()) {
        auto [ec, n] = co_await readSome(socket, asio::buffer(buf));
        if (ec) co_return false;
        metrics::add(metrics::here().bytesIn, n);
        auto step = guard.feed(std::string_view(buf, n));
        cleared += step.forward;
        if (step.status) {
            refused = std::move(step);
            co_return true;
        }
    }
    co_return true;
}

// Reads until the ClientHello is whole or cannot be one; false when the
// connection ended first.
asio::awaitable<bool> readHello(Tcp::socket& socket, std::string& hello, HelloScan& scan, std::size_t maxSize) {
    char buf[4096];
    while (scan.state == HelloScan::State::NeedMore) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        metrics::add(metrics::here().bytesIn, n);
        hello.append(buf, n);
        scan = scanClientHello(hello, maxSize);
    }
    co_return true;
}

Tcp::socket& visitorOf(Tcp::socket& s) { return s; }
TlsVisitor& visitorOf(const std::shared_ptr<TlsVisitor>& v) { return *v; }

// The public connection joined to a new stream of tunnel `sub`'s session,
// on the tunnel's loop (the caller runs there). The splice runs on its own,
// holding the connection's places: what led to it (the routing, the move to
// this loop, the first request's reading) ends here, and an idle connection
// keeps none of their frames.
template <typename Visitor>
asio::awaitable<void> joinTunnel(Entries& entries, Visitor visitor, std::shared_ptr<Admission> place, std::string sub,
                                 std::string address, std::string initial, std::shared_ptr<RequestGuard> guard,
                                 std::optional<RequestGuard::Step> refused) {
    auto opened = co_await entries.openStream(sub, address);
    if (!opened.stream) {
        if (opened.full && opened.http) co_await respond(visitorOf(visitor), 503, "Service Unavailable", kTooManyPage);
        co_return;
    }
    if (!initial.empty() && co_await opened.stream->writeAll(asio::buffer(initial))) co_return;
    const auto& o = entries.options();
    // (Named: g++ 12 destroys a braced temporary in a co_await twice.)
    SpliceOptions joining{.guard = std::move(guard), .publics = opened.publics, .idleLimit = o.idleLimit,
                          .answerLimit = o.answerLimit, .keepAliveLimit = o.keepAliveLimit,
                          .refused = std::move(refused).value_or(RequestGuard::Step()), .drain = &entries.drain(),
                          .admission = std::move(place), .slot = std::move(opened.slot)};
    const auto here = co_await asio::this_coro::executor;
    spawn(here, splice(std::move(visitor), opened.stream, std::move(joining)));
}

}  // namespace

template <typename Serve>
asio::awaitable<void> Entries::admitted(Tcp::socket socket, Serve serve) {
    // Public connections are counted per address: one address cannot take
    // every stream a tunnel has, nor every descriptor the relay has.
    Place place(new Admission(gate_.visitor(remoteAddress(socket))));
    switch (place->take(gate_.visitorCaps())) {
        case Admission::Taken::yes: break;
        case Admission::Taken::addressFull:
            metrics::refused(metrics::Refusal::address_full);
            logLine("too many public connections from " + place->address() + "; connection refused");
            co_return;
        default:
            metrics::refused(metrics::Refusal::descriptors);
            logLine("public connections are using the descriptors kept for sessions and the API; connection refused");
            co_return;
    }
    co_await serve(std::move(socket), std::move(place));
}

asio::awaitable<void> Entries::serveHttp(Tcp::socket socket) {
    metrics::connected(metrics::Entry::http);
    return admitted(std::move(socket), [this](Tcp::socket s, Place place) { return routeHttp(std::move(s), std::move(place)); });
}

asio::awaitable<void> Entries::serveTls(Tcp::socket socket) {
    metrics::connected(metrics::Entry::tls);
    return admitted(std::move(socket), [this](Tcp::socket s, Place place) { return routeTls(std::move(s), std::move(place)); });
}

asio::awaitable<void> Entries::serveTcp(Tcp::socket socket, std::string subdomain) {
    metrics::connected(metrics::Entry::tcp);
    return admitted(std::move(socket), [this, subdomain = std::move(subdomain)](Tcp::socket s, Place place) {
        return forward(std::move(s), std::move(place), subdomain, std::string());
    });
}

std::string Entries::subdomainOf(const std::string& host) const {
    const std::string suffix = "." + internal::asciiLower(options_.domain);
    return host.ends_with(suffix) ? host.substr(0, host.size() - suffix.size()) : std::string();
}

asio::awaitable<std::string> Entries::tunnelFor(std::string host) {
    std::string sub = subdomainOf(host);
    if (!sub.empty() || !domains_) co_return sub;
    auto custom = co_await domains_->tunnelOf(std::move(host));
    co_return custom.value_or(std::string());
}

asio::awaitable<void> Entries::routeHttp(Tcp::socket socket, Place place) {
    // Every request on the connection goes through the guard; the first
    // one's Host routes the connection.
    auto guard = std::make_shared<RequestGuard>(
        options_.maxHeadSize, options_.forwardedHeaders ? std::optional(remoteAddress(socket)) : std::nullopt);
    std::string cleared;
    std::optional<RequestGuard::Step> refused;
    {
        auto reading = readHead(socket, *guard, cleared, refused);
        auto outcome = co_await (std::move(reading) || sleepFor(kHeadLimit));
        if (outcome.index() == 1 || !std::get<0>(outcome)) co_return;
    }
    // A request refused behind one let through (pipelined in the same
    // read) is answered after that one's answer, by the splice; one refused
    // first is answered here.
    std::string sub;
    if (guard->host()) sub = co_await tunnelFor(*guard->host());
    const bool servedHere = !sub.empty() && tunnels_.loopOf(sub, TunnelType::http);
    if (refused && (cleared.empty() || !servedHere)) {
        co_await respond(socket, refused->status, refused->reason, errorPage(refused->status, refused->detail));
        co_return;
    }
    std::optional<State::Route> route;
    if (!servedHere && !sub.empty() && elsewhere_) route = co_await elsewhere_->routeOf(sub);
    if (co_await answeredOnHttp(socket, *guard, servedHere || route)) co_return;
    if (!servedHere) {
        if (route) {
            co_await elsewhere_->carry(std::move(socket), *route, sub, TunnelType::http, std::move(cleared), guard);
            co_return;
        }
        co_await respond(socket, 404, "Not Found", noTunnelPage());
        co_return;
    }
    co_await forward(std::move(socket), std::move(place), sub, std::move(cleared), guard, std::move(refused));
}

asio::awaitable<bool> Entries::answeredOnHttp(Tcp::socket& socket, const RequestGuard& guard, bool tunnel) {
    static constexpr std::string_view kChallenge = "/.well-known/acme-challenge/";
    const std::string& target = guard.target();
    if (challenges_ && target.starts_with(kChallenge)) {
        auto answer = co_await challenges_->keyAuthorization(target.substr(kChallenge.size()));
        if (answer) co_await respond(socket, 200, "OK", *answer);
        else co_await respond(socket, 404, "Not Found", errorPage(404, "No such challenge."));
        co_return true;
    }
    if (!tunnel || !options_.httpRedirect || !certificates_ || !certificates_->contextFor(*guard.host())) co_return false;
    std::string location = "https://" + *guard.host();
    if (options_.httpsPort != 443) location += ":" + std::to_string(options_.httpsPort);
    location += target.starts_with('/') ? target : "/";
    co_await respondWith(socket, redirectAnswer(location));
    co_return true;
}

asio::awaitable<void> Entries::routeTls(Tcp::socket socket, Place place) {
    // The ClientHello, over as many records as it takes, up to a bound.
    // Bytes that are not TLS, or a hello that names more than one server,
    // end the connection at once: closing is all a TLS client can be told.
    std::string hello;
    HelloScan scan;
    {
        auto reading = readHello(socket, hello, scan, options_.maxHeadSize);
        auto outcome = co_await (std::move(reading) || sleepFor(kHelloLimit));
        if (outcome.index() == 1 || !std::get<0>(outcome)) co_return;
    }
    if (scan.state != HelloScan::State::Complete) co_return;
    const std::string name = internal::asciiLower(scan.serverName);
    const std::string sub = co_await tunnelFor(name);
    if (!sub.empty() && tunnels_.loopOf(sub, TunnelType::tls)) {
        co_await forward(std::move(socket), std::move(place), sub, std::move(hello));
        co_return;
    }
    // Any other name a certificate of the relay covers is decrypted: an
    // http tunnel's, or one no tunnel serves (told so over TLS).
    auto ctx = certificates_ ? certificates_->contextFor(name) : nullptr;
    std::optional<State::Route> route;
    if (!sub.empty() && elsewhere_ && !tunnels_.loopOf(sub, TunnelType::http)) route = co_await elsewhere_->routeOf(sub);
    if (ctx && (!route || route->kind == TunnelType::http)) {
        co_await serveDecrypted(std::move(socket), std::move(place), name, sub, std::move(hello), std::move(ctx));
        co_return;
    }
    if (route) co_await elsewhere_->carry(std::move(socket), *route, sub, TunnelType::tls, std::move(hello), nullptr);
}

asio::awaitable<void> Entries::serveDecrypted(Tcp::socket socket, Place place, std::string name, std::string sub,
                                              std::string hello, std::shared_ptr<SSL_CTX> ctx) {
    // The handshake is the costly part of a new visitor (key exchange and
    // signature): it runs on the loop that accepted the connection, so that
    // a burst of new visitors is spread over the loops and does not hold up
    // the requests of the tunnel they are for.
    const std::string address = remoteAddress(socket);
    auto visitor = std::make_shared<TlsVisitor>(std::move(socket), ctx.get(), hello);
    {
        auto handshake = visitor->handshake();
        auto outcome = co_await (std::move(handshake) || sleepFor(kHelloLimit));
        if (outcome.index() == 1 || std::get<0>(outcome)) co_return;
    }
    const auto here = co_await asio::this_coro::executor;
    const auto there = sub.empty() ? std::nullopt : tunnels_.loopOf(sub, TunnelType::http);
    if (there && *there != here) {
        if (visitor->moveTo(*there)) co_return;
        auto serving = asio::co_spawn(
            *there, serveRequests(std::move(visitor), std::move(place), address, std::move(name), std::move(sub), true),
            asio::use_awaitable);
        co_await std::move(serving);
        co_return;
    }
    co_await serveRequests(std::move(visitor), std::move(place), address, std::move(name), std::move(sub), there.has_value());
}

asio::awaitable<void> Entries::serveRequests(std::shared_ptr<TlsVisitor> visitor, Place place, std::string address,
                                             std::string name, std::string sub, bool tunnel) {
    auto guard = std::make_shared<RequestGuard>(options_.maxHeadSize,
                                                options_.forwardedHeaders ? std::optional(address) : std::nullopt, "https");
    std::string cleared;
    std::optional<RequestGuard::Step> refused;
    {
        auto reading = readHead(*visitor, *guard, cleared, refused);
        auto outcome = co_await (std::move(reading) || sleepFor(kHeadLimit));
        if (outcome.index() == 1 || !std::get<0>(outcome)) co_return;
    }
    const auto there = tunnel ? tunnels_.loopOf(sub, TunnelType::http) : std::nullopt;
    const bool servedHere = there.has_value();
    if (refused && (cleared.empty() || !servedHere)) {
        co_await respond(*visitor, refused->status, refused->reason, errorPage(refused->status, refused->detail));
        co_return;
    }
    // The certificate chose the tunnel: a request that names another host
    // on this connection would reach a tunnel the visitor's TLS was not for.
    if (*guard->host() != name && subdomainOf(*guard->host()) != sub) {
        co_await respond(*visitor, 421, "Misdirected Request",
                         errorPage(421, "This connection serves another host; open a new one."));
        co_return;
    }
    if (!servedHere) {
        std::optional<State::Route> route;
        if (!sub.empty() && elsewhere_) route = co_await elsewhere_->routeOf(sub);
        if (route && route->kind == TunnelType::http) {
            co_await elsewhere_->carry(visitor, *route, sub, std::move(cleared), guard);
            co_return;
        }
        co_await respond(*visitor, 404, "Not Found", noTunnelPage());
        co_return;
    }
    // A newer session (a reconnect) may have taken the tunnel up on another
    // loop while the request was on its way: the visitor follows it there.
    const auto here = co_await asio::this_coro::executor;
    const bool moving = !sameLoop(*there, here);
    if (moving && visitor->moveTo(*there)) co_return;
    auto joining = joinTunnel(*this, std::move(visitor), std::move(place), sub, address, std::move(cleared), std::move(guard),
                              std::move(refused));
    if (!moving) {
        co_await std::move(joining);
        co_return;
    }
    auto joiningThere = asio::co_spawn(*there, std::move(joining), asio::use_awaitable);
    co_await std::move(joiningThere);
}

asio::awaitable<void> Entries::forward(Tcp::socket socket, Place place, std::string sub, std::string initial,
                                       std::shared_ptr<RequestGuard> guard, std::optional<RequestGuard::Step> refused) {
    const auto here = co_await asio::this_coro::executor;
    const auto there = tunnels_.loopOf(sub);
    if (!there) co_return;
    if (*there != here) {
        if (moveToLoop(socket, *there)) co_return;
        auto serving = asio::co_spawn(
            *there, forward(std::move(socket), std::move(place), std::move(sub), std::move(initial), std::move(guard), std::move(refused)),
            asio::use_awaitable);
        co_await std::move(serving);
        co_return;
    }
    const std::string address = remoteAddress(socket);
    co_await joinTunnel(*this, std::move(socket), std::move(place), sub, address, std::move(initial), std::move(guard),
                        std::move(refused));
}

asio::awaitable<Entries::Opened> Entries::openStream(std::string sub, std::string address) {
    auto place = tunnels_.takeStreamPlace(sub, options_.maxStreamsPerSession, address, options_.maxStreamsPerAddress);
    if (place.addressFull)
        logLine("tunnel " + sub + " holds " + std::to_string(options_.maxStreamsPerAddress) + " public connections from " + address +
                " already; one more was refused");
    Opened opened;
    opened.slot = std::move(place.slot);
    opened.publics = std::move(place.publics);
    opened.full = place.full;
    opened.http = place.http;
    if (!place.session) co_return opened;
    const auto here = co_await asio::this_coro::executor;
    if (const auto loop = place.session->executor(); !sameLoop(loop, here)) {
        // A newer session on another loop took the tunnel up since the
        // caller looked: a session is used on its own loop only, and let go
        // there.
        asio::post(loop, [session = std::move(place.session)] {});
        opened.slot.reset();
        co_return opened;
    }
    auto [oec, stream] = co_await place.session->open();
    if (!oec) opened.stream = stream;
    co_return opened;
}

}  // namespace tarvello::relay
