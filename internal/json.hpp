// JSON writing in the exact form our files and uploads use, and tolerant
// reading helpers over nlohmann::json that never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvello::internal {

// A quoted JSON string: standard escapes, plus <, >, & as \u003c, \u003e,
// \u0026 and U+2028, U+2029 as \u2028, \u2029; invalid UTF-8 as \ufffd.
std::string jsonString(std::string_view s);

// A document in the form the service and our files expect: members in the
// order they were added, strings through JsonString. `indent` 0 writes it
// compact ({"a":1}); more puts each member on a line of its own, indented by
// that many spaces per level, with ": " after keys.
std::string writeJson(const nlohmann::ordered_json& value, int indent = 0);

// Parses the first JSON value of `text`; whatever follows it is ignored.
std::optional<nlohmann::json> parseFirstValue(std::string_view text);
// Parses `text` as exactly one JSON value.
std::optional<nlohmann::json> parseWhole(std::string_view text);

// Record decoding: the member whose key matches exactly, else one that
// differs only in letter case; nullptr when there is none.
const nlohmann::json* findField(const nlohmann::json& object, std::string_view key);

// Decode one member into `out`. Absent or null leaves `out` unchanged; a value
// of the wrong JSON type makes the call return false.
bool decodeString(const nlohmann::json& object, std::string_view key, std::string& out);
bool decodeInt64(const nlohmann::json& object, std::string_view key, std::int64_t& out);

}  // namespace tarvello::internal
