/*
 * Turns a log call into coloured text on stderr and a JSON upload. The calling thread copies the
 * settings, masks the token in metadata texts, prints, and queues the record; a detached thread
 * takes records from the front of the queue and posts them. Separate locks guard the settings and
 * the queue, and neither is held during a request.
 */
#include "debuglog/debuglog.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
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

// The one uploader: a thread that sends queued records one at a time.
class Uploader {
public:
    // False (and the record dropped) when the service is not keeping up.
    bool enqueue(std::string level, std::string message, Metadata metadata) {
        std::lock_guard lock(mu_);
        // The record being sent has already left the queue, so busy_ adds it back: 15 queued plus
        // one in flight makes 16, and the new record is refused.
        if (static_cast<int>(queue_.size()) + (busy_ ? 1 : 0) >= kMaxUploadsInFlight) return false;
        queue_.push_back(Record{std::move(level), std::move(message), std::move(metadata)});
        // Tested under mu_, so two first callers cannot both start a thread.
        if (!started_) {
            started_ = true;
            std::thread([this] { work(); }).detach();  // lives as long as the process
        }
        wake_.notify_all();
        return true;
    }
    void waitIdle(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        // Also returns when the limit passes with work left; the caller is not told which
        // happened.
        idle_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
    }

private:
    struct Record {
        std::string level, message;
        Metadata metadata;
    };
    void work();

    std::mutex mu_;
    std::condition_variable wake_, idle_;
    std::deque<Record> queue_;
    bool busy_ = false;
    bool started_ = false;
};

Uploader& uploader() {
    static auto* u = new Uploader;  // never destroyed: its thread may outlive main
    return *u;
}

Settings current() {
    std::lock_guard lock(settingsMu);
    return settings;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty()) return s;
    // Resumes after the inserted text, so a replacement that contains the pattern is not replaced
    // again.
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
    // Only bool is left here; a further alternative in Value would make std::get throw.
    return std::get<bool>(v) ? "true" : "false";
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
    (void)internal::httpDo(req);  // the answer and every failure are dropped
}

void Uploader::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty(); });
        Record r = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so waitIdle cannot see an empty queue while this
        // record is still unsent.
        busy_ = true;
        // Released for the request, which may take up to kUploadTimeout; otherwise Log would block
        // in enqueue.
        lock.unlock();
        // The upload reads the settings when it runs, not when Log was called.
        Settings now = current();
        upload(now.apiBase + "/log", uploadDocument(r.level, r.message, r.metadata, now.apiToken));
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

}  // namespace

void configure(bool enabled, std::string apiBase, std::string apiToken) {
    std::lock_guard lock(settingsMu);
    settings = Settings{enabled, std::move(apiBase), std::move(apiToken)};
}

std::string consoleForm(const std::string& level, const std::string& message, const Metadata& metadata,
                        const std::string& stamp) {
    // An unlisted level gets no colour, but the reset code is still written.
    std::string colour = level == "debug" ? "\x1b[36m"
                         : level == "info" ? "\x1b[32m"
                         : level == "warn" ? "\x1b[33m"
                         : level == "error" ? "\x1b[31m"
                                            : "";
    std::string out = fmt::format("{}[{}] {} {}\x1b[0m\n", colour, stamp, upper(level), message);
    for (const auto& [key, value] : metadata) out += fmt::format("  {} = {}\n", key, valueText(value));
    return out;
}

std::string uploadDocument(const std::string& level, const std::string& message, const Metadata& metadata,
                           const std::string& token) {
    // ordered_json keeps insertion order: level, message, metadata, token. Empty metadata leaves
    // its key out.
    nlohmann::ordered_json doc = {{"level", level}, {"message", message}};
    if (!metadata.empty()) {
        nlohmann::ordered_json fields = nlohmann::ordered_json::object();
        // Visiting the variant keeps its type, so 5 is uploaded as a number and true as a boolean,
        // not as strings.
        for (const auto& [key, value] : metadata)  // std::map: alphabetical
            std::visit([&, &key = key](const auto& v) { fields[key] = v; }, value);
        doc["metadata"] = std::move(fields);
    }
    doc["token"] = token;
    return internal::writeJson(doc);
}

void Log(const std::string& level, const std::string& message, const Metadata& metadata) {
    // One copy serves the whole call, so the enabled flag and the token to mask come from the same
    // configure.
    Settings s = current();
    if (!s.enabled) return;
    Metadata safe = masked(metadata, s.apiToken);
    std::string text = consoleForm(level, message, safe, internal::clockStamp());
    // One write per line, so concurrent records never split a line.
    for (size_t start = 0; start < text.size();) {
        // Other threads' lines may still fall between two lines of this record.
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::fwrite(text.data() + start, 1, end - start, stderr);
        start = end;
    }
    std::fflush(stderr);

    (void)uploader().enqueue(level, message, std::move(safe));  // a full queue drops the record
}

void waitForUploads(std::chrono::milliseconds limit) { uploader().waitIdle(limit); }

}  // namespace tarvello::debuglog
