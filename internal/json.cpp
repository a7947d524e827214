/*
 * Writes JSON text with fixed escaping and reads it tolerantly. Writing runs from writeJson into
 * the recursive writeValue, which appends to one shared string and passes keys and string values
 * through jsonString. On the reading side, the decode helpers look a member up through findField
 * in an already parsed value. Bad input shows up as an empty optional, a null pointer or false.
 */
#include "internal/json.hpp"

#include "internal/text.hpp"

#include <limits>
#include <sstream>

namespace tarvello::internal {

std::string jsonString(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    // Writes four hex digits, highest first, so `v` must fit in 16 bits: 0x2028 gives the digits
    // 2, 0, 2, 8.
    auto u4 = [&](unsigned v) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
    };
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&': u4(c); break;
                default:
                    if (c < 0x20) u4(c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Multi-byte sequence: copy when valid, else the replacement character.
        auto decoded = decodeUtf8(s, i);
        // Only one byte is skipped, so decoding resumes at the next one: a string ending in the
        // cut-off sequence E2 82 yields two replacement characters.
        if (!decoded) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        auto [cp, n] = *decoded;
        if (cp == 0x2028 || cp == 0x2029) u4(static_cast<unsigned>(cp));
        else out.append(s.substr(i, n));
        i += n;
    }
    out += '"';
    return out;
}

namespace {

void writeValue(const nlohmann::ordered_json& v, int indent, int depth, std::string& out) {
    const bool object = v.is_object();
    if (!object && !v.is_array()) {
        // Strings must not go through dump(), which throws on invalid UTF-8 and leaves <, > and &
        // unescaped.
        out += v.is_string() ? jsonString(v.get_ref<const std::string&>()) : v.dump();
        return;
    }
    // Returning before any newline is written keeps the brackets of an empty container together,
    // even in indented output.
    if (v.empty()) {
        out += object ? "{}" : "[]";
        return;
    }
    auto newline = [&](int level) {
        if (indent <= 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (object) {
            out += jsonString(it.key());
            out += indent > 0 ? ": " : ":";
        }
        writeValue(*it, indent, depth + 1, out);
    }
    newline(depth);
    out += object ? '}' : ']';
}

}  // namespace

std::string writeJson(const nlohmann::ordered_json& value, int indent) {
    std::string out;
    writeValue(value, indent, 0, out);
    return out;
}

std::optional<nlohmann::json> parseFirstValue(std::string_view text) {
    // Stream extraction parses one value and leaves the rest unread.
    std::istringstream in{std::string(text)};
    nlohmann::json value;
    try {
        in >> value;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return value;
}

std::optional<nlohmann::json> parseWhole(std::string_view text) {
    // With exceptions turned off, a syntax error comes back as a discarded value. Text after the
    // value counts as an error here: `{"a":1} x` fails, while parseFirstValue returns the object.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

const nlohmann::json* findField(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    if (auto it = object.find(key); it != object.end()) return &*it;
    // No exact match, so scan all members. They are kept sorted by key, so the first in byte order
    // wins: looking up "id" finds "ID" before "Id". The returned pointer refers into `object`.
    const std::string wanted = asciiLower(key);
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key().size() == key.size() && asciiLower(it.key()) == wanted) return &*it;
    return nullptr;
}

bool decodeString(const nlohmann::json& object, std::string_view key, std::string& out) {
    const auto* v = findField(object, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool decodeInt64(const nlohmann::json& object, std::string_view key, std::int64_t& out) {
    const auto* v = findField(object, key);
    if (!v || v->is_null()) return true;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<std::int64_t>();
        return true;
    }
    // The library stores parsed non-negative integers as unsigned, so ordinary positive numbers
    // come this way. 9223372036854775807 is accepted; one more would not fit and is refused.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    return false;  // strings, fractions, booleans, objects
}

}  // namespace tarvello::internal
