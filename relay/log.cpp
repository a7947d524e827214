#include "relay/log.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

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

std::atomic<LogFormat> format{LogFormat::text};

// "2027-01-01T05:10:00.123Z"
std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

// One line as the format has it, with its newline.
std::string formatted(std::string_view line) {
    if (format.load(std::memory_order_relaxed) == LogFormat::text) return std::string(line) + "\n";
    // The program's name is the unit's in a JSON log, not each message's.
    if (line.starts_with("relay: ")) line.remove_prefix(7);
    return nlohmann::ordered_json{{"time", utcNow()}, {"level", "info"}, {"msg", line}}.dump(
               -1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
}

// The one writer: lines wait in a bounded queue; its thread writes them.
class Writer {
public:
    static constexpr std::size_t kQueued = 8192, kQueuedBytes = 4u << 20;

    void push(std::string line) {
        std::lock_guard lock(mu_);
        if (queue_.size() >= kQueued || bytes_ + line.size() > kQueuedBytes) {
            ++droppedSinceSaid_;
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        bytes_ += line.size();
        queue_.push_back(std::move(line));
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();  // lives as long as the process
        }
        wake_.notify_one();
    }
    void flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        idle_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
    }
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            std::deque<std::string> batch;
            batch.swap(queue_);
            bytes_ = 0;
            const std::uint64_t dropped = std::exchange(droppedSinceSaid_, 0);
            writing_ = true;
            lock.unlock();
            if (dropped > 0)
                batch.push_front(formatted(fmt::format("relay: {} log lines were dropped (the log was not read fast enough)", dropped)));
            std::string out;
            for (auto& l : batch) out += l;
            std::fwrite(out.data(), 1, out.size(), stderr);
            std::fflush(stderr);
            lock.lock();
            writing_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_, idle_;
    std::deque<std::string> queue_;
    std::size_t bytes_ = 0;  // of the lines queued
    std::uint64_t droppedSinceSaid_ = 0;
    std::atomic<std::uint64_t> dropped_{0};
    bool started_ = false, writing_ = false;
};

Writer& writer() {
    static Writer* w = new Writer;  // never destroyed: lines may come until the very end
    return *w;
}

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

void setLogFormat(LogFormat f) { format.store(f, std::memory_order_relaxed); }

void logLine(std::string_view text) {
    const std::string line = escapeForLog(text);
    const std::string key = kindOf(line);
    const auto now = Clock::now();
    std::string out;
    {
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
        if (it->second.held > 0) out = formatted(fmt::format("relay: ({} more lines like the next one were held back)", it->second.held));
        it->second = Kind{now, 0};
    }
    out += formatted("relay: " + line);
    writer().push(std::move(out));
}

void logText(std::string_view text) { writer().push(formatted(escapeForLog(text))); }

void flushLog(std::chrono::milliseconds limit) { writer().flush(limit); }

std::uint64_t droppedLogLines() { return writer().dropped(); }

}  // namespace tarvello::relay
