// Reads from a non-blocking TCP socket that hold no buffer while nothing
// arrives: a connection that sits idle (most public and local connections,
// most of the time) costs no buffer memory.
//
// Each read lands in the thread's landing buffer. A short one (a request, an
// answer, a keystroke) leaves as a copy in a buffer of its own size, which
// goes back to the per-thread cache when the caller drops it; only a read of
// many bytes takes the landing buffer itself along. So a thousand
// connections with an answer each on its way to the session hold a few KiB
// each rather than a full read buffer each, and the large buffers are not
// taken from the allocator and given back to it over and over.
//
// The caller waits for the socket itself (so an idle connection holds no
// frame of ours either), but only when mustWait() says so: only once a read
// found nothing waiting. A read that came up short took every byte there
// was, but the peer's end may have come with those bytes (a service that
// answers and closes at once): it raised no edge of its own, so a wait would
// never end for it. The next read, at once, finds that end or nothing.
//
//     for (;;) {
//         if (reader.mustWait()) co_await waitToRead(socket, ...);
//         auto arrived = reader.read(socket);
//         if (!arrived) continue;  // nothing after all
//         ... arrived->ec (eof: the peer finished), arrived->bytes, arrived->size
//     }
#pragma once

#include <cstddef>
#include <cstring>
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

    bool mustWait() const { return !readAgain_; }

    // One read; nothing when no byte was waiting. The socket (or anything
    // that reads like one: would_block when nothing is waiting) must be in
    // non-blocking mode.
    template <typename Source>
    std::optional<Arrived> read(Source& socket) {
        std::uint8_t* land = landing(capacity_);
        Arrived got;
        got.size = socket.read_some(asio::buffer(land, capacity_), got.ec);
        if (got.ec == asio::error::would_block || got.ec == asio::error::try_again) {
            readAgain_ = false;
            return std::nullopt;
        }
        readAgain_ = !got.ec;
        if (got.size > kCopyLimit) {
            got.bytes = takeLanding();
        } else if (got.size > 0) {
            got.bytes = takeBuffer(got.size);
            std::memcpy(got.bytes.get(), land, got.size);
        }
        return got;
    }

private:
    // Up to this many bytes are copied out; more take the landing buffer.
    static constexpr std::size_t kCopyLimit = 16 * 1024;
    std::size_t capacity_;
    bool readAgain_ = false;  // the last read found bytes: read again before waiting
};

}  // namespace multiplexer
