// Reads from a non-blocking TCP socket that hold no buffer while nothing
// arrives: a connection that sits idle (most public and local connections,
// most of the time) costs no buffer memory. A buffer is taken from the
// per-thread cache once bytes wait, and goes back when the caller drops it.
//
// The caller waits for the socket itself (so an idle connection holds no
// frame of ours either), but only when mustWait() says so: after a read that
// filled the buffer more is probably waiting, and the next read goes ahead
// at once; a read that came up short emptied the socket.
//
//     for (;;) {
//         if (reader.mustWait()) co_await socket.async_wait(wait_read, ...);
//         auto arrived = reader.read(socket);
//         if (!arrived) continue;  // nothing after all
//         ... arrived->ec (eof: the peer finished), arrived->bytes, arrived->size
//     }
#pragma once

#include <cstddef>
#include <optional>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "multiplexer/buffers.hpp"

namespace multiplexer {

class ArrivalReader {
public:
    explicit ArrivalReader(std::size_t capacity) : capacity_(capacity) {}

    struct Arrived {
        std::error_code ec;
        Buffer bytes;
        std::size_t size = 0;
    };

    bool mustWait() const { return !full_; }

    // One read; nothing when no byte was waiting. The socket must be in
    // non-blocking mode.
    std::optional<Arrived> read(asio::ip::tcp::socket& socket) {
        Arrived got{{}, takeBuffer(capacity_), 0};
        got.size = socket.read_some(asio::buffer(got.bytes.get(), capacity_), got.ec);
        if (got.ec == asio::error::would_block || got.ec == asio::error::try_again) {
            full_ = false;
            return std::nullopt;
        }
        full_ = !got.ec && got.size == capacity_;
        return got;
    }

private:
    std::size_t capacity_;
    bool full_ = false;
};

}  // namespace multiplexer
