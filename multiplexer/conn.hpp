// The byte connection a session runs over. Any asio stream (TCP socket, TLS
// stream, local socket) fits through StreamConn.
#pragma once

#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace multiplexer {

// asio 1.22 keeps as_tuple under experimental.
using asio::experimental::as_tuple;

class Conn {
public:
    virtual ~Conn() = default;
    virtual asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(asio::mutable_buffer buffer) = 0;
    // Returns once a read would find bytes (or the connection's end), so
    // that an idle reader holds no buffer while it waits; at once where the
    // connection cannot tell.
    virtual asio::awaitable<std::error_code> waitReadable() { co_return std::error_code{}; }
    virtual asio::awaitable<std::error_code> writeAll(std::span<const asio::const_buffer> buffers) = 0;
    // Aborts pending operations and releases the connection; idempotent.
    virtual void close() = 0;
    virtual std::string remoteAddress() const { return {}; }
};

// Writes all of `data` to a socket in non-blocking mode: what the socket
// takes at once goes now, and only a rest is waited for. Most writes (an
// answer, a request, a batch of frames) fit in the socket's send buffer,
// and async_write would queue an operation and resume the caller through
// the event loop even then: once per request, in both directions.
template <typename Socket>
asio::awaitable<std::pair<std::error_code, std::size_t>> writeAllNow(Socket& socket, asio::const_buffer data) {
    std::error_code ec;
    std::size_t sent = socket.write_some(data, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        sent = 0;
    }
    if (ec || sent == data.size()) co_return std::pair{ec, sent};
    auto [rest, n] = co_await asio::async_write(socket, data + sent, as_tuple(asio::use_awaitable));
    co_return std::pair{std::error_code(rest), sent + n};
}

// "ADDRESS:PORT" of a connected socket's peer; empty once it is gone.
template <typename Socket>
std::string remoteAddressOf(const Socket& socket) {
    std::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return {};
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

template <typename S>
class StreamConn : public Conn {
public:
    explicit StreamConn(S stream) : stream_(std::move(stream)) {}

    asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await stream_.async_read_some(buffer, as_tuple(asio::use_awaitable));
        co_return std::pair{std::error_code(ec), n};
    }

    asio::awaitable<std::error_code> waitReadable() override {
        if constexpr (requires { stream_.async_wait(asio::socket_base::wait_read, as_tuple(asio::use_awaitable)); }) {
            std::error_code ec;
            if (stream_.available(ec) > 0 || ec) co_return std::error_code{};  // a failed socket fails the read
            auto [wec] = co_await stream_.async_wait(asio::socket_base::wait_read, as_tuple(asio::use_awaitable));
            co_return std::error_code(wec);
        } else {
            co_return std::error_code{};
        }
    }

    asio::awaitable<std::error_code> writeAll(std::span<const asio::const_buffer> buffers) override {
        auto [ec, n] = co_await asio::async_write(stream_, buffers, as_tuple(asio::use_awaitable));
        (void)n;
        co_return ec;
    }

    void close() override {
        std::error_code ignored;
        auto& socket = stream_.lowest_layer();
        if (socket.is_open()) {
            socket.shutdown(asio::socket_base::shutdown_both, ignored);
            socket.close(ignored);
        }
    }

    std::string remoteAddress() const override { return remoteAddressOf(stream_.lowest_layer()); }

    S& stream() { return stream_; }

private:
    S stream_;
};

}  // namespace multiplexer
