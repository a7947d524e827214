// Reads that take a buffer only once bytes wait: every byte in order, a
// wait asked for only when the socket may be empty, and the peer's end.
// Every arrival is kept until the end: the thread's landing buffer is used
// again for the next read, so an arrival that still pointed into it would
// come out overwritten.
#include <gtest/gtest.h>

#include "multiplexer/arrivals.hpp"
#include "multiplexer/wait_to_read.hpp"
#include "tests/support/asio_test.hpp"

#include <asio/experimental/awaitable_operators.hpp>

using namespace std::chrono_literals;
using multiplexer::ArrivalReader;
using testsupport::RunCoroutine;

TEST(ArrivalReader, EveryByteInOrderThenThePeersEnd) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        auto [a, b] = co_await testsupport::SocketPair(io);
        b.non_blocking(true);
        std::string data(300000, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 97);
        asio::co_spawn(io, [&a, &data]() -> asio::awaitable<void> {
            // In pieces with pauses, so that some reads fill the buffer and some wait.
            for (std::size_t at = 0; at < data.size(); at += 70000) {
                co_await asio::async_write(a, asio::buffer(data.data() + at, std::min<std::size_t>(70000, data.size() - at)),
                                           asio::use_awaitable);
                co_await testsupport::Sleep(5ms);
            }
            a.shutdown(asio::socket_base::shutdown_send);
        }, asio::detached);

        // Larger than what is copied out, so that some reads take the landing
        // buffer along and some leave as copies.
        constexpr std::size_t kCapacity = 64 * 1024;
        ArrivalReader reader(kCapacity);
        std::vector<ArrivalReader::Arrived> kept;
        for (;;) {
            if (reader.mustWait()) co_await multiplexer::waitToRead(b, asio::use_awaitable);
            auto arrived = reader.read(b);
            if (!arrived) {
                EXPECT_TRUE(reader.mustWait()) << "an empty socket is waited for";
                continue;
            }
            if (arrived->ec) {
                EXPECT_EQ(arrived->ec, asio::error::eof);
                break;
            }
            EXPECT_GT(arrived->size, 0u);
            EXPECT_LE(arrived->size, kCapacity);
            EXPECT_FALSE(reader.mustWait()) << "after bytes, the next read goes ahead at once";
            kept.push_back(std::move(*arrived));
        }
        std::string got;
        for (const auto& a : kept) got.append(reinterpret_cast<const char*>(a.bytes.get()), a.size);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    });
}

// A peer that sends its last bytes and its end at once (a service that
// answers and closes): both come with one edge, and the end is seen without
// waiting for another.
TEST(ArrivalReader, TheEndThatCameWithTheLastBytesIsSeen) {
    RunCoroutine([](asio::io_context& io) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto [a, b] = co_await testsupport::SocketPair(io);
        b.non_blocking(true);
        co_await asio::async_write(a, asio::buffer(std::string("HTTP/1.0 200 OK\r\n\r\nbye")), asio::use_awaitable);
        a.shutdown(asio::socket_base::shutdown_send);
        co_await testsupport::Sleep(20ms);  // both are in before the first read

        ArrivalReader reader(64 * 1024);
        std::string got;
        bool ended = false;
        for (int reads = 0; reads < 10 && !ended; ++reads) {
            if (reader.mustWait()) {
                auto waited = co_await (multiplexer::waitToRead(b, asio::use_awaitable) || testsupport::Sleep(1s));
                if (waited.index() == 1) break;  // a wait that never ends
            }
            auto arrived = reader.read(b);
            if (!arrived) continue;
            if (arrived->ec) {
                ended = arrived->ec == asio::error::eof;
                break;
            }
            got.append(reinterpret_cast<const char*>(arrived->bytes.get()), arrived->size);
        }
        EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nbye");
        EXPECT_TRUE(ended) << "the peer's end was not seen";
    });
}
