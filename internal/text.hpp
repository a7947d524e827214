// Small text helpers whose exact output other programs and files rely on.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvello::internal {

// Double-quoted text with backslash escapes for quotes, backslashes and
// non-printable characters (the "%q" form of messages).
std::string Quote(std::string_view s);

// application/x-www-form-urlencoded body: keys in ascending byte order,
// unreserved bytes kept, space as "+", everything else as %XX (upper case).
std::string FormEncode(const std::map<std::string, std::string>& fields);
std::string FormEscape(std::string_view s);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);

}  // namespace tarvello::internal
