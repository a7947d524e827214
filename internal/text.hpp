// Small text helpers whose exact output other programs and files rely on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvello::internal {

// Double-quoted text with backslash escapes for quotes, backslashes and
// non-printable characters, as messages quote names.
std::string quote(std::string_view s);

// application/x-www-form-urlencoded body: keys in ascending byte order,
// unreserved bytes kept, space as "+", everything else as %XX (upper case).
std::string formEncode(const std::map<std::string, std::string>& fields);
std::string formEscape(std::string_view s);

// Decodes one UTF-8 sequence at s[i]: the code point and its length;
// nullopt for an invalid, overlong or surrogate sequence.
std::optional<std::pair<char32_t, size_t>> decodeUtf8(std::string_view s, size_t i);
bool validUtf8(std::string_view s);
// ASCII letters in lower case; other bytes as they are.
std::string asciiLower(std::string_view s);

// Whether `s` is `lower` in any letter case (ASCII); `lower` is in lower case.
bool equalsLower(std::string_view s, std::string_view lower);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// Removes the white space HTTP allows around a header's name or value:
// spaces and tabs at both ends, and a line's trailing \r.
std::string_view trimHeaderSpace(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);

// The host of "host[:port]" as written: "[::1]:80" gives "[::1]", "a:80" gives "a".
std::string_view hostPart(std::string_view hostPort);

// Bytes as lower-case hex digits, two per byte.
std::string hexLower(const unsigned char* data, std::size_t n);

}  // namespace tarvello::internal
