// Waiting on a drained socket without re-arming it: bytes that came before
// the wait or during it end the wait, nothing arriving keeps it waiting (no
// spin), the peer's end ends it, and closing or cancelling ends it with
// operation_aborted, after which the socket can be waited on again.
#include <gtest/gtest.h>

#include <iostream>

#include <asio/experimental/awaitable_operators.hpp>

#include "multiplexer/conn.hpp"
#include "multiplexer/wait_to_read.hpp"
#include "tests/support/asio_test.hpp"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::RunCoroutine;
using testsupport::Sleep;
using Socket = asio::ip::tcp::socket;

namespace {

// Which wait this build has, in the test's output and its XML record; on
// the asio it was written for the reactor path must be the one built.
TEST(WaitToRead, TheBuildStatesWhichWaitItHas) {
    const char* path = multiplexer::kWaitToReadInReactor ? "in asio's reactor" : "plain async_wait (fallback)";
    RecordProperty("wait_to_read", path);
    std::cout << "[ built ] waitToRead: " << path << " (asio " << ASIO_VERSION << ")\n";
#if ASIO_VERSION >= 102200 && ASIO_VERSION < 102300 && defined(__linux__)
    EXPECT_TRUE(multiplexer::kWaitToReadInReactor);
#endif
}

enum class Outcome { Ends, Aborted, KeepsWaiting };

struct Case {
    const char* name;
    bool byteBefore;  // a byte arrives (and the reactor sees it) before the wait starts
    bool byteDuring;  // a byte arrives while the wait is on
    bool peerEnds;    // the peer shuts its sending side while the wait is on
    bool closeDuring; // our socket is closed by another coroutine while the wait is on
    Outcome expected;
};

const Case kCases[] = {
    {"a byte already waiting", true, false, false, false, Outcome::Ends},
    {"a byte arriving", false, true, false, false, Outcome::Ends},
    {"the peer's end", false, false, true, false, Outcome::Ends},
    {"closed meanwhile", false, false, false, true, Outcome::Aborted},
    {"nothing arriving", false, false, false, false, Outcome::KeepsWaiting},
};

// Reads until the socket would block, as the readers do before they wait.
std::size_t drain(Socket& s) {
    char buf[256];
    std::size_t total = 0;
    for (;;) {
        std::error_code ec;
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return total;
        total += n;
    }
}

}  // namespace

TEST(WaitToRead, EndsOnlyWhenTheDrainedSocketHasNews) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RunCoroutine([&c](asio::io_context& io) -> asio::awaitable<void> {
            auto [a, b] = co_await testsupport::SocketPair(io);
            b.non_blocking(true);
            // The first wait on a fresh socket may end at once; the readers
            // then find nothing and wait again.
            auto [first] = co_await multiplexer::waitToRead(b, multiplexer::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(first);
            EXPECT_EQ(drain(b), 0u);

            if (c.byteBefore) {
                co_await asio::async_write(a, asio::buffer("x", 1), asio::use_awaitable);
                co_await Sleep(20ms);  // the reactor takes the edge with no wait queued
            }
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                co_await Sleep(20ms);
                if (c.byteDuring) co_await asio::async_write(a, asio::buffer("y", 1), asio::use_awaitable);
                if (c.peerEnds) a.shutdown(Socket::shutdown_send);
                if (c.closeDuring) b.close();
            }, asio::detached);

            auto raced = co_await (multiplexer::waitToRead(b, multiplexer::as_tuple(asio::use_awaitable)) ||
                                   Sleep(c.expected == Outcome::KeepsWaiting ? 200ms : 5000ms));
            if (c.expected == Outcome::KeepsWaiting) {
                EXPECT_EQ(raced.index(), 1u) << "a drained socket with nothing new keeps the wait on";
                // The cancelled wait left the socket as it was: news ends the next one.
                co_await asio::async_write(a, asio::buffer("z", 1), asio::use_awaitable);
                auto again = co_await (multiplexer::waitToRead(b, multiplexer::as_tuple(asio::use_awaitable)) ||
                                       Sleep(5000ms));
                EXPECT_EQ(again.index(), 0u);
                EXPECT_EQ(drain(b), 1u);
                co_return;
            }
            CO_REQUIRE(raced.index() == 0);  // the wait ended
            auto [ec] = std::get<0>(raced);
            if (c.expected == Outcome::Aborted) {
                EXPECT_EQ(ec, asio::error::operation_aborted);
                co_return;
            }
            EXPECT_FALSE(ec) << ec.message();
            if (c.peerEnds) {
                std::error_code rec;
                char byte;
                b.read_some(asio::buffer(&byte, 1), rec);
                EXPECT_EQ(rec, asio::error::eof);
            } else {
                EXPECT_EQ(drain(b), 1u);
            }
        });
    }
}
