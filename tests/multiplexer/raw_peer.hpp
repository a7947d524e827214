// A scripted peer that speaks the session protocol as raw bytes written by
// hand here, never through the library's own frame encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio.hpp>

#include "tests/support/asio_test.hpp"

namespace rawpeer {

using Bytes = std::vector<std::uint8_t>;

// `length` goes into the header as given and is never checked against `payload`, so a caller can
// announce a length that differs from the bytes that follow.
inline Bytes frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                   const std::string& payload = {}) {
    Bytes b(12 + payload.size());
    b[0] = 0;
    b[1] = type;
    b[2] = std::uint8_t(flags >> 8);
    b[3] = std::uint8_t(flags & 0xff);
    for (int i = 0; i < 4; ++i) {
        // Highest byte first: an id of 258 becomes 0, 0, 1, 2 in b[4] to b[7].
        b[4 + i] = std::uint8_t(id >> (24 - 8 * i));
        b[8 + i] = std::uint8_t(length >> (24 - 8 * i));
    }
    std::copy(payload.begin(), payload.end(), b.begin() + 12);
    return b;
}

struct Frame {
    std::uint8_t version, type;
    std::uint16_t flags;
    std::uint32_t id, length;
    std::string payload;
};

// Completes only with all n bytes; if the connection ends sooner, the await throws instead of
// returning a short buffer.
inline asio::awaitable<Bytes> readExact(asio::ip::tcp::socket& s, std::size_t n) {
    Bytes b(n);
    co_await asio::async_read(s, asio::buffer(b), asio::use_awaitable);
    co_return b;
}

inline asio::awaitable<Frame> readFrame(asio::ip::tcp::socket& s) {
    Bytes h = co_await readExact(s, 12);
    // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a signed
    // int.
    Frame f{h[0], h[1], std::uint16_t(h[2] << 8 | h[3]),
            std::uint32_t(h[4]) << 24 | std::uint32_t(h[5]) << 16 | std::uint32_t(h[6]) << 8 | h[7],
            std::uint32_t(h[8]) << 24 | std::uint32_t(h[9]) << 16 | std::uint32_t(h[10]) << 8 | h[11], {}};
    // Only type 0 has its length read as a count of bytes that follow; for other types it stays a
    // plain header value.
    if (f.type == 0 && f.length > 0) {
        Bytes p = co_await readExact(s, f.length);
        f.payload.assign(p.begin(), p.end());
    }
    co_return f;
}

// Reads frames until one matches `pred` (skipping e.g. window updates).
template <typename P>
asio::awaitable<Frame> readUntil(asio::ip::tcp::socket& s, P pred) {
    // Frames passed over are dropped, payload included, so a later call cannot find them.
    for (;;) {
        Frame f = co_await readFrame(s);
        if (pred(f)) co_return f;
    }
}

inline asio::awaitable<void> send(asio::ip::tcp::socket& s, const Bytes& b) {
    co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable);
}

}  // namespace rawpeer
