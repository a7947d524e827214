#include "multiplexer/tls_conn.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include "multiplexer/wait_to_read.hpp"

namespace multiplexer {
namespace {

// One read from the socket, and the records encrypted before they are sent:
// up to a stream window's worth (256 KiB) per system call. A bulk transfer
// pays per system call and per wake-up far more than per byte, and the peer
// does not wait for the whole lump: the kernel hands it over in segments, and
// the first records can be read while the rest arrive.
constexpr std::size_t kInputSize = 256 * 1024;
constexpr std::size_t kOutputLump = 255 * 1024;  // plaintext; its records fit 256 KiB
constexpr std::size_t kOutputBuffer = 256 * 1024;

std::error_code sslError(unsigned long e) {
    return {static_cast<int>(e), asio::error::get_ssl_category()};
}

}  // namespace

// The BIO between the TLS layer and the two queues. Writes always succeed
// (they append); reads take what has arrived and otherwise ask for a retry,
// which the layer reports as "wants input".
struct TlsConn::Bio {
    static BIO_METHOD* method() {
        static BIO_METHOD* m = [] {
            BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvello queues");
            if (!made) throw std::runtime_error("cannot make the TLS connection's BIO");
            BIO_meth_set_write(made, &Bio::write);
            BIO_meth_set_read(made, &Bio::read);
            BIO_meth_set_ctrl(made, &Bio::ctrl);
            BIO_meth_set_create(made, [](BIO* b) {
                BIO_set_init(b, 1);
                return 1;
            });
            return made;
        }();
        return m;
    }
    static TlsConn& owner(BIO* b) { return *static_cast<TlsConn*>(BIO_get_data(b)); }
    static int write(BIO* b, const char* data, int size) {
        BIO_clear_retry_flags(b);
        auto& c = owner(b);
        c.out_.append(data, static_cast<std::size_t>(size));
        return size;
    }
    static int read(BIO* b, char* data, int size) {
        BIO_clear_retry_flags(b);
        auto& c = owner(b);
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), c.inLen_ - c.inPos_);
        if (n == 0) {
            BIO_set_retry_read(b);
            return -1;
        }
        std::memcpy(data, c.in_.get() + c.inPos_, n);
        c.inPos_ += n;
        return static_cast<int>(n);
    }
    static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

TlsConn::TlsConn(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    if (!ssl_) throw std::system_error(sslError(ERR_get_error()), "SSL_new");
    // Buffers of an idle connection are given back; writes are whole (the
    // BIO never refuses bytes).
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    BIO* bio = BIO_new(Bio::method());
    if (!bio) {
        SSL_free(ssl_);
        throw std::system_error(sslError(ERR_get_error()), "BIO_new");
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

void TlsConn::Bytes::append(const void* p, std::size_t n) {
    if (size + n > capacity()) {
        Buffer bigger = takeBuffer(std::max(size + n, 2 * capacity()));
        if (size > 0) std::memcpy(bigger.get(), data.get(), size);
        data = std::move(bigger);
    }
    std::memcpy(data.get() + size, p, n);
    size += n;
}

std::pair<TlsConn::Want, std::error_code> TlsConn::outcome(int result) const {
    const int kind = SSL_get_error(ssl_, result);
    const unsigned long queued = ERR_get_error();
    switch (kind) {
        case SSL_ERROR_NONE: return {Want::Nothing, {}};
        case SSL_ERROR_WANT_READ: return {Want::Input, {}};
        case SSL_ERROR_ZERO_RETURN: return {Want::Nothing, asio::error::eof};
        case SSL_ERROR_SSL: return {Want::Nothing, sslError(queued)};
        case SSL_ERROR_SYSCALL:
            return {Want::Nothing, queued ? sslError(queued) : make_error_code(asio::ssl::error::unspecified_system_error)};
        default: return {Want::Nothing, make_error_code(asio::ssl::error::unexpected_result)};
    }
}

asio::awaitable<std::error_code> TlsConn::fill() {
    inPos_ = inLen_ = 0;  // the layer asks for more only once it has taken everything
    for (;;) {
        if (!in_) in_ = takeBuffer(kInputSize);
        std::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(in_.get(), kInputSize), ec);
        if (!ec) {
            inLen_ = n;
            co_return std::error_code{};
        }
        in_.reset();
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wec] = co_await waitToRead(socket_, as_tuple(asio::use_awaitable));
            if (wec) co_return wec;
            continue;
        }
        // The end of the connection is clean only after the peer's goodbye.
        if (ec == asio::error::eof && !(SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN))
            co_return make_error_code(asio::ssl::error::stream_truncated);
        co_return ec;
    }
}

asio::awaitable<std::error_code> TlsConn::flush() {
    while (out_.size > 0) {
        std::swap(out_, sending_);
        out_.size = 0;
        auto [ec, n] = co_await writeAllNow(socket_, asio::buffer(sending_.data.get(), sending_.size));
        (void)n;
        sending_.size = 0;
        if (ec) co_return ec;
    }
    sending_.data.reset();
    out_.data.reset();
    co_return std::error_code{};
}

asio::awaitable<std::error_code> TlsConn::handshake(asio::ssl::stream_base::handshake_type type) {
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) co_return ec;
    if (type == asio::ssl::stream_base::client) SSL_set_connect_state(ssl_);
    else SSL_set_accept_state(ssl_);
    for (;;) {
        ERR_clear_error();
        auto [want, error] = outcome(SSL_do_handshake(ssl_));
        // What the layer produced goes out first: the next flight, or the
        // alert that tells the peer why the handshake failed.
        if (auto sent = co_await flush(); sent && !error) co_return sent;
        if (error) co_return error;
        if (want == Want::Nothing) co_return std::error_code{};
        if (auto got = co_await fill()) co_return got;
    }
}

asio::awaitable<std::pair<std::error_code, std::size_t>> TlsConn::readSome(asio::mutable_buffer buffer) {
    if (buffer.size() == 0) co_return std::pair{std::error_code{}, std::size_t{0}};
    for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        const int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
        if (result == 1) co_return std::pair{std::error_code{}, n};
        // Records the reader produces (a key update's answer) leave with the
        // next write; the reader never waits on the socket's send side.
        auto [want, error] = outcome(result);
        if (want == Want::Nothing) co_return std::pair{error ? error : make_error_code(asio::ssl::error::unexpected_result), std::size_t{0}};
        if (auto got = co_await fill()) co_return std::pair{got, std::size_t{0}};
    }
}

asio::awaitable<std::error_code> TlsConn::waitReadable() {
    // Bytes the layer holds (a record decrypted, or one read ahead) or that
    // arrived and it has not taken yet are there to read now.
    if (SSL_has_pending(ssl_) || inPos_ < inLen_) co_return std::error_code{};
    // The last read is all taken: its buffer goes back before the wait.
    in_.reset();
    inPos_ = inLen_ = 0;
    auto [ec] = co_await waitToRead(socket_, as_tuple(asio::use_awaitable));
    co_return std::error_code(ec);
}

asio::awaitable<std::error_code> TlsConn::writeAll(std::span<const asio::const_buffer> buffers) {
    if (out_.capacity() == 0) out_.data = takeBuffer(kOutputBuffer);
    for (const auto& b : buffers) {
        const auto* p = static_cast<const std::uint8_t*>(b.data());
        std::size_t left = b.size();
        while (left > 0) {
            const std::size_t step = std::min(left, kOutputLump);
            ERR_clear_error();
            std::size_t written = 0;
            const int result = SSL_write_ex(ssl_, p, step, &written);
            if (result != 1) {
                auto [want, error] = outcome(result);
                co_return error ? error : make_error_code(asio::ssl::error::unexpected_result);
            }
            p += step;
            left -= step;
            // Small buffers share a lump; a full lump goes at once.
            if (out_.size >= kOutputLump)
                if (auto sent = co_await flush()) co_return sent;
        }
    }
    co_return co_await flush();
}

asio::awaitable<std::error_code> TlsConn::shutdown() {
    for (;;) {
        ERR_clear_error();
        const int result = SSL_shutdown(ssl_);
        if (auto sent = co_await flush()) co_return sent;
        if (result == 1) co_return std::error_code{};
        if (result == 0) continue;  // ours is sent; now the peer's
        auto [want, error] = outcome(result);
        if (want == Want::Nothing) co_return error;
        if (auto got = co_await fill()) co_return got;
    }
}

void TlsConn::close() {
    std::error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }
}

std::string TlsConn::remoteAddress() const { return remoteAddressOf(socket_); }

}  // namespace multiplexer
