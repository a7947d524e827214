#include "debuglog/debuglog.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/http.hpp"
#include "internal/json.hpp"
#include "internal/timefmt.hpp"

namespace tarvello::debuglog {
namespace {

struct Settings {
    bool enabled = false;
    std::string apiBase;
    std::string apiToken;
};

std::mutex settingsMu;
Settings settings;

std::mutex uploadsMu;
std::condition_variable uploadsDone;
int uploadsInFlight = 0;

Settings current() {
    std::lock_guard lock(settingsMu);
    return settings;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

Metadata masked(const Metadata& metadata, const std::string& token) {
    if (token.empty()) return metadata;
    Metadata out = metadata;
    for (auto& [key, value] : out)
        if (auto* text = std::get_if<std::string>(&value)) *text = replaceAll(*text, token, "***");
    return out;
}

std::string valueText(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return std::get<bool>(v) ? "true" : "false";
}

std::string valueJSON(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return internal::JsonString(*s);
    return valueText(v);
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

void upload(std::string url, std::string body) {
    internal::HttpRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.contentType = "application/json";
    req.body = std::move(body);
    req.timeout = kUploadTimeout;
    (void)internal::HttpDo(req);  // the answer and every failure are dropped
}

}  // namespace

void Configure(bool enabled, std::string apiBase, std::string apiToken) {
    std::lock_guard lock(settingsMu);
    settings = Settings{enabled, std::move(apiBase), std::move(apiToken)};
}

std::string ConsoleForm(const std::string& level, const std::string& message, const Metadata& metadata,
                        const std::string& stamp) {
    std::string colour = level == "debug" ? "\x1b[36m"
                         : level == "info" ? "\x1b[32m"
                         : level == "warn" ? "\x1b[33m"
                         : level == "error" ? "\x1b[31m"
                                            : "";
    std::string out = fmt::format("{}[{}] {} {}\x1b[0m\n", colour, stamp, upper(level), message);
    for (const auto& [key, value] : metadata) out += fmt::format("  {} = {}\n", key, valueText(value));
    return out;
}

std::string UploadDocument(const std::string& level, const std::string& message, const Metadata& metadata,
                           const std::string& token) {
    std::string out = "{\"level\":" + internal::JsonString(level) + ",\"message\":" + internal::JsonString(message);
    if (!metadata.empty()) {
        out += ",\"metadata\":{";
        bool first = true;
        for (const auto& [key, value] : metadata) {  // std::map: alphabetical
            if (!first) out += ',';
            first = false;
            out += internal::JsonString(key) + ":" + valueJSON(value);
        }
        out += '}';
    }
    out += ",\"token\":" + internal::JsonString(token) + "}";
    return out;
}

void Log(const std::string& level, const std::string& message, const Metadata& metadata) {
    Settings s = current();
    if (!s.enabled) return;
    Metadata safe = masked(metadata, s.apiToken);
    std::string text = ConsoleForm(level, message, safe, internal::ClockStamp());
    // One write per line, so concurrent records never split a line.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::fwrite(text.data() + start, 1, end - start, stderr);
        start = end;
    }
    std::fflush(stderr);

    {
        std::lock_guard lock(uploadsMu);
        if (uploadsInFlight >= kMaxUploadsInFlight) return;  // dropped: the service is not keeping up
        ++uploadsInFlight;
    }
    std::thread([level, message, safe = std::move(safe)] {
        // The upload reads the settings when it runs, not when Log was called.
        Settings now = current();
        upload(now.apiBase + "/log", UploadDocument(level, message, safe, now.apiToken));
        std::lock_guard lock(uploadsMu);
        --uploadsInFlight;
        uploadsDone.notify_all();
    }).detach();
}

void WaitForUploads(std::chrono::milliseconds limit) {
    std::unique_lock lock(uploadsMu);
    uploadsDone.wait_for(lock, limit, [] { return uploadsInFlight == 0; });
}

}  // namespace tarvello::debuglog
