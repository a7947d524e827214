// The 12-byte frame header: version, type, flags, stream ID, length, all
// big-endian.
#pragma once

#include <array>
#include <cstdint>

namespace multiplexer {

inline constexpr std::uint8_t kProtocolVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flag {
// Each flag is its own bit, so one frame can carry several: a close with an unsent ACK goes out as
// 0x0006.
inline constexpr std::uint16_t SYN = 0x0001;
inline constexpr std::uint16_t ACK = 0x0002;
inline constexpr std::uint16_t FIN = 0x0004;
inline constexpr std::uint16_t RST = 0x0008;
}  // namespace flag

enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

// The meaning of length depends on the type: payload bytes for Data, window increment for
// WindowUpdate, the echoed value for Ping, the reason code for GoAway.
struct Header {
    std::uint8_t version = kProtocolVersion;
    std::uint8_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t streamID = 0;
    std::uint32_t length = 0;

    std::array<std::uint8_t, kHeaderSize> encode() const {
        return {version,
                type,
                std::uint8_t(flags >> 8), std::uint8_t(flags),
                std::uint8_t(streamID >> 24), std::uint8_t(streamID >> 16), std::uint8_t(streamID >> 8), std::uint8_t(streamID),
                std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length)};
    }

    // Reads exactly 12 bytes from b and checks none of them; the session's reader rejects a bad
    // version or type afterwards.
    static Header decode(const std::uint8_t* b) {
        auto u32 = [](const std::uint8_t* p) {
            // Widened before shifting: a byte of 0x80 or more, promoted to int, would reach the
            // sign bit.
            return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
        };
        return Header{b[0], b[1], std::uint16_t(b[2] << 8 | b[3]), u32(b + 4), u32(b + 8)};
    }
};

}  // namespace multiplexer
