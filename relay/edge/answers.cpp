/*
 * Builds the relay's own HTTP/1.1 answers as whole strings and sends them to a visitor over plain
 * TCP or TLS. The page functions give only an HTML body; closingAnswer() puts the status line and
 * headers around it, while redirectAnswer() makes its own body for a 308. Both count the answer in
 * the metrics as they build it, so build one only when it is about to be sent. Sending ends with a
 * read that lasts until the visitor ends or two seconds pass.
 */
#include "relay/edge/answers.hpp"

#include "relay/metrics/metrics.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "internal/waits.hpp"
#include "multiplexer/conn.hpp"
#include "relay/edge/tls_visitor.hpp"

namespace tarvello::relay {
namespace {

using namespace asio::experimental::awaitable_operators;
using multiplexer::as_tuple;

// Reads and drops until the connection ends.
asio::awaitable<void> drain(asio::ip::tcp::socket& s) {
    char sink[4096];
    for (;;) {
        // Any error is the way out: the visitor's end, a reset, or the cancellation when the
        // caller's timer wins. as_tuple returns it as a value instead of throwing.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

asio::awaitable<void> drain(TlsVisitor& v) {
    char sink[4096];
    for (;;) {
        auto [ec, n] = co_await v.readSome(asio::buffer(sink));
        if (ec) co_return;
    }
}

}  // namespace

std::string redirectAnswer(const std::string& location) {
    std::string shown;
    // Only the page's copy is escaped: the & in ?a=1&b=2 becomes an entity there but stays plain
    // in the Location header.
    for (char c : location) {
        switch (c) {
            case '&': shown += "&amp;"; break;
            case '<': shown += "&lt;"; break;
            case '>': shown += "&gt;"; break;
            case '"': shown += "&quot;"; break;
            default: shown += c;
        }
    }
    metrics::answered(308);
    const std::string body = fmt::format("<h1>308</h1><p>This tunnel is served over HTTPS: <a href=\"{0}\">{0}</a></p>", shown);
    return fmt::format("HTTP/1.1 308 Permanent Redirect\r\nLocation: {}\r\nContent-Type: text/html; charset=utf-8\r\n"
                       "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                       location, body.size(), body);
}

std::string closingAnswer(int status, const std::string& reason, const std::string& body) {
    // Every answer of the relay's own is made here once, as it is sent.
    metrics::answered(status);
    // Statuses not listed count as answered but not as a refusal.
    switch (status) {
        case 400: metrics::refused(metrics::Refusal::bad_request); break;
        case 404: metrics::refused(metrics::Refusal::no_tunnel); break;
        case 421: metrics::refused(metrics::Refusal::misdirected); break;
        case 431: metrics::refused(metrics::Refusal::head_too_large); break;
        case 502: metrics::refused(metrics::Refusal::no_answer); break;
        case 503: metrics::refused(metrics::Refusal::tunnel_busy); break;
        case 504: metrics::refused(metrics::Refusal::answer_timeout); break;
        default: break;
    }
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       status, reason, body.size(), body);
}

std::string errorPage(int status, const std::string& detail) { return fmt::format("<h1>{}</h1><p>{}</p>", status, detail); }

std::string nothingAnsweredPage() {
    return errorPage(502, "Bad gateway: this tunnel is up, but nothing answered on the developer's machine.");
}

std::string noAnswerInTimePage(std::chrono::milliseconds limit) {
    // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2, and 200 ms shows as 1, not 0.
    return errorPage(504, fmt::format("Gateway timeout: this tunnel is up, but the developer's machine gave no answer "
                                      "within {} s.", (limit.count() + 999) / 1000));
}

std::string noTunnelPage() { return errorPage(404, "No tunnel is serving this address right now."); }

asio::awaitable<void> respond(asio::ip::tcp::socket& s, int status, const std::string& reason, const std::string& body) {
    // Not a coroutine itself: the answer is built and counted at the call, so only the socket must
    // outlive it.
    return respondWith(s, closingAnswer(status, reason, body));
}

asio::awaitable<void> respondWith(asio::ip::tcp::socket& s, std::string msg) {
    // The buffer points into msg, which is taken by value so that it lives in the coroutine's
    // frame until the write ends.
    co_await asio::async_write(s, asio::buffer(msg), as_tuple(asio::use_awaitable));
    std::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    auto draining = drain(s);
    (void)co_await (std::move(draining) || internal::sleepFor(std::chrono::seconds(2)));
}

asio::awaitable<void> respond(TlsVisitor& v, int status, const std::string& reason, const std::string& body) {
    const std::string msg = closingAnswer(status, reason, body);
    // A true result is an error: with the answer undelivered, there is nothing to linger for.
    if (co_await v.sendAll(asio::buffer(msg))) co_return;
    co_await v.endSending();
    auto draining = drain(v);
    (void)co_await (std::move(draining) || internal::sleepFor(std::chrono::seconds(2)));
}

}  // namespace tarvello::relay
