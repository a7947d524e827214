/*
 * Decodes, escapes, compares and trims text held as bytes. decodeUtf8 is the base: validUtf8,
 * quote and trimSpace move along a string by the length it returns, and each treats an invalid
 * sequence in its own way, as failure, as a \x escape or as the end of trimming. Case folding and
 * form escaping look at single bytes and ignore the locale. The trimming functions and hostPart
 * return views into their argument, whose storage must outlive the result.
 */
#include "internal/text.hpp"

#include <cstdint>
#include <optional>

namespace tarvello::internal {

// `i` must be less than s.size(), since the first byte is read without a check.
std::optional<std::pair<char32_t, size_t>> decodeUtf8(std::string_view s, size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return std::pair{char32_t(b0), size_t(1)};
    size_t n = 0;
    char32_t cp = 0;
    // The high bits of the first byte give the sequence length, its low bits the start of the code
    // point. Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; }
    else return std::nullopt;
    if (i + n > s.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by `n`. It rejects overlong forms: C0
    // AF decodes to 0x2F, which is below 0x80 and so may not take two bytes.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, n};
}

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto dec = decodeUtf8(s, i);
        if (!dec) return false;
        i += dec->second;
    }
    return true;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Only `s` is folded, so an upper-case letter in `lower` can never match. Comparing in place
// avoids the copy asciiLower would make.
bool equalsLower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
        if (c != lower[i]) return false;
    }
    return true;
}

namespace {

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool isPrintable(char32_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x80 && c <= 0x9F) return false;
    if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
    if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
    return !isUnicodeSpace(c) || c == 0x20;
}

}  // namespace

std::string quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        auto dec = decodeUtf8(s, i);
        // An invalid byte is shown by its value and skipped alone, so no input byte is lost from
        // the message: a lone FF becomes \xff.
        if (!dec) {
            auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
            ++i;
            continue;
        }
        auto [cp, n] = *dec;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (isPrintable(cp)) {
                    out.append(s.substr(i, n));
                } else if (cp < 0x80) {
                    out += "\\x";
                    out += hex[cp >> 4];
                    out += hex[cp & 15];
                } else if (cp <= 0xFFFF) {
                    out += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
                } else {
                    out += "\\U";
                    for (int shift = 28; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

// Works on bytes, so a two-byte character becomes two triplets: C3 A9 gives %C3%A9. A literal plus
// sign becomes %2B, which keeps it distinct from an encoded space.
std::string formEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // The unsigned type matters for the table lookups below: where char is signed, bytes from
        // 0x80 up would give negative indexes.
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string formEncode(const std::map<std::string, std::string>& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {  // std::map iterates in byte order
        // After the first pair `out` holds at least "=", so this test works even for an empty key
        // and value. Fields a="1" and b="x y" give a=1&b=x+y.
        if (!out.empty()) out += '&';
        out += formEscape(key);
        out += '=';
        out += formEscape(value);
    }
    return out;
}

std::string_view trimHeaderSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string_view trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        auto dec = decodeUtf8(s, start);
        if (!dec || !isUnicodeSpace(dec->first)) break;
        start += dec->second;
    }
    size_t end = s.size();
    // Trims from the end, one whole sequence at a time. Stepping back stops after three
    // continuation bytes, the most a sequence can have, and the decoded sequence must end exactly
    // at `end`. For "x" followed by E3 80 80, `end` goes from 4 to 1, and "x" then stops the loop.
    while (end > start) {
        // Step back to the start of the last UTF-8 sequence.
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        auto dec = decodeUtf8(s, k);
        if (!dec || k + dec->second != end || !isUnicodeSpace(dec->first)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

// substr shortens the range when `s` is shorter than `prefix`, so the comparison is simply false
// then.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view hostPart(std::string_view hostPort) {
    // An IPv6 address must be bracketed, because without brackets the last colon is taken as the
    // start of the port. An opening bracket with no closing one returns the input unchanged.
    if (hostPort.starts_with('[')) {
        auto close = hostPort.find(']');
        return close == std::string_view::npos ? hostPort : hostPort.substr(0, close + 1);
    }
    if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) return hostPort.substr(0, colon);
    return hostPort;
}

// Reads exactly `n` bytes and writes the high half of each first, so 0x0A becomes "0a" with its
// leading zero kept.
std::string hexLower(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

}  // namespace tarvello::internal
