#include "relay/edge/entries.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "internal/text.hpp"
#include "internal/waits.hpp"
#include "multiplexer/conn.hpp"
#include "relay/edge/answers.hpp"
#include "relay/edge/parsers.hpp"
#include "relay/edge/splice.hpp"
#include "relay/log.hpp"
#include "relay/net/listen.hpp"

namespace tarvello::relay {
namespace {

using namespace asio::experimental::awaitable_operators;
using multiplexer::as_tuple;
using Tcp = asio::ip::tcp;
using internal::sleepFor;

constexpr auto kHeadLimit = std::chrono::seconds(30);
// A TLS client sends its whole hello at once; one that stalls is not one.
constexpr auto kHelloLimit = std::chrono::seconds(10);

// Reads until the guard knows the first request's Host (or refuses the
// request: `refused`); what it lets through collects in `cleared`. False
// when the connection ended first.
asio::awaitable<bool> readHead(Tcp::socket& socket, RequestGuard& guard, std::string& cleared,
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

// Reads until the ClientHello is whole or cannot be one; false when the
// connection ended first.
asio::awaitable<bool> readHello(Tcp::socket& socket, std::string& hello, HelloScan& scan, std::size_t maxSize) {
    char buf[4096];
    while (scan.state == HelloScan::State::NeedMore) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        hello.append(buf, n);
        scan = scanClientHello(hello, maxSize);
    }
    co_return true;
}

}  // namespace

template <typename Serve>
asio::awaitable<void> Entries::admitted(Tcp::socket socket, Serve serve) {
    // Public connections are counted per address: one address cannot take
    // every stream a tunnel has, nor every descriptor the relay has.
    Admission place = gate_.visitor(remoteAddress(socket));
    switch (place.take(gate_.visitorCaps())) {
        case Admission::Taken::yes: break;
        case Admission::Taken::addressFull:
            logLine("too many public connections from " + place.address() + "; connection refused");
            co_return;
        default:
            logLine("public connections are using the descriptors kept for sessions and the API; connection refused");
            co_return;
    }
    co_await serve(std::move(socket));
}

asio::awaitable<void> Entries::serveHttp(Tcp::socket socket) {
    return admitted(std::move(socket), [this](Tcp::socket s) { return routeHttp(std::move(s)); });
}

asio::awaitable<void> Entries::serveTls(Tcp::socket socket) {
    return admitted(std::move(socket), [this](Tcp::socket s) { return routeTls(std::move(s)); });
}

asio::awaitable<void> Entries::serveTcp(Tcp::socket socket, std::string subdomain) {
    return admitted(std::move(socket), [this, subdomain = std::move(subdomain)](Tcp::socket s) {
        return forward(std::move(s), subdomain, std::string());
    });
}

std::string Entries::subdomainOf(const std::string& host) const {
    const std::string suffix = "." + internal::asciiLower(options_.domain);
    return host.ends_with(suffix) ? host.substr(0, host.size() - suffix.size()) : std::string();
}

asio::awaitable<void> Entries::routeHttp(Tcp::socket socket) {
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
    const bool servedHere = guard->host() && tunnels_.loopOf(subdomainOf(*guard->host()), TunnelType::http);
    if (refused && (cleared.empty() || !servedHere)) {
        co_await respond(socket, refused->status, refused->reason, errorPage(refused->status, refused->detail));
        co_return;
    }
    const std::string sub = subdomainOf(*guard->host());
    if (!servedHere) {
        std::optional<State::Route> route;
        if (!sub.empty() && elsewhere_) route = co_await elsewhere_->routeOf(sub);
        if (route) {
            co_await elsewhere_->carry(std::move(socket), *route, sub, TunnelType::http, std::move(cleared), guard);
            co_return;
        }
        co_await respond(socket, 404, "Not Found", noTunnelPage());
        co_return;
    }
    co_await forward(std::move(socket), sub, std::move(cleared), guard, std::move(refused));
}

asio::awaitable<void> Entries::routeTls(Tcp::socket socket) {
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
    const std::string sub = subdomainOf(internal::asciiLower(scan.serverName));
    if (sub.empty()) co_return;
    if (!tunnels_.loopOf(sub, TunnelType::tls)) {
        if (!elsewhere_) co_return;
        std::optional<State::Route> route = co_await elsewhere_->routeOf(sub);
        if (route) co_await elsewhere_->carry(std::move(socket), *route, sub, TunnelType::tls, std::move(hello), nullptr);
        co_return;
    }
    co_await forward(std::move(socket), sub, std::move(hello));
}

asio::awaitable<void> Entries::forward(Tcp::socket socket, std::string sub, std::string initial, std::shared_ptr<RequestGuard> guard,
                                       std::optional<RequestGuard::Step> refused) {
    const auto here = co_await asio::this_coro::executor;
    const auto there = tunnels_.loopOf(sub);
    if (!there) co_return;
    if (*there != here) {
        std::error_code ec;
        const auto protocol = socket.local_endpoint(ec).protocol();
        if (ec) co_return;
        Tcp::socket moved(*there, protocol, socket.release());
        auto serving = asio::co_spawn(*there, forward(std::move(moved), std::move(sub), std::move(initial), std::move(guard), std::move(refused)),
                                      asio::use_awaitable);
        co_await std::move(serving);
        co_return;
    }
    auto opened = co_await openStream(sub, remoteAddress(socket));
    if (!opened.stream) {
        if (opened.full && opened.http) co_await respond(socket, 503, "Service Unavailable", kTooManyPage);
        co_return;
    }
    if (!initial.empty() && co_await opened.stream->writeAll(asio::buffer(initial))) co_return;
    // (Named: g++ 12 destroys a braced temporary in a co_await twice.)
    SpliceOptions joining{.guard = std::move(guard), .publics = opened.publics, .idleLimit = options_.idleLimit,
                          .answerLimit = options_.answerLimit, .keepAliveLimit = options_.keepAliveLimit,
                          .refused = std::move(refused).value_or(RequestGuard::Step()), .drain = &drain_};
    co_await splice(std::move(socket), opened.stream, std::move(joining));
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
    auto [oec, stream] = co_await place.session->open();
    if (!oec) opened.stream = stream;
    co_return opened;
}

}  // namespace tarvello::relay
