// Small text helpers whose exact output other programs and files rely on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/error.hpp"

namespace tarvello::internal {

// Double-quoted text with backslash escapes for quotes, backslashes and
// non-printable characters (the "%q" form of messages).
std::string Quote(std::string_view s);

// application/x-www-form-urlencoded body: keys in ascending byte order,
// unreserved bytes kept, space as "+", everything else as %XX (upper case).
std::string FormEncode(const std::map<std::string, std::string>& fields);
std::string FormEscape(std::string_view s);

// Decodes one UTF-8 sequence at s[i]: the code point and its length;
// nullopt for an invalid, overlong or surrogate sequence.
std::optional<std::pair<char32_t, size_t>> DecodeUtf8(std::string_view s, size_t i);
bool ValidUtf8(std::string_view s);
// ASCII letters in lower case; other bytes as they are.
std::string AsciiLower(std::string_view s);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);

// "host:port" as a dialer splits it: brackets around an IPv6 host (removed),
// exactly one colon otherwise; errors read "address A: missing port in address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);
// The host of "host[:port]" as written: "[::1]:80" gives "[::1]", "a:80" gives "a".
std::string_view hostPart(std::string_view hostPort);

// Bytes as lower-case hex digits, two per byte.
std::string hexLower(const unsigned char* data, std::size_t n);

}  // namespace tarvello::internal
