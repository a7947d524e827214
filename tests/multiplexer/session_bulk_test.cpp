// Client role against server role over a loopback socket: flow control under
// a slow reader, and many streams opened, used and closed.
#include <cstring>

#include <gtest/gtest.h>

#include "multiplexer/buffers.hpp"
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

struct Windows {
    std::uint32_t client = 256 * 1024, server = 256 * 1024;  // each side's largest receive window
};

asio::awaitable<Sessions> connected(asio::io_context& io, int serverAcceptBacklog = 256, Windows windows = {},
                                    bool queueSmallWrites = false) {
    auto [a, b] = co_await testsupport::SocketPair(io);
    Settings s;
    s.diagnostics = [](const std::string&) {};
    s.queueSmallWrites = queueSmallWrites;
    s.maxStreamWindowSize = windows.client;
    auto client = Session::client(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp>>(std::move(a)), s);
    s.acceptBacklog = serverAcceptBacklog;
    s.maxStreamWindowSize = windows.server;
    auto server = Session::server(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp>>(std::move(b)), s);
    co_return Sessions{client, server};
}

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return data;
}

}  // namespace

// A reader that takes its time never has more than its largest window
// buffered, and every byte arrives in order.
TEST(SessionBulk, SlowReaderBoundedByWindow) {
    for (std::uint32_t window : {256u * 1024, 1024u * 1024}) {
        SCOPED_TRACE("client window " + std::to_string(window));
        RunCoroutine([window](asio::io_context& io) -> asio::awaitable<void> {
            auto s = co_await connected(io, 256, Windows{.client = window});
            constexpr std::size_t kTotal = 4 * 1024 * 1024;
            const auto data = pattern(kTotal);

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
            EXPECT_LE(maxBuffered, window);
            EXPECT_EQ(got.size(), kTotal);
            EXPECT_TRUE(got == data);
            s.client->close();
            s.server->close();
        }, 60s);
    }
}

// A reader that takes the waiting bytes out whole gives their window back at
// once: the sender gets past a full window while every piece is still held,
// and the held bytes stay as they came.
TEST(SessionBulk, TakenPiecesReturnTheWindowAndStayIntact) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto s = co_await connected(io);
        constexpr std::size_t kTotal = 1024 * 1024;  // four windows
        const auto data = pattern(kTotal);
        bool sent = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto [ec, st] = co_await s.server->open();
            CO_REQUIRE(!ec);
            CO_REQUIRE(!co_await st->writeAll(asio::buffer(data)));
            sent = true;
            co_await st->close();
        }, asio::detached);

        auto [ec, stream] = co_await s.client->accept();
        CO_REQUIRE(!ec);
        std::vector<multiplexer::Stream::Piece> held;
        std::size_t got = 0;
        for (;;) {
            if (co_await stream->waitReadable()) break;
            held.push_back(co_await stream->take());
            got += held.back().bytes.size();
        }
        EXPECT_TRUE(sent);
        EXPECT_EQ(got, kTotal);
        std::vector<std::uint8_t> joined;
        for (const auto& piece : held) {
            const auto* p = static_cast<const std::uint8_t*>(piece.bytes.data());
            joined.insert(joined.end(), p, p + piece.bytes.size());
        }
        EXPECT_TRUE(joined == data);
        s.client->close();
        s.server->close();
    }, 30s);
}

// A reader that never empties its stream (it always leaves a byte behind)
// holds the bytes it has not read and no more: the buffers of frames already
// read go back as it goes, not once the stream is empty.
TEST(SessionBulk, ReaderThatNeverEmptiesTheStreamHoldsOnlyUnreadBytes) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto s = co_await connected(io);
        constexpr std::size_t kTotal = 16 * 1024 * 1024, kWrite = 16 * 1024;
        const auto data = pattern(kTotal);
        const std::ptrdiff_t before = multiplexer::buffersInUse();

        bool sent = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto [ec, st] = co_await s.server->open();
            CO_REQUIRE(!ec);
            for (std::size_t at = 0; at < kTotal; at += kWrite)
                CO_REQUIRE(!co_await st->writeAll(asio::buffer(data.data() + at, kWrite)));
            sent = true;
        }, asio::detached);

        auto [ec, stream] = co_await s.client->accept();
        CO_REQUIRE(!ec);
        std::size_t pos = 0;
        std::ptrdiff_t held = 0;
        bool same = true;
        while (pos < kTotal) {
            const bool last = sent && pos + stream->buffered() == kTotal;
            if (stream->buffered() < 2 && !last) {
                co_await testsupport::Sleep(1ms);
                continue;
            }
            std::size_t want = last ? stream->buffered() : stream->buffered() - 1;
            while (want > 0) {
                auto view = stream->readable();
                const std::size_t take = std::min(view.size(), want);
                same = same && std::memcmp(view.data(), data.data() + pos, take) == 0;
                co_await stream->consume(take);
                pos += take;
                want -= take;
            }
            held = std::max(held, multiplexer::buffersInUse() - before);
        }
        EXPECT_TRUE(same);
        // 256 KiB of window in 16 KiB frames, and the session's own buffers.
        EXPECT_LE(held, 40);
        s.client->close();
        s.server->close();
    }, 60s);
}

// Once a burst of small frames is written and read, both ends hold no
// buffer: neither the reader's nor the batch the writer filled, which an
// idle tunnel would otherwise keep at its largest for the rest of its life.
TEST(SessionBulk, BothEndsGiveTheirBuffersBackOnceABurstIsRead) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto s = co_await connected(io, 256, {}, true);
        const std::ptrdiff_t before = multiplexer::buffersInUse();
        constexpr std::size_t kTotal = 2 * 1024 * 1024, kWrite = 100;
        const auto data = pattern(kTotal);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto [ec, st] = co_await s.server->open();
            CO_REQUIRE(!ec);
            for (std::size_t at = 0; at < kTotal; at += kWrite)
                CO_REQUIRE(!co_await st->writeAll(asio::buffer(data.data() + at, std::min(kWrite, kTotal - at))));
        }, asio::detached);
        auto [ec, stream] = co_await s.client->accept();
        CO_REQUIRE(!ec);
        std::vector<std::uint8_t> got;
        while (got.size() < kTotal) {
            CO_REQUIRE(!co_await stream->waitReadable());
            auto piece = co_await stream->take();
            const auto* p = static_cast<const std::uint8_t*>(piece.bytes.data());
            got.insert(got.end(), p, p + piece.bytes.size());
        }
        EXPECT_TRUE(got == data);
        // The last window updates leave and land.
        for (int i = 0; i < 200 && multiplexer::buffersInUse() != before; ++i) co_await testsupport::Sleep(5ms);
        EXPECT_EQ(multiplexer::buffersInUse(), before);
        s.client->close();
        s.server->close();
    }, 30s);
}

// A sender may reuse its buffer as soon as writeAll returns, whether the
// frame was written from the buffer or (queueSmallWrites, small) copied and
// queued.
TEST(SessionBulk, WritersReuseTheirBufferAtOnce) {
    for (bool queueSmallWrites : {false, true}) {
        SCOPED_TRACE(queueSmallWrites ? "small writes queued" : "every write waited for");
        RunCoroutine([queueSmallWrites](asio::io_context& io) -> asio::awaitable<void> {
            auto s = co_await connected(io, 256, {}, queueSmallWrites);
            const std::vector<std::size_t> sizes = {1, 100, 16 * 1024 - 1, 16 * 1024, 70000, 7, 300 * 1024};
            constexpr int kRounds = 20;
            std::vector<std::uint8_t> expected;
            for (int r = 0; r < kRounds; ++r)
                for (std::size_t i = 0; i < sizes.size(); ++i) expected.insert(expected.end(), sizes[i], static_cast<std::uint8_t>(r * 16 + i));

            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto [ec, st] = co_await s.server->open();
                CO_REQUIRE(!ec);
                std::vector<std::uint8_t> buf;
                for (int r = 0; r < kRounds; ++r)
                    for (std::size_t i = 0; i < sizes.size(); ++i) {
                        buf.assign(sizes[i], static_cast<std::uint8_t>(r * 16 + i));
                        CO_REQUIRE(!co_await st->writeAll(asio::buffer(buf)));
                        std::fill(buf.begin(), buf.end(), 0xee);  // the caller's next use
                    }
                co_await st->close();
            }, asio::detached);

            auto [ec, stream] = co_await s.client->accept();
            CO_REQUIRE(!ec);
            std::vector<std::uint8_t> got, buf(64 * 1024);
            for (;;) {
                auto [rec, n] = co_await stream->readSome(asio::buffer(buf));
                if (rec) break;
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
            }
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
            s.client->close();
            s.server->close();
        }, 60s);
    }
}

// Streams writing at once over a connection that takes little per write:
// large frames (which a sender may write itself when the writer is idle) and
// small ones (which wait for the writer) never interleave on the wire, and
// every stream's bytes arrive whole and in order, in both directions.
TEST(SessionBulk, StreamsWritingAtOnceKeepTheirFramesWhole) {
    for (bool queueSmallWrites : {false, true}) {
        SCOPED_TRACE(queueSmallWrites ? "small writes queued" : "every write waited for");
        RunCoroutine([queueSmallWrites](asio::io_context& io) -> asio::awaitable<void> {
            auto [a, b] = co_await testsupport::SocketPair(io);
            for (Tcp* socket : {&a, &b}) {
                socket->set_option(asio::socket_base::send_buffer_size(32 * 1024));
                socket->set_option(asio::socket_base::receive_buffer_size(32 * 1024));
            }
            Settings settings;
            settings.diagnostics = [](const std::string&) {};
            settings.queueSmallWrites = queueSmallWrites;
            auto client = Session::client(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp>>(std::move(a)), settings);
            auto server = Session::server(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp>>(std::move(b)), settings);

            constexpr int kStreams = 6;
            const std::vector<std::size_t> sizes = {300 * 1024, 100, 70000, 16 * 1024, 1, 16 * 1024 - 1, 40000};
            // What stream i sends: the sizes, from the i-th on, each filled with its own byte.
            auto sent = [&](int i) {
                std::vector<std::uint8_t> all;
                for (std::size_t k = 0; k < sizes.size(); ++k)
                    all.insert(all.end(), sizes[(k + i) % sizes.size()], static_cast<std::uint8_t>(i * 16 + k));
                return all;
            };
            auto exchange = [&](multiplexer::StreamPtr st, int i, int& finished,
                                std::vector<std::uint8_t>& got) -> asio::awaitable<void> {
                asio::co_spawn(io, [&, st, i]() -> asio::awaitable<void> {
                    const auto all = sent(i);
                    std::size_t at = 0;
                    for (std::size_t k = 0; k < sizes.size(); ++k) {
                        const std::size_t n = sizes[(k + i) % sizes.size()];
                        CO_REQUIRE(!co_await st->writeAll(asio::buffer(all.data() + at, n)));
                        at += n;
                    }
                    co_await st->close();
                }, asio::detached);
                std::vector<std::uint8_t> buf(32 * 1024);
                for (;;) {
                    auto [ec, n] = co_await st->readSome(asio::buffer(buf));
                    if (ec) break;
                    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
                }
                ++finished;
            };

            int finished = 0;
            std::vector<std::vector<std::uint8_t>> atServer(kStreams), atClient(kStreams);
            for (int i = 0; i < kStreams; ++i) {
                auto [ec, st] = co_await client->open();
                CO_REQUIRE(!ec);
                asio::co_spawn(io, exchange(st, i, finished, atClient[i]), asio::detached);
                auto [aec, accepted] = co_await server->accept();
                CO_REQUIRE(!aec);
                asio::co_spawn(io, exchange(accepted, i, finished, atServer[i]), asio::detached);
            }
            while (finished < 2 * kStreams && !client->isClosed() && !server->isClosed()) co_await testsupport::Sleep(5ms);
            EXPECT_FALSE(client->isClosed());
            EXPECT_FALSE(server->isClosed());
            for (int i = 0; i < kStreams; ++i) {
                EXPECT_TRUE(atServer[i] == sent(i)) << "client to server, stream " << i << ": " << atServer[i].size() << " bytes";
                EXPECT_TRUE(atClient[i] == sent(i)) << "server to client, stream " << i << ": " << atClient[i].size() << " bytes";
            }
            client->close();
            server->close();
        }, 20s);
    }
}

// A receiver that allows windows above the protocol's 256 KiB grants them
// through window updates: transfers go on past the first window, in both
// directions, whichever side opened the stream, and neither side ever sees
// more than it granted (the session would end with a protocol error).
TEST(SessionBulk, LargerWindowsAreGrantedNotAssumed) {
    struct Case {
        const char* name;
        Windows windows;
        bool serverOpens;
    } cases[] = {
        {"server grants 1 MiB, client opens", {.server = 1024 * 1024}, false},
        {"server grants 1 MiB, server opens", {.server = 1024 * 1024}, true},
        {"both grant 4 MiB, client opens", {.client = 4096 * 1024, .server = 4096 * 1024}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunCoroutine([&c](asio::io_context& io) -> asio::awaitable<void> {
            auto s = co_await connected(io, 256, c.windows);
            Session& opener = c.serverOpens ? *s.server : *s.client;
            Session& acceptor = c.serverOpens ? *s.client : *s.server;
            constexpr std::size_t kTotal = 8 * 1024 * 1024;
            const auto data = pattern(kTotal);

            // Each side sends the whole pattern and reads the other's.
            auto exchange = [&](multiplexer::StreamPtr st) -> asio::awaitable<std::vector<std::uint8_t>> {
                asio::co_spawn(io, [st, &data]() -> asio::awaitable<void> {
                    CO_REQUIRE(!co_await st->writeAll(asio::buffer(data)));
                    co_await st->close();
                }, asio::detached);
                std::vector<std::uint8_t> got;
                std::vector<std::uint8_t> buf(128 * 1024);
                for (;;) {
                    auto [ec, n] = co_await st->readSome(asio::buffer(buf));
                    if (ec) break;
                    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
                }
                co_return got;
            };
            std::vector<std::uint8_t> atAcceptor;
            bool acceptorDone = false;
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto [ec, st] = co_await acceptor.accept();
                CO_REQUIRE(!ec);
                atAcceptor = co_await exchange(st);
                acceptorDone = true;
            }, asio::detached);
            auto [ec, st] = co_await opener.open();
            CO_REQUIRE(!ec);
            auto atOpener = co_await exchange(st);
            while (!acceptorDone) co_await testsupport::Sleep(5ms);
            EXPECT_TRUE(atOpener == data) << atOpener.size();
            EXPECT_TRUE(atAcceptor == data) << atAcceptor.size();
            EXPECT_FALSE(s.client->isClosed());
            EXPECT_FALSE(s.server->isClosed());
            s.client->close();
            s.server->close();
        }, 60s);
    }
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
