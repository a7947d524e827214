// Forwarding relay-opened streams to real local servers. The relay side is
// the server role of the session over a loopback socket pair.
#include <netdb.h>

#include <gtest/gtest.h>

#include "pkg/tunnel/internal.hpp"
#include "tests/support/asio_test.hpp"

using namespace std::chrono_literals;
using namespace tarvello::tunnel;
using multiplexer::Session;
using testsupport::RunCoroutine;
using Tcp = asio::ip::tcp;

namespace {

// Both ends of one session, with the outcome of the accept loop that serves the client end.
struct Tunnelled {
    std::shared_ptr<Session> relay;   // server role: opens streams like the relay
    std::shared_ptr<Session> client;  // runs acceptLoop
    // Shared, because the loop's completion handler writes to it and may run after this struct has
    // been moved or destroyed. It stays empty while the loop is running.
    std::shared_ptr<std::optional<tarvello::Error>> result = std::make_shared<std::optional<tarvello::Error>>();
};

// Joins two sessions over a socket pair and starts acceptLoop on the client one. From then on a
// stream opened on relay is forwarded to localPort.
asio::awaitable<Tunnelled> tunnelTo(asio::io_context& io, int localPort) {
    auto [a, b] = co_await testsupport::SocketPair(io);
    multiplexer::Settings s;
    s.diagnostics = [](const std::string&) {};
    Tunnelled t;
    t.client = Session::client(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp::socket>>(std::move(a)), s);
    t.relay = Session::server(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp::socket>>(std::move(b)), s);
    // The handler holds its own copy of the result pointer and not a reference to t, which is a
    // local of this coroutine and is returned before the loop ends.
    asio::co_spawn(io, acceptLoop(t.client, localPort), [result = t.result](std::exception_ptr, tarvello::Error e) {
        *result = std::move(e);
    });
    co_return t;
}

// Echoes every connection; `serveOnce` variants below do other things.
asio::awaitable<void> echoServer(Tcp::acceptor& acceptor) {
    // The acceptor is held by reference and must outlive the loop. Closing it fails the pending
    // accept, and that is how tests end this coroutine.
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // The socket lives in the closure. Passing the closure itself to co_spawn, instead of
        // calling it first, keeps it alive for as long as the coroutine runs.
        asio::co_spawn(acceptor.get_executor(), [s = std::move(sock)]() mutable -> asio::awaitable<void> {
            char buf[4096];
            for (;;) {
                // as_tuple returns the end of the connection as a value instead of throwing; the
                // coroutine then finishes and its socket closes.
                auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
                if (rec) co_return;
                co_await asio::async_write(s, asio::buffer(buf, n), asio::use_awaitable);
            }
        }, asio::detached);
    }
}

// Collects data until the first read error and returns what came before it. A normal end counts as
// such an error too, so the result does not tell how the stream ended. Taking the pointer by value
// keeps the stream alive meanwhile.
asio::awaitable<std::string> readAll(multiplexer::StreamPtr st) {
    std::string out;
    char buf[65536];
    for (;;) {
        auto [ec, n] = co_await st->readSome(asio::buffer(buf));
        if (ec) co_return out;
        out.append(buf, n);
    }
}

// Sends msg on a new stream and returns what the echo brings back. Failures come back as text that
// matches no message used here, so callers just compare. msg is a reference and must live until
// the coroutine ends.
asio::awaitable<std::string> roundTrip(Session& relay, const std::string& msg) {
    auto [ec, st] = co_await relay.open();
    if (ec) co_return "open failed";
    if (co_await st->writeAll(asio::buffer(msg))) co_return "write failed";
    std::string got;
    char buf[4096];
    // Counts bytes because the echo server does not close first: waiting for the end of the stream
    // would hang. The echo may also arrive in several pieces.
    while (got.size() < msg.size()) {
        auto [rec, n] = co_await st->readSome(asio::buffer(buf));
        if (rec) break;
        got.append(buf, n);
    }
    co_await st->close();
    co_return got;
}

bool localhostHasIPv6() {
    addrinfo hints{}, *res = nullptr;
    // No family is set, so both IPv4 and IPv6 addresses are returned; fixing the socket type
    // avoids repeats of the same address.
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo("localhost", "80", &hints, &res) != 0) return false;
    bool v6 = false;
    for (auto* p = res; p; p = p->ai_next) v6 |= p->ai_family == AF_INET6;
    freeaddrinfo(res);
    return v6;
}

// Whether a case with a service on `address` can run here: one on ::1 only
// needs "localhost" to resolve to ::1 (said when it does not).
bool reachableAsLocalhost(const asio::ip::address& address) {
    if (!address.is_v6() || localhostHasIPv6()) return true;
    std::cout << "[  NOTE    ] localhost does not resolve to ::1 on this machine; IPv6-only case not run\n";
    return false;
}

}  // namespace

TEST(Forwarding, ReachesLoopbackListenersOfEitherFamily) {
    struct Case {
        const char* name;
        asio::ip::address address;
    };
    const Case cases[] = {{"IPv4 only", asio::ip::address_v4::loopback()}, {"IPv6 only", asio::ip::address_v6::loopback()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!reachableAsLocalhost(c.address)) continue;
        RunCoroutine([&](asio::io_context& io) -> asio::awaitable<void> {
            Tcp::acceptor acceptor(io, {c.address, 0});
            if (c.address.is_v6()) acceptor.set_option(asio::ip::v6_only(true));
            asio::co_spawn(io, echoServer(acceptor), asio::detached);
            auto t = co_await tunnelTo(io, acceptor.local_endpoint().port());
            EXPECT_EQ(co_await roundTrip(*t.relay, "hello"), "hello");
            acceptor.close();
            t.relay->close();
            t.client->close();
        });
    }
}

// The service answered on 127.0.0.1, which new streams then try first; it
// stops (a stream ends without data, the tunnel stays up) and comes back,
// on that address or on ::1 only: the next stream finds it there.
TEST(Forwarding, AServiceThatComesBackElsewhereIsFoundAgain) {
    struct Case {
        const char* name;
        asio::ip::address back;
    };
    const Case cases[] = {{"the same address", asio::ip::address_v4::loopback()},
                          {"IPv6 only", asio::ip::address_v6::loopback()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!reachableAsLocalhost(c.back)) continue;
        RunCoroutine([&](asio::io_context& io) -> asio::awaitable<void> {
            auto first = std::make_unique<Tcp::acceptor>(io, Tcp::endpoint{asio::ip::address_v4::loopback(), 0});
            const auto port = first->local_endpoint().port();
            asio::co_spawn(io, echoServer(*first), asio::detached);
            auto t = co_await tunnelTo(io, port);
            EXPECT_EQ(co_await roundTrip(*t.relay, "one"), "one");
            EXPECT_EQ(co_await roundTrip(*t.relay, "two"), "two");
            first->close();
            co_await testsupport::Sleep(20ms);  // the echo server lets go of the port
            first.reset();

            auto [ec, st] = co_await t.relay->open();
            CO_REQUIRE(!ec);
            EXPECT_EQ(co_await readAll(st), "");
            EXPECT_FALSE(t.client->isClosed());

            Tcp::acceptor back(io);
            back.open(c.back.is_v6() ? Tcp::v6() : Tcp::v4());
            back.set_option(Tcp::acceptor::reuse_address(true));
            if (c.back.is_v6()) back.set_option(asio::ip::v6_only(true));
            back.bind({c.back, port});
            back.listen();
            asio::co_spawn(io, echoServer(back), asio::detached);
            EXPECT_EQ(co_await roundTrip(*t.relay, "three"), "three");
            back.close();
            t.relay->close();
            t.client->close();
        });
    }
}

// Nothing listening: the stream ends without data and the tunnel stays up;
// once a server starts, the next stream is served.
TEST(Forwarding, NothingListeningThenServerStarts) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        int port;
        {
            // Exists only to learn a free port. The inner scope closes it, so connections to that
            // port are refused when the tunnel first tries it.
            Tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
            port = probe.local_endpoint().port();
        }
        auto t = co_await tunnelTo(io, port);
        auto [ec, st] = co_await t.relay->open();
        CO_REQUIRE(!ec);
        // Nothing is written to the stream: opening it must be enough to make the client try the
        // local port and end the stream on failure.
        EXPECT_EQ(co_await readAll(st), "");
        EXPECT_FALSE(t.client->isClosed());

        Tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        asio::co_spawn(io, echoServer(acceptor), asio::detached);
        EXPECT_EQ(co_await roundTrip(*t.relay, "again"), "again");
        acceptor.close();
        t.relay->close();
        t.client->close();
    });
}

// A download: the local server sends 3 MiB and closes; the relay gets every
// byte, then FIN. A local reset also ends in FIN for the relay.
TEST(Forwarding, LocalEndsReachRelayAsFin) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        RunCoroutine([&](asio::io_context& io) -> asio::awaitable<void> {
            Tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
            // Empty for the reset case, so the same two comparisons serve both: 3145728 bytes
            // after a normal close, none after a reset.
            const std::string payload(reset ? 0 : 3 * 1024 * 1024, 'd');
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto sock = co_await acceptor.async_accept(asio::use_awaitable);
                if (reset) {
                    // Linger with a timeout of zero makes close() send a TCP reset instead of the
                    // normal end of stream.
                    sock.set_option(asio::socket_base::linger(true, 0));
                    sock.close();
                    co_return;
                }
                co_await asio::async_write(sock, asio::buffer(payload), asio::use_awaitable);
                sock.close();
            }, asio::detached);
            auto t = co_await tunnelTo(io, acceptor.local_endpoint().port());
            auto [ec, st] = co_await t.relay->open();
            CO_REQUIRE(!ec);
            std::string got = co_await readAll(st);
            EXPECT_EQ(got.size(), payload.size());
            // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB; the
            // size check above supplies the numbers.
            EXPECT_TRUE(got == payload);
            t.relay->close();
            t.client->close();
        }, 30s);
    }
}

// The relay resets a stream: the local server sees its connection closed.
TEST(Forwarding, RelayResetClosesLocal) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        Tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        bool localEnded = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto sock = co_await acceptor.async_accept(asio::use_awaitable);
            char buf[64];
            for (;;) {
                auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
                // Any error counts as the end, since the local server may see either a normal
                // close or a reset.
                if (ec) break;
            }
            localEnded = true;
        }, asio::detached);
        auto t = co_await tunnelTo(io, acceptor.local_endpoint().port());
        auto [ec, st] = co_await t.relay->open();
        CO_REQUIRE(!ec);
        CO_REQUIRE(!co_await st->writeAll(asio::buffer("x", 1)));
        // Gives the client time to connect and pass the byte on, so that the reset meets an
        // established local connection.
        co_await testsupport::Sleep(50ms);
        st->reset();
        // Polls for up to about a second and leaves as soon as the flag is set.
        for (int i = 0; i < 100 && !localEnded; ++i) co_await testsupport::Sleep(10ms);
        EXPECT_TRUE(localEnded);
        t.relay->close();
        t.client->close();
    });
}

TEST(Forwarding, ThousandStreamsAtOnce) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        Tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        // Listening again raises the queue length, so that a thousand connections arriving
        // together are less likely to overflow it before echoServer accepts them. The system may
        // still cap the value.
        acceptor.listen(4096);
        asio::co_spawn(io, echoServer(acceptor), asio::detached);
        auto t = co_await tunnelTo(io, acceptor.local_endpoint().port());
        int ok = 0, running = 0;
        for (int i = 0; i < 1000; ++i) {
            // Counted before the coroutine is spawned, so the wait below cannot see zero while
            // streams are still to be started.
            ++running;
            // i is copied because the loop moves on; the rest is captured by reference and stays
            // valid because the test waits for running to reach zero.
            asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
                // Each stream sends a different text, so data delivered to the wrong stream shows
                // up as a mismatch. The string is a local because roundTrip only refers to it.
                std::string msg = "req " + std::to_string(i);
                if (co_await roundTrip(*t.relay, msg) == msg) ++ok;
                --running;
            }, asio::detached);
        }
        while (running > 0) co_await testsupport::Sleep(10ms);
        EXPECT_EQ(ok, 1000);
        acceptor.close();
        t.relay->close();
        t.client->close();
    }, 60s);
}

TEST(Forwarding, SessionEndIsReported) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        // The port does not matter, since no stream is opened.
        auto t = co_await tunnelTo(io, 1);
        t.client->close();
        // Lets the accept loop notice the closed session and its completion handler store the
        // result.
        co_await testsupport::Sleep(20ms);
        CO_REQUIRE(t.result->has_value());
        EXPECT_EQ((*t.result)->text(), "tunnel closed: session shutdown");
        // The text gains a prefix, but the code remains that of the session, so callers can still
        // compare it.
        EXPECT_EQ((*t.result)->code(), multiplexer::errc::session_shutdown);
        t.relay->close();
    });
}
