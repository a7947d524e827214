// A public connection the relay decrypts (an http tunnel on the public TLS
// port). OpenSSL runs over memory buffers, not over the socket: the
// ClientHello was read before the relay knew where the connection goes, and
// goes in first; reading and writing keep the shape the splice has for a
// plain socket (read what has arrived, write what the socket takes now),
// so both kinds of visitor share one splice. One loop uses it at a time,
// as it does a socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace tarvello::relay {

class TlsVisitor {
public:
    // `alreadyRead`: what was read of the connection so far (the ClientHello).
    TlsVisitor(asio::ip::tcp::socket socket, SSL_CTX* ctx, std::string_view alreadyRead);
    ~TlsVisitor();
    TlsVisitor(const TlsVisitor&) = delete;
    TlsVisitor& operator=(const TlsVisitor&) = delete;

    asio::awaitable<std::error_code> handshake();

    // Plaintext that has arrived, without blocking: would_block when there
    // is none yet, eof at the visitor's end.
    std::size_t read_some(asio::mutable_buffer into, std::error_code& ec);
    // Plaintext, waiting for it as a socket's async_read_some does.
    asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(asio::mutable_buffer into);
    // Encrypts all of `data` and sends what the socket takes now; pending()
    // tells how much is still to go, flush() sends it.
    void write(asio::const_buffer data, std::error_code& ec);
    std::size_t pending() const { return outbox_.size() - sent_; }
    asio::awaitable<std::error_code> flush();
    asio::awaitable<std::error_code> sendAll(asio::const_buffer data);
    // The visitor hears the end (close_notify), then the sending side closes.
    asio::awaitable<void> endSending();

    // Hands the connection to another loop (the tunnel's, after the
    // handshake on the loop that accepted it); nothing may be under way.
    std::error_code moveTo(const asio::any_io_executor& loop);

    asio::ip::tcp::socket& socket() { return socket_; }
    // Why the handshake failed, for the log.
    const std::string& failure() const { return failure_; }

private:
    // Moves what OpenSSL wrote into the outbox and sends what the socket
    // takes without blocking.
    void collect();
    std::error_code sendNow();
    // Reads what has arrived on the socket into OpenSSL; would_block or eof
    // when nothing came.
    std::error_code feedNow();

    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    std::string outbox_;
    std::size_t sent_ = 0;  // of outbox_, on the wire
    bool flushing_ = false;
    bool ended_ = false;  // close_notify sent
    std::string failure_;
};

}  // namespace tarvello::relay
