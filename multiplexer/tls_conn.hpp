// A TLS connection over a TCP socket that moves as much as it can per system
// call. asio's TLS stream reads and writes one record (at most 17 KiB) per
// call; here a read takes whatever has arrived (up to 256 KiB) and a write
// encrypts everything it is given into records and sends them together.
//
// The TLS layer talks to two byte queues of this object, never to the socket:
// the records it produces collect in `out_` until a write sends them, and it
// reads records from `in_`, which the socket fills when the layer asks for
// more. So the reader and the writer of a session (coroutines on one thread)
// can use the connection at the same time without waiting for each other.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream_base.hpp>

#include "multiplexer/buffers.hpp"
#include "multiplexer/conn.hpp"

typedef struct ssl_st SSL;

namespace multiplexer {

class TlsConn : public Conn {
public:
    // `socket` may still be unconnected: a client connects it through
    // socket() before the handshake. The SSL object shares `context`, which
    // need not outlive this connection.
    TlsConn(asio::ip::tcp::socket socket, asio::ssl::context& context);
    ~TlsConn() override;
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;

    // For the settings of this connection (server name, verification).
    SSL* nativeHandle() const { return ssl_; }
    asio::ip::tcp::socket& socket() { return socket_; }

    // Errors are those of asio's TLS stream: the TLS library's reason in
    // asio's ssl category, the socket's own, and stream_truncated for a
    // connection that ended without the TLS goodbye.
    asio::awaitable<std::error_code> handshake(asio::ssl::stream_base::handshake_type type);
    asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(asio::mutable_buffer buffer) override;
    asio::awaitable<std::error_code> waitReadable() override;
    asio::awaitable<std::error_code> writeAll(std::span<const asio::const_buffer> buffers) override;
    // Sends the TLS goodbye (close_notify) and waits for the peer's, or for
    // the end of the connection.
    asio::awaitable<std::error_code> shutdown();
    void close() override;
    std::string remoteAddress() const override;

private:
    struct Bio;
    enum class Want { Nothing, Input };
    // What an SSL call's result asks for, or the error it ended with.
    std::pair<Want, std::error_code> outcome(int result) const;
    // Reads what has arrived on the socket (waiting until something has).
    asio::awaitable<std::error_code> fill();
    // Sends every record produced so far.
    asio::awaitable<std::error_code> flush();

    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    // Arrived, not yet taken by the TLS layer. Held only while bytes are
    // waiting or arriving: an idle connection keeps no buffer.
    Buffer in_;
    std::size_t inPos_ = 0, inLen_ = 0;
    // Records produced. `sending_` holds those being written, so that records
    // the reader produces meanwhile (a key update's answer) never move the
    // bytes under a write in flight. Both are given back once sent.
    struct Bytes {
        Buffer data;
        std::size_t size = 0;
        void append(const void* p, std::size_t n);
        std::size_t capacity() const { return data ? data.get_deleter().capacity : 0; }
    };
    Bytes out_, sending_;
};

}  // namespace multiplexer
