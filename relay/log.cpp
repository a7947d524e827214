#include "relay/log.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/text.hpp"

namespace tarvello::relay {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::seconds(10);

// Per kind of line: when it was last printed and how many were held back
// since. A hostile peer can make several kinds alternate, so this is a table,
// not just the line before.
struct Kind {
    Clock::time_point printed;
    long held = 0;
};
std::mutex mu;
std::map<std::string, Kind> kinds;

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
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Printable ASCII and whole UTF-8 sequences pass; anything else is
        // shown as bytes.
        auto dec = internal::decodeUtf8(text, i);
        if (dec && (c >= 0x80 || (c >= 0x20 && c < 0x7f))) {
            out.append(text.substr(i, dec->second));
            i += dec->second;
        } else {
            out += fmt::format("\\x{:02x}", c);
            ++i;
        }
    }
    return out;
}

void logLine(std::string_view text) {
    const std::string line = escapeForLog(text);
    const std::string key = kindOf(line);
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    auto it = kinds.find(key);
    if (it != kinds.end() && now - it->second.printed < kWindow) {
        ++it->second.held;
        return;
    }
    if (it == kinds.end()) {
        if (kinds.size() >= 1024) std::erase_if(kinds, [&](const auto& kv) { return now - kv.second.printed >= kWindow; });
        if (kinds.size() >= 1024) kinds.clear();  // more kinds than any relay has: start over
        it = kinds.emplace(key, Kind{}).first;
    }
    if (it->second.held > 0)
        std::fprintf(stderr, "relay: (%ld more lines like the next one were held back)\n", it->second.held);
    it->second = Kind{now, 0};
    std::fprintf(stderr, "relay: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace tarvello::relay
