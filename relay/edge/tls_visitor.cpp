#include "relay/edge/tls_visitor.hpp"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "multiplexer/conn.hpp"
#include "relay/net/loops.hpp"

namespace tarvello::relay {
namespace {

using multiplexer::as_tuple;
using Tcp = asio::ip::tcp;

std::error_code tlsFailed() { return std::make_error_code(std::errc::protocol_error); }

// SSL_get_error reads this thread's error queue, which must be empty before
// each call into the TLS: emptied only when something is in it, as emptying
// it goes through every slot of the queue, once per read and write.
void emptyErrorQueue() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string openSSLErrors() {
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "the TLS handshake failed" : text;
}

}  // namespace

TlsVisitor::TlsVisitor(Tcp::socket socket, SSL_CTX* ctx, std::string_view alreadyRead) : socket_(std::move(socket)) {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
    ssl_ = SSL_new(ctx);
    if (!ssl_) return;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in, out);
    SSL_set_accept_state(ssl_);
    if (!alreadyRead.empty()) BIO_write(in, alreadyRead.data(), static_cast<int>(alreadyRead.size()));
}

TlsVisitor::~TlsVisitor() {
    if (ssl_) SSL_free(ssl_);
}

void TlsVisitor::collect() {
    BIO* out = SSL_get_wbio(ssl_);
    if (sent_ == outbox_.size()) {
        outbox_.clear();
        sent_ = 0;
    }
    // Read straight into the outbox, without a copy in between.
    const std::size_t waiting = BIO_ctrl_pending(out);
    if (waiting == 0) return;
    const std::size_t at = outbox_.size();
    outbox_.resize(at + waiting);
    const int n = BIO_read(out, outbox_.data() + at, static_cast<int>(waiting));
    outbox_.resize(at + static_cast<std::size_t>(std::max(n, 0)));
}

std::error_code TlsVisitor::sendNow() {
    // While flush() writes, it owns the sending side; what was added since
    // goes out with its next round.
    if (flushing_) return {};
    while (pending() > 0) {
        std::error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(outbox_.data() + sent_, pending()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
        if (ec) return ec;
        sent_ += n;
    }
    outbox_.clear();
    sent_ = 0;
    return {};
}

std::error_code TlsVisitor::feedNow() {
    char buf[16 * 1024];
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec) return ec;
    BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(n));
    return {};
}

asio::awaitable<std::error_code> TlsVisitor::handshake() {
    if (!ssl_) co_return tlsFailed();
    for (;;) {
        emptyErrorQueue();
        const int r = SSL_do_handshake(ssl_);
        collect();
        if (auto ec = co_await flush()) co_return ec;
        if (r == 1) co_return std::error_code();
        if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
            failure_ = openSSLErrors();
            co_return tlsFailed();
        }
        for (;;) {
            auto fed = feedNow();
            if (!fed) break;
            if (fed != asio::error::would_block && fed != asio::error::try_again) co_return fed;
            auto [wec] = co_await socket_.async_wait(Tcp::socket::wait_read, as_tuple(asio::use_awaitable));
            if (wec) co_return wec;
        }
    }
}

std::error_code TlsVisitor::moveTo(const asio::any_io_executor& loop) {
    if (auto ec = moveToLoop(socket_, loop)) return ec;
    std::error_code ec;
    socket_.non_blocking(true, ec);
    return ec;
}

std::size_t TlsVisitor::read_some(asio::mutable_buffer into, std::error_code& ec) {
    ec.clear();
    // With nothing decrypted and nothing in the memory BIO, a read into the
    // TLS could only ask for bytes: the socket is read first.
    bool feed = SSL_pending(ssl_) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl_)) == 0;
    for (;;) {
        if (feed)
            if (auto fed = feedNow()) {
                ec = fed;
                return 0;
            }
        emptyErrorQueue();
        const int n = SSL_read(ssl_, into.data(), static_cast<int>(std::min<std::size_t>(into.size(), 1 << 30)));
        if (n > 0) {
            // A read may have something to say back (a key update): it goes
            // now if the socket takes it, else with the next write.
            collect();
            (void)sendNow();
            return static_cast<std::size_t>(n);
        }
        switch (SSL_get_error(ssl_, n)) {
            case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; return 0;
            case SSL_ERROR_WANT_READ: feed = true; continue;
            default: ec = tlsFailed(); return 0;
        }
    }
}

asio::awaitable<std::pair<std::error_code, std::size_t>> TlsVisitor::readSome(asio::mutable_buffer into) {
    for (;;) {
        std::error_code ec;
        const std::size_t n = read_some(into, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::pair{ec, n};
        auto [wec] = co_await socket_.async_wait(Tcp::socket::wait_read, as_tuple(asio::use_awaitable));
        if (wec) co_return std::pair{std::error_code(wec), std::size_t(0)};
    }
}

void TlsVisitor::write(asio::const_buffer data, std::error_code& ec) {
    ec.clear();
    if (ended_) {
        ec = asio::error::shut_down;
        return;
    }
    const char* p = static_cast<const char*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        // Into memory: SSL_write takes all of it at once.
        const int chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 20));
        emptyErrorQueue();
        const int n = SSL_write(ssl_, p, chunk);
        if (n <= 0) {
            ec = tlsFailed();
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    collect();
    ec = sendNow();
}

asio::awaitable<std::error_code> TlsVisitor::flush() {
    // Another flush is under way (the watch's answer while the splice
    // writes): it takes these bytes along.
    if (flushing_) {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (flushing_) {
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(as_tuple(asio::use_awaitable));
        }
    }
    flushing_ = true;
    std::error_code failed;
    while (pending() > 0) {
        // Bytes collected while this round is on its way wait for the next.
        std::string round;
        round.swap(outbox_);
        round.erase(0, sent_);
        sent_ = 0;
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(round), as_tuple(asio::use_awaitable));
        if (ec) {
            failed = ec;
            break;
        }
    }
    flushing_ = false;
    co_return failed;
}

asio::awaitable<std::error_code> TlsVisitor::sendAll(asio::const_buffer data) {
    std::error_code ec;
    write(data, ec);
    if (ec) co_return ec;
    co_return co_await flush();
}

asio::awaitable<void> TlsVisitor::endSending() {
    if (!ended_ && ssl_) {
        ended_ = true;
        SSL_shutdown(ssl_);
        collect();
        (void)co_await flush();
    }
    std::error_code ignored;
    socket_.shutdown(Tcp::socket::shutdown_send, ignored);
}

}  // namespace tarvello::relay
