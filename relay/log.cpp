#include "relay/log.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace tarvello::relay {
namespace {

std::mutex mu;
std::string lastKey;
long repeats = 0;

// Lines that differ only in numbers (stream IDs, sizes, times) are one kind.
std::string kindOf(std::string_view text) {
    std::string key;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (digit && !key.empty() && key.back() == '#') continue;
        key += digit ? '#' : c;
    }
    return key;
}

}  // namespace

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        // A whole UTF-8 sequence passes; anything else is shown as bytes.
        std::size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        bool valid = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (valid) {
            out.append(text.substr(i, len));
            i += len - 1;
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

void logLine(std::string_view text) {
    const std::string line = escapeForLog(text);
    const std::string key = kindOf(line);
    std::lock_guard lock(mu);
    if (key == lastKey) {
        ++repeats;
        // Now and then, so a long flood still shows that it goes on.
        if (repeats % 100000 != 0) return;
        std::fprintf(stderr, "relay: (the line before repeated %ld times so far)\n", repeats);
        std::fflush(stderr);
        return;
    }
    if (repeats > 0) std::fprintf(stderr, "relay: (the line before repeated %ld more times)\n", repeats % 100000);
    repeats = 0;
    lastKey = key;
    std::fprintf(stderr, "relay: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace tarvello::relay
