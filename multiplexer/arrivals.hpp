// Reads from a non-blocking TCP socket that hold no buffer while nothing
// arrives: a connection that sits idle (most public and local connections,
// most of the time) costs no buffer memory. A buffer is taken from the
// per-thread cache once bytes wait, and goes back when the caller drops it.
//
// After a read that filled the buffer more is probably waiting, so the next
// read goes ahead at once instead of asking the event loop first; a read that
// came up short emptied the socket, and the next one waits.
#pragma once

#include <cstddef>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "multiplexer/buffers.hpp"
#include "multiplexer/conn.hpp"

namespace multiplexer {

class ArrivalReader {
public:
    explicit ArrivalReader(std::size_t capacity) : capacity_(capacity) {}

    struct Arrived {
        // The wait's error (the socket was closed or cancelled here), or the
        // read's (eof: the peer finished sending).
        std::error_code ec;
        bool waitFailed = false;
        Buffer bytes;
        std::size_t size = 0;
    };

    // The socket must be in non-blocking mode.
    asio::awaitable<Arrived> next(asio::ip::tcp::socket& socket) {
        for (;;) {
            if (!full_) {
                auto [wec] = co_await socket.async_wait(asio::socket_base::wait_read, as_tuple(asio::use_awaitable));
                if (wec) co_return Arrived{wec, true, {}, 0};
            }
            Arrived got{{}, false, takeBuffer(capacity_), 0};
            got.size = socket.read_some(asio::buffer(got.bytes.get(), capacity_), got.ec);
            if (got.ec == asio::error::would_block || got.ec == asio::error::try_again) {
                full_ = false;
                continue;
            }
            full_ = !got.ec && got.size == capacity_;
            co_return got;
        }
    }

private:
    std::size_t capacity_;
    bool full_ = false;
};

}  // namespace multiplexer
