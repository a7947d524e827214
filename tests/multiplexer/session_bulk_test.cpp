// Client role against server role over a loopback socket: flow control under
// a slow reader, and many streams opened, used and closed.
#include <gtest/gtest.h>

#include "multiplexer/session.hpp"
#include "tests/support/asio_test.hpp"

using namespace std::chrono_literals;
using multiplexer::Session;
using multiplexer::Settings;
using testsupport::RunCoroutine;
using Tcp = asio::ip::tcp::socket;

namespace {

struct Sessions {
    std::shared_ptr<Session> client, server;
};

asio::awaitable<Sessions> connected(asio::io_context& io, int serverAcceptBacklog = 256) {
    auto [a, b] = co_await testsupport::SocketPair(io);
    Settings s;
    s.diagnostics = [](const std::string&) {};
    auto client = Session::client(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp>>(std::move(a)), s);
    s.acceptBacklog = serverAcceptBacklog;
    auto server = Session::server(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp>>(std::move(b)), s);
    co_return Sessions{client, server};
}

}  // namespace

// A reader that takes its time never has more than one window buffered, and
// every byte arrives in order.
TEST(SessionBulk, SlowReaderBoundedByWindow) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto s = co_await connected(io);
        constexpr std::size_t kTotal = 4 * 1024 * 1024;
        std::vector<std::uint8_t> data(kTotal);
        for (std::size_t i = 0; i < kTotal; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);

        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto [ec, st] = co_await s.server->open();
            CO_REQUIRE(!ec);
            CO_REQUIRE(!co_await st->writeAll(asio::buffer(data)));
            co_await st->close();
        }, asio::detached);

        auto [ec, stream] = co_await s.client->accept();
        CO_REQUIRE(!ec);
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buf(64 * 1024);
        std::size_t maxBuffered = 0;
        for (int i = 0;; ++i) {
            if (i % 8 == 0) co_await testsupport::Sleep(2ms);
            maxBuffered = std::max(maxBuffered, stream->buffered());
            auto [rec, n] = co_await stream->readSome(asio::buffer(buf));
            if (rec) {
                EXPECT_EQ(rec.message(), "EOF");
                break;
            }
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        }
        EXPECT_LE(maxBuffered, 262144u);
        EXPECT_EQ(got.size(), kTotal);
        EXPECT_TRUE(got == data);
        s.client->close();
        s.server->close();
    }, 60s);
}

// A side that accepts one stream at most (the relay) still opens many at
// once: its opens wait for the open backlog, not for the peer to answer each
// one in turn.
TEST(SessionBulk, OpensAreNotHeldToTheAcceptBacklog) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto s = co_await connected(io, 1);
        // The client accepts nothing yet, so no open is answered.
        for (int i = 0; i < 50; ++i) {
            auto [ec, st] = co_await s.server->open();
            CO_REQUIRE(!ec);
        }
        for (int i = 0; i < 50; ++i) {
            auto [ec, st] = co_await s.client->accept();
            CO_REQUIRE(!ec);
        }
        s.client->close();
        s.server->close();
    }, 10s);
}

// 10,000 streams opened by the server role, echoed and closed by both sides,
// leave nothing registered behind.
TEST(SessionBulk, TenThousandStreamsLeaveNothingBehind) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto s = co_await connected(io);
        constexpr int kStreams = 10000;
        int echoed = 0;

        // Client side: accept and echo, like a forwarder to a local echo server.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, st] = co_await s.client->accept();
                if (ec) co_return;
                asio::co_spawn(io, [st]() -> asio::awaitable<void> {
                    char buf[64];
                    auto [rec, n] = co_await st->readSome(asio::buffer(buf));
                    if (!rec) (void)co_await st->writeAll(asio::buffer(buf, n));
                    co_await st->close();
                }, asio::detached);
            }
        }, asio::detached);

        int running = 0;
        for (int i = 0; i < kStreams; ++i) {
            ++running;
            asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
                auto [ec, st] = co_await s.server->open();
                CO_REQUIRE(!ec);
                std::string msg = "stream " + std::to_string(i);
                CO_REQUIRE(!co_await st->writeAll(asio::buffer(msg)));
                char buf[64];
                auto [rec, n] = co_await st->readSome(asio::buffer(buf));
                if (!rec && std::string(buf, n) == msg) ++echoed;
                co_await st->close();
                --running;
            }, asio::detached);
            if (i % 500 == 0) co_await testsupport::Sleep(1ms);
        }
        while (running > 0) co_await testsupport::Sleep(10ms);
        co_await testsupport::Sleep(50ms);
        EXPECT_EQ(echoed, kStreams);
        EXPECT_EQ(s.client->numStreams(), 0u);
        EXPECT_EQ(s.server->numStreams(), 0u);
        s.client->close();
        s.server->close();
        co_await s.client->waitClosed();
        co_await s.server->waitClosed();
    }, 120s);
}
