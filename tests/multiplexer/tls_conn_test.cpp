// The batching TLS connection against asio's TLS stream as the peer, in both
// roles: bytes arrive whole and in order both ways at once, the ends of a
// connection are told apart, and a failed handshake reads as it did.
#include <gtest/gtest.h>

#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>

#include "internal/tlscert.hpp"
#include "multiplexer/tls_conn.hpp"
#include "tests/support/asio_test.hpp"

using namespace std::chrono_literals;
using multiplexer::TlsConn;
using testsupport::RunCoroutine;
using Tcp = asio::ip::tcp::socket;
using AsioTls = asio::ssl::stream<Tcp>;
using multiplexer::as_tuple;
using namespace asio::experimental::awaitable_operators;

namespace {

// TLS contexts for the two ends of a test connection. The server one carries a self-signed
// certificate made afresh for each instance, so the tests need no key files on disk.
struct Contexts {
    asio::ssl::context server{asio::ssl::context::tls_server};
    asio::ssl::context client{asio::ssl::context::tls_client};
    Contexts() {
        auto pem = tarvello::internal::generateSelfSigned({"relay.test"});
        server.use_certificate_chain(asio::buffer(pem->certificate));
        server.use_private_key(asio::buffer(pem->privateKey), asio::ssl::context::pem);
        // A self-signed certificate chains to no trust anchor, so a verifying client would refuse
        // it. Tests that need a working connection therefore turn verification off here, and the
        // failure test brings its own strict context.
        client.set_verify_mode(asio::ssl::verify_none);
    }
};

// Pseudo-random bytes that depend only on the seed: the standard fixes the output of mt19937, so a
// failing run can be repeated. Each draw gives one byte, its low 8 bits.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Both ends connected and past the handshake: ours in `role`, asio's in the other.
struct Pair {
    std::unique_ptr<TlsConn> ours;
    std::unique_ptr<AsioTls> theirs;
};

// Builds a connected pair with `ours` in the given role and asio's stream in the opposite one. A
// failed handshake is recorded but does not stop the coroutine, so the caller gets the pair even
// then.
asio::awaitable<Pair> connect(asio::io_context& io, Contexts& ctx, asio::ssl::stream_base::handshake_type role) {
    auto [a, b] = co_await testsupport::SocketPair(io);
    const bool weServe = role == asio::ssl::stream_base::server;
    Pair p{std::make_unique<TlsConn>(std::move(a), weServe ? ctx.server : ctx.client),
           std::make_unique<AsioTls>(std::move(b), weServe ? ctx.client : ctx.server)};
    // The stream and role come in as parameters, not captures, so they live in the coroutine's own
    // frame. as_tuple turns a failure into a returned value; a thrown one would make the && below
    // cancel the other side's handshake.
    auto theirs = [](AsioTls& s, asio::ssl::stream_base::handshake_type r) -> asio::awaitable<std::error_code> {
        auto [ec] = co_await s.async_handshake(r, as_tuple(asio::use_awaitable));
        co_return ec;
    };
    // Both handshakes have to run at the same time, since each side waits for messages from the
    // other; awaiting one before starting the other would hang. The && finishes when both have and
    // yields both results.
    auto [ec, pec] = co_await (p.ours->handshake(role) &&
                               theirs(*p.theirs, weServe ? asio::ssl::stream_base::client : asio::ssl::stream_base::server));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(pec) << pec.message();
    co_return p;
}

}  // namespace

// The parameter is the role our connection plays, so each test body runs once as the TLS client
// and once as the server.
class TlsConnRoles : public testing::TestWithParam<asio::ssl::stream_base::handshake_type> {};

// 6 MiB each way at once, written in uneven pieces (single buffers and
// gathers, up to several records per write), read in uneven pieces.
TEST_P(TlsConnRoles, BulkBothWaysByteExact) {
    Contexts ctx;
    RunCoroutine([&](asio::io_context& io) -> asio::awaitable<void> {
        auto p = co_await connect(io, ctx, GetParam());
        constexpr std::size_t kTotal = 6 * 1024 * 1024;
        // Different seeds make the two directions differ, so bytes delivered to the wrong side
        // would show up in the comparison.
        const auto up = pattern(kTotal, 1), down = pattern(kTotal, 2);
        std::vector<std::uint8_t> gotUp, gotDown;

        auto ourWrites = [&]() -> asio::awaitable<void> {
            std::mt19937 rng(3);
            for (std::size_t at = 0; at < kTotal;) {
                // A write is 1 to 204,800 bytes, cut to what is left. A TLS record holds at most
                // 16,384 bytes of plaintext, so the largest write needs 13 records.
                const std::size_t n = std::min<std::size_t>(kTotal - at, 1 + rng() % (200 * 1024));
                // The first buffer gets a third, rounded down: 100 bytes go as 33 and 67. With n
                // of 1 or 2 it is empty, so a gather that starts with an empty buffer can occur
                // too.
                const std::size_t split = n / 3;
                std::array<asio::const_buffer, 2> bufs{asio::buffer(up.data() + at, split),
                                                       asio::buffer(up.data() + at + split, n - split)};
                EXPECT_FALSE(co_await p.ours->writeAll(bufs));
                at += n;
            }
        };
        auto ourReads = [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(70000);
            std::mt19937 rng(4);
            while (gotDown.size() < kTotal) {
                // The room offered varies from 1 to 70,000 bytes, so a read may take less than a
                // whole record and the rest has to come out of later reads in order.
                auto [ec, n] = co_await p.ours->readSome(asio::buffer(buf.data(), 1 + rng() % buf.size()));
                if (ec) break;
                gotDown.insert(gotDown.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
        };
        auto theirWrites = [&]() -> asio::awaitable<void> {
            (void)co_await asio::async_write(*p.theirs, asio::buffer(down), as_tuple(asio::use_awaitable));
        };
        auto theirReads = [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(50000);
            while (gotUp.size() < kTotal) {
                auto [ec, n] = co_await p.theirs->async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                if (ec) break;
                gotUp.insert(gotUp.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
        };
        // All four loops run together because 6 MiB is far more than socket buffers usually hold:
        // with both sides writing and nobody reading, both would stall. The lambdas capture by
        // reference, which holds because this frame stays alive until they are done.
        co_await (ourWrites() && ourReads() && theirWrites() && theirReads());
        // On a mismatch the size is printed: 6,291,456 means the bytes are wrong, less means the
        // reads ended early.
        EXPECT_TRUE(gotUp == up) << gotUp.size();
        EXPECT_TRUE(gotDown == down) << gotDown.size();
    });
}

// A peer that says goodbye ends our reads with eof (after every byte it
// sent); one that just drops the connection ends them as truncated; our
// goodbye reaches the peer as a clean end.
TEST_P(TlsConnRoles, EndsOfTheConnection) {
    Contexts ctx;
    RunCoroutine([&](asio::io_context& io) -> asio::awaitable<void> {
        {
            auto p = co_await connect(io, ctx, GetParam());
            (void)co_await asio::async_write(*p.theirs, asio::buffer(std::string("last words")), as_tuple(asio::use_awaitable));
            std::string got;
            std::error_code end;
            // async_shutdown sends the close notification and then waits for the peer's, so it can
            // only finish while the other coroutine reads to the end and answers. That is why the
            // two are joined below.
            auto theirGoodbye = [&]() -> asio::awaitable<std::error_code> {
                auto [ec] = co_await p.theirs->async_shutdown(as_tuple(asio::use_awaitable));
                co_return ec;
            };
            auto ourReadsThenGoodbye = [&]() -> asio::awaitable<std::error_code> {
                char buf[64];
                for (;;) {
                    auto [ec, n] = co_await p.ours->readSome(asio::buffer(buf));
                    if (ec) {
                        end = ec;
                        break;
                    }
                    got.append(buf, n);
                }
                // Our answer completes their goodbye.
                co_return co_await p.ours->shutdown();
            };
            auto [theirs, ours] = co_await (theirGoodbye() && ourReadsThenGoodbye());
            EXPECT_EQ(got, "last words");
            EXPECT_EQ(end, asio::error::eof) << end.message();
            EXPECT_FALSE(ours) << ours.message();
            EXPECT_FALSE(theirs) << theirs.message();
        }
        {
            auto p = co_await connect(io, ctx, GetParam());
            // The end of the connection without a goodbye (FIN; closing with
            // unread session tickets would send a reset instead).
            p.theirs->lowest_layer().shutdown(asio::socket_base::shutdown_send);
            char buf[64];
            auto [ec, n] = co_await p.ours->readSome(asio::buffer(buf));
            // A bare FIN must not look like eof, or a caller could take a cut-off transfer for a
            // complete one.
            EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
        }
        {
            auto p = co_await connect(io, ctx, GetParam());
            auto theirRead = [&]() -> asio::awaitable<std::error_code> {
                char buf[64];
                auto [ec, n] = co_await p.theirs->async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                // Answering the goodbye is asio's caller's part.
                (void)co_await p.theirs->async_shutdown(as_tuple(asio::use_awaitable));
                // This is the result of the read, kept apart from that of the shutdown after it.
                co_return ec;
            };
            auto [ours, ec] = co_await (p.ours->shutdown() && theirRead());
            EXPECT_EQ(ec, asio::error::eof) << ec.message();
            EXPECT_FALSE(ours) << ours.message();
        }
    });
}

// The generator replaces the numeric suffix, giving test names that end in /OursIsClient or
// /OursIsServer.
INSTANTIATE_TEST_SUITE_P(Roles, TlsConnRoles, testing::Values(asio::ssl::stream_base::client, asio::ssl::stream_base::server),
                         [](const auto& info) { return info.param == asio::ssl::stream_base::client ? "OursIsClient" : "OursIsServer"; });

// A client that verifies the relay's certificate fails the handshake with the
// same error asio's stream reports, and the server hears why.
TEST(TlsConn, FailedHandshakeReadsAsBefore) {
    Contexts ctx;
    asio::ssl::context strict(asio::ssl::context::tls_client);
    // No trust anchors are loaded into this context, so the self-signed certificate cannot pass
    // verification.
    strict.set_verify_mode(asio::ssl::verify_peer);
    RunCoroutine([&](asio::io_context& io) -> asio::awaitable<void> {
        // The same failing handshake runs twice against the same server context, first with our
        // client and then with asio's, and the two client errors are compared.
        std::error_code ours, asios;
        {
            auto [a, b] = co_await testsupport::SocketPair(io);
            TlsConn client(std::move(a), strict);
            AsioTls server(std::move(b), ctx.server);
            auto serving = [&]() -> asio::awaitable<std::error_code> {
                auto [ec] = co_await server.async_handshake(AsioTls::server, as_tuple(asio::use_awaitable));
                co_return ec;
            };
            auto [cec, sec] = co_await (client.handshake(AsioTls::client) && serving());
            ours = cec;
            EXPECT_TRUE(sec);  // the alert arrived
        }
        {
            auto [a, b] = co_await testsupport::SocketPair(io);
            AsioTls client(std::move(a), strict);
            AsioTls server(std::move(b), ctx.server);
            auto serving = [&]() -> asio::awaitable<void> {
                (void)co_await server.async_handshake(AsioTls::server, as_tuple(asio::use_awaitable));
            };
            auto handshaking = [&]() -> asio::awaitable<std::error_code> {
                auto [ec] = co_await client.async_handshake(AsioTls::client, as_tuple(asio::use_awaitable));
                co_return ec;
            };
            // The server's coroutine returns void, so the && yields the client's error code alone,
            // not a tuple.
            asios = co_await (handshaking() && serving());
        }
        EXPECT_TRUE(ours);
        EXPECT_EQ(ours, asios);
        EXPECT_EQ(ours.message(), asios.message());
        // Equal errors alone would also pass if both clients failed for some unrelated reason;
        // this pins the cause to the certificate.
        EXPECT_NE(ours.message().find("certificate verify failed"), std::string::npos) << ours.message();
    });
}
