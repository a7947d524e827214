/*
 * Finds the host name a TLS client asks for, and splits a handshake line into fields.
 * scanClientHello joins the payloads of the TLS records into one handshake message and passes its
 * body to parseHello once it is whole; parseSNI keeps only the name. Nothing is stored between
 * calls, so after NeedMore the caller must pass the same bytes again from the start, with the new
 * ones added. Lengths are read through Reader, and its -1 must be ruled out before a value is used
 * as a size.
 */
#include "relay/edge/parsers.hpp"

#include <cstdint>

namespace tarvello::relay {
namespace {

constexpr std::uint8_t kHandshakeRecord = 0x16;
constexpr std::uint8_t kClientHello = 0x01;
constexpr std::size_t kMaxRecord = 16384 + 2048;  // plaintext limit plus what TLS allows around it

// Bounds-checked big-endian reads; -1 past the end.
struct Reader {
    std::string_view s;
    long u8(std::size_t i) const { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; }
    // Both bytes are tested before the shift, so a number cut off halfway gives -1. 0x01 0xFC
    // gives 1 << 8 | 252 = 508.
    long u16(std::size_t i) const { return u8(i) < 0 || u8(i + 1) < 0 ? -1 : u8(i) << 8 | u8(i + 1); }
    long u24(std::size_t i) const { return u16(i) < 0 || u8(i + 2) < 0 ? -1 : u16(i) << 8 | u8(i + 2); }
};

// The server name in a whole ClientHello body (after its 4-byte header).
HelloScan parseHello(std::string_view body) {
    Reader r{body};
    HelloScan out;
    out.state = HelloScan::State::Invalid;
    std::size_t p = 2 + 32;  // version, random
    // Each number is the width of that field's length prefix. With lengths 0, 2 and 1, p goes 34,
    // 35, 39, 41. A length running past the body is caught by the next read's -1 or, for the last
    // field, by the check after the loop.
    for (int field : {1, 2, 1}) {  // session id, cipher suites, compression methods
        long len = field == 1 ? r.u8(p) : r.u16(p);
        if (len < 0) return out;
        p += static_cast<std::size_t>(field + len);
    }
    if (p > body.size()) return out;
    out.state = HelloScan::State::Complete;
    if (p == body.size()) return out;  // no extensions at all
    long extLen = r.u16(p);
    if (extLen < 0 || p + 2 + static_cast<std::size_t>(extLen) > body.size()) return HelloScan{HelloScan::State::Invalid, {}};
    const std::size_t end = p + 2 + static_cast<std::size_t>(extLen);
    p += 2;
    bool seen = false;
    while (p < end) {
        long type = r.u16(p), len = r.u16(p + 2);
        if (type < 0 || len < 0 || p + 4 + static_cast<std::size_t>(len) > end) return HelloScan{HelloScan::State::Invalid, {}};
        if (type == 0) {
            // One server_name extension, whose list holds one host name:
            // anything else could be routed one way and answered another.
            if (seen) return HelloScan{HelloScan::State::Invalid, {}};
            seen = true;
            std::size_t q = p + 4;
            // A failed read counts as 0 here, as -1 would turn into a huge size; the next line
            // still refuses it. The list must fill the extension exactly: a 9-byte name needs a
            // list length of 12 and an extension length of 14.
            const std::size_t listEnd = q + 2 + static_cast<std::size_t>(std::max(0L, r.u16(q)));
            if (r.u16(q) < 0 || listEnd != p + 4 + static_cast<std::size_t>(len)) return HelloScan{HelloScan::State::Invalid, {}};
            q += 2;
            int names = 0;
            while (q < listEnd) {
                long nameType = r.u8(q), nameLen = r.u16(q + 1);
                if (nameType < 0 || nameLen < 0 || q + 3 + static_cast<std::size_t>(nameLen) > listEnd)
                    return HelloScan{HelloScan::State::Invalid, {}};
                if (nameType == 0) {
                    if (++names > 1) return HelloScan{HelloScan::State::Invalid, {}};
                    out.serverName.assign(body.substr(q + 3, static_cast<std::size_t>(nameLen)));
                }
                q += 3 + static_cast<std::size_t>(nameLen);
            }
        }
        p += 4 + static_cast<std::size_t>(len);
    }
    return out;
}

}  // namespace

HelloScan scanClientHello(std::string_view bytes, std::size_t maxSize) {
    const HelloScan needMore{HelloScan::State::NeedMore, {}};
    const HelloScan invalid{HelloScan::State::Invalid, {}};
    Reader r{bytes};
    std::string message;  // the handshake message, put together from the records
    std::size_t pos = 0;
    for (;;) {
        // Not TLS: say so at the first byte that shows it.
        if (r.u8(pos) >= 0 && r.u8(pos) != kHandshakeRecord) return invalid;
        if (r.u8(pos + 1) >= 0 && r.u8(pos + 1) != 3) return invalid;
        // An unfinished hello that already takes more than maxSize raw bytes, record headers
        // included, is Invalid, so the caller is not told to wait without end.
        if (pos + 5 > bytes.size()) return bytes.size() > maxSize ? invalid : needMore;
        const auto len = static_cast<std::size_t>(r.u16(pos + 3));
        if (len == 0 || len > kMaxRecord) return invalid;
        // Takes what has arrived of an unfinished record, so a wrong message type or too large a
        // hello is refused without waiting for the rest.
        const std::size_t have = std::min(len, bytes.size() - pos - 5);
        message.append(bytes.substr(pos + 5, have));
        if (message.size() >= 1 && static_cast<unsigned char>(message[0]) != kClientHello) return invalid;
        if (message.size() >= 4) {
            // The 3-byte length leaves out the 4-byte header: 00 01 FC is 508, so need is 512.
            const auto need = 4 + static_cast<std::size_t>(Reader{message}.u24(1));
            if (need > maxSize) return invalid;
            if (message.size() >= need) return parseHello(std::string_view(message).substr(4, need - 4));
        }
        if (have < len) return bytes.size() > maxSize ? invalid : needMore;
        pos += 5 + len;
    }
}

std::optional<std::string> parseSNI(std::string_view bytes) {
    auto scan = scanClientHello(bytes, 64 * 1024);
    if (scan.state != HelloScan::State::Complete || scan.serverName.empty()) return std::nullopt;
    return scan.serverName;
}

std::map<std::string, std::string> parseHandshakeLine(std::string_view line) {
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t end = line.find(' ', pos);
        std::string_view part = line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        auto eq = part.find('=');
        // Splits at the first '=', so "b=x=y" gives b the value "x=y". A repeated key keeps its
        // last value; parts without '=', such as the empty one between two spaces, are skipped.
        if (eq != std::string_view::npos) fields[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return fields;
}

}  // namespace tarvello::relay
