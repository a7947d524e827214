// Diagnostics log: coloured records on stderr and an upload of each record to
// {apiBase}/log while TARVELLO_DEBUG is "1". One uploader thread sends them
// in order; at most kMaxUploadsInFlight wait or travel at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace tarvello::debuglog {

using Value = std::variant<std::string, std::int64_t, bool>;
using Metadata = std::map<std::string, Value>;

// Replaces the three settings together; uploads in flight see either the old
// or the new values.
void configure(bool enabled, std::string apiBase, std::string apiToken);

// Prints the record and starts its upload; never blocks on the network.
void Log(const std::string& level, const std::string& message, const Metadata& metadata = {});

// The console form and the uploaded document of a record (token masked in
// metadata texts, as Log does). Exposed for tests.
std::string consoleForm(const std::string& level, const std::string& message, const Metadata& metadata,
                        const std::string& stamp);
std::string uploadDocument(const std::string& level, const std::string& message, const Metadata& metadata,
                           const std::string& token);

// Bounds of the uploads: each one's time limit, and how many may be queued or
// in flight (more are dropped).
inline constexpr std::chrono::seconds kUploadTimeout{10};
inline constexpr int kMaxUploadsInFlight = 16;
// Waits until no upload is running (tests, orderly exit).
void waitForUploads(std::chrono::milliseconds limit);

}  // namespace tarvello::debuglog
