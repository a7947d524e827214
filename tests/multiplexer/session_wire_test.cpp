// The client role of the session as the relay sees it on the wire.
#include <gtest/gtest.h>

#include <optional>
#include <system_error>
#include <vector>

#include "multiplexer/session.hpp"
#include "tests/multiplexer/raw_peer.hpp"

using namespace std::chrono_literals;
using multiplexer::Session;
using multiplexer::Settings;
using rawpeer::Bytes;
using testsupport::RunCoroutine;
using testsupport::SocketPair;
using Tcp = asio::ip::tcp::socket;

namespace {

constexpr std::uint8_t kData = 0, kWindow = 1, kPing = 2, kGoAway = 3;
constexpr std::uint16_t SYN = 1, ACK = 2, FIN = 4, RST = 8;

Settings quiet() {
    Settings s;
    s.enableKeepAlive = false;
    s.diagnostics = [](const std::string&) {};
    return s;
}

struct Pair {
    std::shared_ptr<Session> session;
    Tcp peer;
};

asio::awaitable<Pair> clientWithPeer(asio::io_context& io, Settings settings = quiet()) {
    auto [a, b] = co_await SocketPair(io);
    auto conn = std::make_unique<multiplexer::StreamConn<Tcp>>(std::move(a));
    auto session = Session::client(io.get_executor(), std::move(conn), settings);
    co_return Pair{session, std::move(b)};
}

asio::awaitable<std::error_code> endOf(Session& s) { co_return co_await s.waitClosed(); }

// A client session whose peer reads nothing, over a connection with 4 KiB
// buffers, and its writer stuck in a 1 MiB frame on the first of `streams`
// streams; `bulk` gets that write's result once it ends. The write time-out
// is 100 ms.
struct StuckWriter {
    std::shared_ptr<Session> session;
    std::vector<multiplexer::StreamPtr> streams;
    std::shared_ptr<std::optional<std::error_code>> bulk;
    Tcp peer;
};

asio::awaitable<StuckWriter> stuckWriter(asio::io_context& io, Settings s, int streams = 1) {
    auto [a, b] = co_await SocketPair(io);
    a.set_option(asio::socket_base::send_buffer_size(4096));
    b.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connectionWriteTimeout = 100ms;
    StuckWriter w{Session::client(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp>>(std::move(a)), s), {},
                  std::make_shared<std::optional<std::error_code>>(), std::move(b)};
    for (int i = 0; i < streams; ++i) {
        auto [ec, st] = co_await w.session->open();
        if (ec) throw std::system_error(ec, "open");
        w.streams.push_back(st);
    }
    asio::co_spawn(io, [](multiplexer::StreamPtr st, std::shared_ptr<std::optional<std::error_code>> r) -> asio::awaitable<void> {
        std::vector<std::uint8_t> bulk(1 << 20, 'x');
        *r = co_await st->writeAll(asio::buffer(bulk));
    }(w.streams.front(), w.bulk), asio::detached);
    co_await testsupport::Sleep(20ms);  // the writer is stuck in the bulk frame
    co_return w;
}

}  // namespace

// Opening the control stream: the very first bytes of a session.
TEST(SessionWire, FirstBytesOpenStreamOne) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto p = co_await clientWithPeer(io);
        auto [ec, stream] = co_await p.session->open();
        CO_REQUIRE(!ec);
        Bytes first = co_await rawpeer::readExact(p.peer, 12);
        EXPECT_EQ(first, (Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
        EXPECT_EQ(stream->id(), 1u);
        // Data on it carries no flags after the SYN; the peer's ACK establishes it.
        co_await rawpeer::send(p.peer, rawpeer::frame(kWindow, ACK, 1, 0));
        std::string line = "token=t subdomain=myapp type=http local_port=3000 public_port=0\n";
        CO_REQUIRE(!co_await stream->writeAll(asio::buffer(line)));
        auto f = co_await rawpeer::readFrame(p.peer);
        EXPECT_EQ(f.type, kData);
        EXPECT_EQ(f.flags, 0);
        EXPECT_EQ(f.id, 1u);
        EXPECT_EQ(f.payload, line);
        p.session->close();
    });
}

// Ping 7 gets its reply even while nobody reads any stream.
TEST(SessionWire, AnswersPing) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto p = co_await clientWithPeer(io);
        co_await rawpeer::send(p.peer, rawpeer::frame(kPing, SYN, 0, 7));
        Bytes reply = co_await rawpeer::readExact(p.peer, 12);
        EXPECT_EQ(reply, (Bytes{0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}));
        p.session->close();
    });
}

// Keep-alive: pings 0, 1, ... and the end of the session when replies stop.
TEST(SessionWire, KeepAliveTimeout) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        Settings s = quiet();
        s.enableKeepAlive = true;
        s.keepAliveInterval = 50ms;
        s.connectionWriteTimeout = 100ms;
        auto p = co_await clientWithPeer(io, s);
        auto f = co_await rawpeer::readFrame(p.peer);
        EXPECT_EQ(f.type, kPing);
        EXPECT_EQ(f.flags, SYN);
        EXPECT_EQ(f.length, 0u);
        co_await rawpeer::send(p.peer, rawpeer::frame(kPing, ACK, 0, 0));
        f = co_await rawpeer::readFrame(p.peer);
        EXPECT_EQ(f.length, 1u);  // second ping, left unanswered
        auto reason = co_await endOf(*p.session);
        EXPECT_EQ(reason.message(), "keepalive timeout");
    });
}

// The peer reads nothing and the connection's buffers are full: a frame
// queued behind the one being written gives up at the write timeout, and the
// sender of the frame being written stays until the writer lets go of it.
// Opening a stream does not wait for its SYN to be written (the answer is
// what an open waits for); the stream's first bytes, queued behind it, do.
TEST(SessionWire, WriteTimeoutBehindAFullConnection) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto w = co_await stuckWriter(io, quiet());
        auto& session = w.session;
        auto& bulkResult = w.bulk;
        auto [openEc, second] = co_await session->open();
        CO_REQUIRE(!openEc);
        const auto started = std::chrono::steady_clock::now();
        const auto ec = co_await second->writeAll(asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(ec, make_error_code(multiplexer::errc::connection_write_timeout));
        EXPECT_GE(waited, 100ms);
        EXPECT_LT(waited, 5s);
        EXPECT_FALSE(bulkResult->has_value());  // still being written

        session->close();
        co_await endOf(*session);
        for (int i = 0; i < 100 && !bulkResult->has_value(); ++i) co_await testsupport::Sleep(10ms);
        CO_REQUIRE(bulkResult->has_value());
        EXPECT_TRUE(**bulkResult);
    });
}

// A sender that finds the writer's queue full waits for room, and gives up
// at the write time-out when none comes. The SYNs of two opens take the one
// place in the queue and the waiting room; neither open waits.
TEST(SessionWire, ASenderWaitingForRoomGivesUpAtTheWriteTimeout) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        Settings s = quiet();
        s.sendQueueCapacity = 1;
        auto w = co_await stuckWriter(io, s);
        auto& session = w.session;
        auto [queuedEc, queued] = co_await session->open();
        CO_REQUIRE(!queuedEc);
        auto [parkedEc, parked] = co_await session->open();
        CO_REQUIRE(!parkedEc);

        const auto started = std::chrono::steady_clock::now();
        const auto ec = co_await parked->writeAll(asio::buffer(std::string("x")));
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(ec, make_error_code(multiplexer::errc::connection_write_timeout));
        EXPECT_GE(waited, 100ms);
        EXPECT_LT(waited, 5s);
        session->close();
        co_await endOf(*session);
    });
}

// Streams the peer opens while the writer is stuck are accepted at once:
// their answers wait in line, the accepts do not (an accept that waited for
// its answer's write would take new streams one per write).
TEST(SessionWire, AcceptsDoNotWaitForTheirAnswersToBeWritten) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        Settings s = quiet();
        s.sendQueueCapacity = 1;
        auto w = co_await stuckWriter(io, s);
        for (std::uint32_t id : {2u, 4u, 6u}) co_await rawpeer::send(w.peer, rawpeer::frame(kWindow, SYN, id, 0));
        const auto started = std::chrono::steady_clock::now();
        for (std::uint32_t id : {2u, 4u, 6u}) {
            auto [ec, stream] = co_await w.session->accept();
            CO_REQUIRE(!ec);
            EXPECT_EQ(stream->id(), id);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);  // the write time-out
        w.session->close();
        co_await endOf(*w.session);
    });
}

// Many streams sending at once through a small queue: the frames leave in
// the order their senders came, so a sender that had to wait for room is
// never overtaken by one that came after it (it would wait again behind
// every newcomer, for as long as they keep coming).
TEST(SessionWire, SendersWaitingForRoomKeepTheirTurn) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        Settings s = quiet();
        s.sendQueueCapacity = 4;
        auto p = co_await clientWithPeer(io, s);
        constexpr int kStreams = 64, kRounds = 20;
        std::vector<multiplexer::StreamPtr> streams;
        for (int i = 0; i < kStreams; ++i) {
            auto [ec, st] = co_await p.session->open();
            CO_REQUIRE(!ec);
            streams.push_back(st);
        }
        // Each payload, in the order its write began.
        auto called = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < kStreams; ++i)
            asio::co_spawn(
                io,
                [](multiplexer::StreamPtr st, int i, std::shared_ptr<std::vector<std::string>> called) -> asio::awaitable<void> {
                    for (int r = 0; r < kRounds; ++r) {
                        const std::string tag = std::to_string(i) + "." + std::to_string(r);
                        called->push_back(tag);
                        if (co_await st->writeAll(asio::buffer(tag))) co_return;
                    }
                }(streams[i], i, called),
                asio::detached);
        std::vector<std::string> wire;
        while (wire.size() < std::size_t{kStreams * kRounds}) {
            auto f = co_await rawpeer::readFrame(p.peer);
            if (f.type == kData && !f.payload.empty()) wire.push_back(f.payload);
        }
        EXPECT_EQ(wire, *called);
        p.session->close();
        co_await endOf(*p.session);
    });
}

// Behind a full connection, a small write waits for its write and gives up
// at the write time-out, as every write does; only with queueSmallWrites
// (the relay's sessions) is it copied into the queue and done at once.
TEST(SessionWire, SmallWriteBehindAFullConnection) {
    for (bool queueSmallWrites : {false, true}) {
        SCOPED_TRACE(queueSmallWrites ? "small writes queued" : "every write waited for");
        RunCoroutine([queueSmallWrites](asio::io_context& io) -> asio::awaitable<void> {
            Settings s = quiet();
            s.queueSmallWrites = queueSmallWrites;
            auto w = co_await stuckWriter(io, s, 2);
            auto& session = w.session;
            const auto started = std::chrono::steady_clock::now();
            const auto ec = co_await w.streams[1]->writeAll(asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
            const auto waited = std::chrono::steady_clock::now() - started;
            if (queueSmallWrites) {
                EXPECT_FALSE(ec);
                EXPECT_LT(waited, 100ms);
            } else {
                EXPECT_EQ(ec, make_error_code(multiplexer::errc::connection_write_timeout));
                EXPECT_GE(waited, 100ms);
            }
            session->close();
            co_await endOf(*session);
        });
    }
}

// A relay-opened stream whose SYN rides on a Data frame keeps the payload,
// which is charged to the receive window: the ACK returns nothing yet.
TEST(SessionWire, SynOnDataKeepsPayload) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto p = co_await clientWithPeer(io);
        co_await rawpeer::send(p.peer, rawpeer::frame(kData, SYN, 2, 5, "hello"));
        auto [ec, stream] = co_await p.session->accept();
        CO_REQUIRE(!ec);
        auto ack = co_await rawpeer::readFrame(p.peer);
        EXPECT_EQ(ack.type, kWindow);
        EXPECT_EQ(ack.flags, ACK);
        EXPECT_EQ(ack.id, 2u);
        EXPECT_EQ(ack.length, 0u);
        char buf[16];
        auto [rec, n] = co_await stream->readSome(asio::buffer(buf));
        CO_REQUIRE(!rec);
        EXPECT_EQ(std::string(buf, n), "hello");
        p.session->close();
    });
}

// Protocol violations: the session ends with the exact reason; a GOAWAY with
// code 1 goes out first, except for a bad version, which gets nothing.
struct ViolationCase {
    const char* name;
    std::vector<Bytes> script;
    const char* reason;
    bool goAway;
};

TEST(SessionWire, ProtocolViolations) {
    std::string big(262145, 'x');
    const std::vector<ViolationCase> cases = {
        {"window exceeded", {rawpeer::frame(kData, SYN, 2, 262145, big)}, "recv window exceeded", true},
        {"second FIN", {rawpeer::frame(kWindow, SYN, 2, 0), rawpeer::frame(kWindow, FIN, 2, 0), rawpeer::frame(kWindow, FIN, 2, 0)},
         "unexpected flag", true},
        {"duplicate SYN", {rawpeer::frame(kWindow, SYN, 2, 0), rawpeer::frame(kWindow, SYN, 2, 0)}, "duplicate stream initiated", true},
        {"version 1", {Bytes{1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}}, "invalid protocol version", false},
        {"type 4", {rawpeer::frame(4, 0, 0, 0)}, "invalid msg type", false},
        {"go away 1", {rawpeer::frame(kGoAway, 0, 0, 1)}, "remote end reported a protocol error", false},
        {"go away 2", {rawpeer::frame(kGoAway, 0, 0, 2)}, "remote end reported an internal error", false},
        {"go away 9", {rawpeer::frame(kGoAway, 0, 0, 9)}, "unexpected go away received", false},
        {"peer closes", {}, "EOF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunCoroutine([&](asio::io_context& io) -> asio::awaitable<void> {
            auto p = co_await clientWithPeer(io);
            for (const auto& b : c.script) co_await rawpeer::send(p.peer, b);
            if (c.script.empty()) p.peer.shutdown(asio::socket_base::shutdown_send);
            auto reason = co_await endOf(*p.session);
            EXPECT_EQ(reason.message(), c.reason);
            // Everything the client sent until it hung up.
            Bytes all;
            for (;;) {
                std::uint8_t buf[4096];
                auto [ec, n] = co_await p.peer.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
                if (ec) break;
                all.insert(all.end(), buf, buf + n);
            }
            const Bytes goAway1 = rawpeer::frame(kGoAway, 0, 0, 1);
            bool sawGoAway = all.size() >= 12 && Bytes(all.end() - 12, all.end()) == goAway1;
            EXPECT_EQ(sawGoAway, c.goAway);
            if (!c.goAway) {
                // Only ACKs of accepted streams could precede; none were accepted.
                EXPECT_TRUE(all.empty());
            }
        });
    }
}

// Data for a stream nobody knows is skipped, and the next frame is read.
TEST(SessionWire, UnknownStreamDataSkipped) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto p = co_await clientWithPeer(io);
        co_await rawpeer::send(p.peer, rawpeer::frame(kData, 0, 40, 100, std::string(100, 'z')));
        co_await rawpeer::send(p.peer, rawpeer::frame(kWindow, 0, 42, 5000));
        co_await rawpeer::send(p.peer, rawpeer::frame(kPing, SYN, 0, 9));
        auto reply = co_await rawpeer::readFrame(p.peer);
        EXPECT_EQ(reply.type, kPing);
        EXPECT_EQ(reply.length, 9u);
        EXPECT_FALSE(p.session->isClosed());
        p.session->close();
    });
}

// The accept backlog holds 256 streams; the 257th is refused with RST.
TEST(SessionWire, BacklogOverflowResets) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto p = co_await clientWithPeer(io);
        Bytes burst;
        for (std::uint32_t i = 0; i < 257; ++i) {
            auto f = rawpeer::frame(kWindow, SYN, 2 + 2 * i, 0);
            burst.insert(burst.end(), f.begin(), f.end());
        }
        co_await rawpeer::send(p.peer, burst);
        auto rst = co_await rawpeer::readFrame(p.peer);
        EXPECT_EQ(rst.type, kWindow);
        EXPECT_EQ(rst.flags, RST);
        EXPECT_EQ(rst.id, 2u + 2 * 256);
        EXPECT_FALSE(p.session->isClosed());
        auto [ec, first] = co_await p.session->accept();
        CO_REQUIRE(!ec);
        EXPECT_EQ(first->id(), 2u);
        p.session->close();
    });
}

// After GOAWAY 0 the relay's streams are still accepted; opening fails.
TEST(SessionWire, GoAwayNormalStopsOpensOnly) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto p = co_await clientWithPeer(io);
        co_await rawpeer::send(p.peer, rawpeer::frame(kGoAway, 0, 0, 0));
        co_await rawpeer::send(p.peer, rawpeer::frame(kWindow, SYN, 2, 0));
        auto [aec, stream] = co_await p.session->accept();
        EXPECT_FALSE(aec);
        auto [oec, none] = co_await p.session->open();
        EXPECT_EQ(oec.message(), "remote end is not accepting connections");
        p.session->close();
        auto [late, nothing] = co_await p.session->open();
        EXPECT_EQ(late.message(), "session shutdown");
        auto [acc, nothing2] = co_await p.session->accept();
        EXPECT_EQ(acc.message(), "session shutdown");
    });
}

// Half-close without the peer's FIN: RST after the close time-out.
TEST(SessionWire, CloseTimeoutSendsReset) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        Settings s = quiet();
        s.streamCloseTimeout = 100ms;
        auto p = co_await clientWithPeer(io, s);
        co_await rawpeer::send(p.peer, rawpeer::frame(kWindow, SYN, 2, 0));
        auto [ec, stream] = co_await p.session->accept();
        CO_REQUIRE(!ec);
        co_await stream->close();
        auto ack = co_await rawpeer::readFrame(p.peer);
        EXPECT_EQ(ack.flags, ACK);
        auto fin = co_await rawpeer::readFrame(p.peer);
        EXPECT_EQ(fin.flags, FIN);
        auto start = std::chrono::steady_clock::now();
        auto rst = co_await rawpeer::readFrame(p.peer);
        EXPECT_EQ(rst.type, kWindow);
        EXPECT_EQ(rst.flags, RST);
        EXPECT_EQ(rst.id, 2u);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
        EXPECT_EQ(p.session->numStreams(), 0u);
        p.session->close();
    });
}

// Reads return what is buffered, up to the caller's buffer; window updates
// go out once half the window has been consumed; RST wins over buffered data.
TEST(SessionWire, ReadsAndWindowUpdates) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto p = co_await clientWithPeer(io);
        co_await rawpeer::send(p.peer, rawpeer::frame(kData, SYN, 2, 1000, std::string(1000, 'a')));
        auto [ec, stream] = co_await p.session->accept();
        CO_REQUIRE(!ec);
        (void)co_await rawpeer::readFrame(p.peer);  // ACK
        char buf[256];
        auto [rec, n] = co_await stream->readSome(asio::buffer(buf));
        EXPECT_EQ(n, 256u);
        EXPECT_EQ(stream->buffered(), 744u);

        // 131,072 more bytes: once drained, exactly one update returns them all.
        std::string chunk(131072, 'b');
        co_await rawpeer::send(p.peer, rawpeer::frame(kData, 0, 2, 131072, chunk));
        std::vector<char> big(200000);
        std::size_t total = 0;
        while (total < 744 + 131072) {
            auto [e, got] = co_await stream->readSome(asio::buffer(big));
            CO_REQUIRE(!e);
            total += got;
        }
        auto wu = co_await rawpeer::readFrame(p.peer);
        EXPECT_EQ(wu.type, kWindow);
        EXPECT_EQ(wu.flags, 0);
        EXPECT_EQ(wu.length, 1000u + 131072u);

        co_await rawpeer::send(p.peer, rawpeer::frame(kData, 0, 2, 10, "0123456789"));
        co_await rawpeer::send(p.peer, rawpeer::frame(kWindow, RST, 2, 0));
        co_await testsupport::Sleep(50ms);
        auto [reset, none] = co_await stream->readSome(asio::buffer(buf));
        EXPECT_EQ(reset.message(), "connection reset");
        auto werr = co_await stream->writeAll(asio::buffer("x", 1));
        EXPECT_EQ(werr.message(), "connection reset");
        p.session->close();
    });
}

// The peer's FIN: buffered bytes first, then end of stream; writes after the
// local FIN fail with "stream closed".
TEST(SessionWire, FinOrdering) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto p = co_await clientWithPeer(io);
        co_await rawpeer::send(p.peer, rawpeer::frame(kData, SYN | FIN, 2, 3, "abc"));
        auto [ec, stream] = co_await p.session->accept();
        CO_REQUIRE(!ec);
        char buf[8];
        auto [e1, n1] = co_await stream->readSome(asio::buffer(buf));
        EXPECT_FALSE(e1);
        EXPECT_EQ(std::string(buf, n1), "abc");
        auto [e2, n2] = co_await stream->readSome(asio::buffer(buf));
        EXPECT_EQ(e2.message(), "EOF");
        co_await stream->close();
        EXPECT_EQ(p.session->numStreams(), 0u);  // both sides done: forgotten
        auto w = co_await stream->writeAll(asio::buffer("x", 1));
        EXPECT_EQ(w.message(), "stream closed");
        p.session->close();
    });
}

namespace {

// The relay's tunnel gives its session an end handler that holds the
// session: the handler runs once when the session ends, and if the loop
// ends first it goes with the loop, and the session with it.
TEST(SessionWire, AnEndHandlerThatHoldsItsSessionNeverOutlivesIt) {
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "the session ends" : "the loop ends first");
        std::weak_ptr<Session> watch;
        int ran = 0;
        {
            asio::io_context io;
            std::optional<Tcp> peer;
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto [a, b] = co_await SocketPair(io);
                auto session = Session::server(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp>>(std::move(a)), quiet());
                session->whenEnded([session, &ran] { ++ran; });
                watch = session;
                peer.emplace(std::move(b));
                if (ends) session->close();
            }, asio::detached);
            io.run_for(300ms);
            EXPECT_EQ(ran, ends ? 1 : 0);
            EXPECT_EQ(watch.expired(), ends);
        }
        EXPECT_TRUE(watch.expired()) << "the session and its handler outlived their loop";
        EXPECT_EQ(ran, ends ? 1 : 0);
    }
}

}  // namespace
