// The splice of a public connection with a tunnel's stream, in one process:
// a session pair over loopback stands for the relay and the client, a socket
// pair for the visitor and the relay's public side.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "multiplexer/session.hpp"
#include "relay/edge/splice.hpp"
#include "tests/support/asio_test.hpp"

namespace {

using multiplexer::Session;
using multiplexer::StreamPtr;
using tarvello::relay::PublicConnections;
using tarvello::relay::RequestGuard;
using tarvello::relay::splice;
using tarvello::relay::SpliceOptions;
using testsupport::RunCoroutine;
using Tcp = asio::ip::tcp;

// The visitor's socket and the client's end of the stream the relay opened,
// with the splice running between them.
struct Spliced {
    Tcp::socket visitor;
    StreamPtr client;
    std::shared_ptr<Session> relaySession, clientSession;
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
};

asio::awaitable<void> spliceThenMark(Tcp::socket pub, StreamPtr stream, SpliceOptions options, std::shared_ptr<bool> done) {
    co_await splice(std::move(pub), std::move(stream), std::move(options));
    *done = true;
}

// kernelBuffer, when set, bounds what the socket pair itself takes in before
// the visitor reads: what the relay holds for a visitor who does not read is
// then known within that much.
asio::awaitable<Spliced> spliced(asio::io_context& io, SpliceOptions options, int kernelBuffer = 0) {
    auto [a, b] = co_await testsupport::SocketPair(io);
    multiplexer::Settings settings;
    settings.diagnostics = [](const std::string&) {};
    auto relaySession = Session::server(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp::socket>>(std::move(a)), settings);
    auto clientSession = Session::client(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp::socket>>(std::move(b)), settings);
    auto [oec, stream] = co_await relaySession->open();
    CO_REQUIRE(!oec);
    // The relay's open announces the stream to the client at once.
    auto [aec, client] = co_await clientSession->accept();
    CO_REQUIRE(!aec);
    auto [visitor, pub] = co_await testsupport::SocketPair(io);
    if (kernelBuffer > 0) {
        visitor.set_option(asio::socket_base::receive_buffer_size(kernelBuffer));
        pub.set_option(asio::socket_base::send_buffer_size(kernelBuffer));
    }
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, spliceThenMark(std::move(pub), stream, std::move(options), done), asio::detached);
    co_return Spliced{std::move(visitor), client, relaySession, clientSession, done};
}

// Everything until the end of the stream (or an error).
asio::awaitable<std::pair<std::string, std::error_code>> readAll(const StreamPtr& stream) {
    std::string got;
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await stream->readSome(asio::buffer(buf));
        got.append(buf, n);
        if (ec) co_return std::pair{got, std::error_code(ec)};
    }
}

asio::awaitable<std::pair<std::string, std::error_code>> readAll(Tcp::socket& socket) {
    std::string got;
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), multiplexer::as_tuple(asio::use_awaitable));
        got.append(buf, n);
        if (ec) co_return std::pair{got, std::error_code(ec)};
    }
}

asio::awaitable<void> waitFor(const std::shared_ptr<bool>& flag) {
    for (int i = 0; i < 400 && !*flag; ++i) co_await testsupport::Sleep(std::chrono::milliseconds(5));
}

// Each end passes on: the local service's answer and close reach the visitor
// whole, while the visitor still has its side open; then the visitor's close
// reaches the local service. The connection is listed with its tunnel only
// while spliced.
TEST(Splice, BytesAndEndsPassBothWays) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto publics = std::make_shared<PublicConnections>();
        // (Named: g++ 12 destroys a braced temporary in a co_await twice.)
        SpliceOptions options{.guard = nullptr, .publics = publics, .idleLimit = std::chrono::milliseconds(0)};
        auto s = co_await spliced(io, std::move(options));
        co_await asio::async_write(s.visitor, asio::buffer(std::string("hello")), asio::use_awaitable);
        char buf[5];
        std::size_t got = 0;
        while (got < sizeof buf) {
            auto [ec, n] = co_await s.client->readSome(asio::buffer(buf + got, sizeof buf - got));
            CO_REQUIRE(!ec);
            got += n;
        }
        CO_REQUIRE(std::string(buf, 5) == "hello");
        CO_REQUIRE(publics->size() == 1);

        CO_REQUIRE(!co_await s.client->writeAll(asio::buffer(std::string("answer"))));
        co_await s.client->close();
        auto [answer, vec] = co_await readAll(s.visitor);
        CO_REQUIRE(answer == "answer");
        CO_REQUIRE(vec == asio::error::eof);

        s.visitor.shutdown(Tcp::socket::shutdown_send);
        auto [rest, cec] = co_await readAll(s.client);
        CO_REQUIRE(rest.empty());
        CO_REQUIRE(cec == multiplexer::errc::eof);
        co_await waitFor(s.done);
        CO_REQUIRE(*s.done);
        CO_REQUIRE(publics->empty());
        s.relaySession->close();
        s.clientSession->close();
    });
}

// Stream → visitor waits between bursts with nothing but a listener on the
// stream: each burst after a pause still reaches the visitor, in order, and
// a reset while it waits ends the visitor's connection and the splice.
TEST(Splice, BurstsAfterPausesAndAResetReachTheVisitor) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        SpliceOptions options{.guard = nullptr, .publics = nullptr, .idleLimit = std::chrono::milliseconds(0)};
        auto s = co_await spliced(io, std::move(options));
        for (int burst = 0; burst < 5; ++burst) {
            co_await testsupport::Sleep(std::chrono::milliseconds(20));  // the direction is waiting again
            const std::string sent = "burst " + std::to_string(burst) + std::string(static_cast<std::size_t>(burst) * 70000, 'x');
            CO_REQUIRE(!co_await s.client->writeAll(asio::buffer(sent)));
            std::string got(sent.size(), '\0');
            auto [ec, n] = co_await asio::async_read(s.visitor, asio::buffer(got), multiplexer::as_tuple(asio::use_awaitable));
            CO_REQUIRE(!ec);
            CO_REQUIRE(got == sent);
        }
        co_await testsupport::Sleep(std::chrono::milliseconds(20));
        s.client->reset();
        auto [rest, vec] = co_await readAll(s.visitor);
        CO_REQUIRE(rest.empty());
        CO_REQUIRE(vec);
        co_await waitFor(s.done);
        CO_REQUIRE(*s.done);
        s.relaySession->close();
        s.clientSession->close();
    });
}

// A later request for another host never reaches the tunnel: the local
// service sees the first request and the end, and the visitor gets the
// answer to the first followed by the refusal.
TEST(Splice, ARefusedRequestIsAnsweredAfterTheAnswersBeforeIt) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto guard = std::make_shared<RequestGuard>(16 * 1024);
        SpliceOptions options{.guard = guard, .publics = nullptr, .idleLimit = std::chrono::milliseconds(0)};
        auto s = co_await spliced(io, std::move(options));
        const std::string first = "GET /a HTTP/1.1\r\nHost: one.example\r\n\r\n";
        co_await asio::async_write(s.visitor, asio::buffer(first + "GET /b HTTP/1.1\r\nHost: two.example\r\n\r\n"),
                                   asio::use_awaitable);
        // Only the first request goes through; the stream stays open for
        // its answer (the tunnel's client would end the local connection at
        // the stream's end, before the service answers).
        std::string seen(first.size(), '\0');
        std::size_t got = 0;
        while (got < seen.size()) {
            auto [ec, n] = co_await s.client->readSome(asio::buffer(seen.data() + got, seen.size() - got));
            CO_REQUIRE(!ec);
            got += n;
        }
        CO_REQUIRE(seen == first);
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        CO_REQUIRE(!co_await s.client->writeAll(asio::buffer(ok)));
        // Once that answer is whole, the refusal follows and both ends close.
        auto [answers, vec] = co_await readAll(s.visitor);
        CO_REQUIRE(answers.starts_with(ok + "HTTP/1.1 421 "));
        CO_REQUIRE(vec == asio::error::eof);
        auto [rest, cec] = co_await readAll(s.client);
        CO_REQUIRE(rest.empty());
        CO_REQUIRE(cec == multiplexer::errc::eof);
        s.relaySession->close();
        s.clientSession->close();
    });
}

// A connection that moves nothing either way is cut after the idle limit:
// the visitor's connection ends and the tunnel's stream is reset.
TEST(Splice, AnIdleConnectionIsCut) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        SpliceOptions options{.guard = nullptr, .publics = nullptr, .idleLimit = std::chrono::milliseconds(200)};
        auto s = co_await spliced(io, std::move(options));
        auto [got, vec] = co_await readAll(s.visitor);
        CO_REQUIRE(got.empty());
        CO_REQUIRE(vec);
        auto [rest, cec] = co_await readAll(s.client);
        CO_REQUIRE(cec && cec != multiplexer::errc::eof);
        CO_REQUIRE(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(200));
        co_await waitFor(s.done);
        CO_REQUIRE(*s.done);
        s.relaySession->close();
        s.clientSession->close();
    });
}

// Visitors that take nothing while their tunnel sends: what the relay holds
// for them stays within the tunnel's budget. The one that has waited longest
// is cut first; the newest keeps its connection and gets its bytes when it
// reads.
//
// Each visitor's kernel buffers are small, so each stalls on the stream's
// first frame (the whole window, 256 KiB, mostly unwritten) with the next
// window's worth buffered behind it: between 512 KiB less what the kernel
// took and 512 KiB each. Two fit the budget, three do not, whatever the
// kernel took or when.
TEST(Splice, VisitorsThatDoNotReadStayWithinTheTunnelsBudget) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        constexpr std::size_t kBudget = 1088 * 1024;
        constexpr int kKernelBuffer = 16 * 1024;
        auto publics = std::make_shared<PublicConnections>(kBudget);
        std::vector<Spliced> conns;
        const std::string download(4u << 20, 'd');
        const auto send = [](StreamPtr stream, const std::string& bytes) -> asio::awaitable<void> {
            (void)co_await stream->writeAll(asio::buffer(bytes));
        };
        for (int i = 0; i < 3; ++i) {
            SpliceOptions options{.guard = nullptr, .publics = publics, .idleLimit = std::chrono::milliseconds(0)};
            conns.push_back(co_await spliced(io, std::move(options), kKernelBuffer));
            asio::co_spawn(io, send(conns.back().client, download), asio::detached);
            // Stalled in this order.
            co_await testsupport::Sleep(std::chrono::milliseconds(300));
        }
        co_await testsupport::Sleep(std::chrono::milliseconds(500));
        CO_REQUIRE(publics->held() <= kBudget);
        CO_REQUIRE(publics->size() == 3 || publics->size() == 2);  // a cut one leaves once its splice has ended

        // The oldest was reset; the newest reads on.
        char buf[64 * 1024];
        std::error_code ec;
        for (;;) {
            auto [rec, n] = co_await conns[0].visitor.async_read_some(asio::buffer(buf), multiplexer::as_tuple(asio::use_awaitable));
            if (rec) {
                ec = rec;
                break;
            }
        }
        CO_REQUIRE(ec == asio::error::connection_reset);
        std::size_t got = 0;
        while (got < (1u << 20)) {
            auto [rec, n] = co_await conns[2].visitor.async_read_some(asio::buffer(buf), multiplexer::as_tuple(asio::use_awaitable));
            CO_REQUIRE(!rec);
            got += n;
        }
        // The tunnel ends as a session's end does it.
        publics->abortAll();
        for (auto& c : conns) {
            c.relaySession->close();
            c.clientSession->close();
        }
        for (auto& c : conns) co_await waitFor(c.done);
        CO_REQUIRE(publics->empty());
    });
}

}  // namespace
