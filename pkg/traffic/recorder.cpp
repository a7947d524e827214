#include "pkg/traffic/recorder.hpp"

#include <algorithm>

#include "internal/text.hpp"

namespace tarvello::traffic {
namespace {

// Only the header's own name is lowered, so `name` must be passed in lower case. The first match
// wins, and a missing header looks the same as one with an empty value.
std::string headerValue(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (internal::asciiLower(k) == name) return v;
    return {};
}

// The longest prefix that is whole UTF-8: a body cut at the cap may end
// inside a character.
std::string_view wholeUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = internal::decodeUtf8(s, i);
        if (!c) break;
        i += c->second;
    }
    return s.substr(0, i);
}

nlohmann::json headersJson(const Headers& headers) {
    auto out = nlohmann::json::array();
    for (const auto& [k, v] : headers) out.push_back({k, v});
    return out;
}

const char* stateName(Exchange::State s) {
    switch (s) {
        case Exchange::State::Pending: return "pending";
        case Exchange::State::Complete: return "complete";
        case Exchange::State::Aborted: return "aborted";
    }
    return "";
}

}  // namespace

Headers headersOf(std::string_view head) {
    Headers out;
    std::size_t pos = head.find('\n');
    // The npos test comes first, so the increment, which steps over the newline, never wraps npos
    // round to 0. For "GET / HTTP/1.1\r\nHost: x\r\n" the first newline is at 15, so the first
    // header line starts at 16.
    while (pos != std::string_view::npos && ++pos < head.size()) {
        const std::size_t end = head.find('\n', pos);
        std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the empty line
        // A folded line is joined to the value before it with one space; with no header before it,
        // it is dropped. This has to come before the colon search, or a continuation containing a
        // colon would become a header of its own.
        if (line.front() == ' ' || line.front() == '\t') {
            const auto more = internal::trimHeaderSpace(line);
            if (!out.empty() && !more.empty()) out.back().second.append(" ").append(more);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        out.emplace_back(internal::trimHeaderSpace(line.substr(0, colon)), internal::trimHeaderSpace(line.substr(colon + 1)));
    }
    return out;
}

// Includes sizeof(Exchange), so the result is never 0; that leaves 0 free to mean "not in the
// ring" in `counted`.
std::size_t Exchange::cost() const {
    // Capacities, not sizes: a body grown by appends holds up to twice what
    // it keeps until it is trimmed.
    return sizeof(Exchange) + method.capacity() + target.capacity() + reason.capacity() + requestHead.capacity() +
           responseHead.capacity() + requestBody.kept.capacity() + responseBody.kept.capacity();
}

Recorder::Recorder(Limits limits) : limits_(limits) {}

std::shared_ptr<Exchange> Recorder::begin(std::string method, std::string target, int httpMinor, std::string head,
                                          std::shared_ptr<const Origin> origin) {
    auto e = std::make_shared<Exchange>();
    e->origin = std::move(origin);
    e->at = std::chrono::system_clock::now();
    e->started = std::chrono::steady_clock::now();
    e->method = std::move(method);
    e->target = std::move(target);
    e->httpMinor = httpMinor;
    e->requestHead = std::move(head);
    std::lock_guard lock(mu_);
    e->id = nextId_++;
    e->counted = e->cost();
    bytes_ += e->counted;
    ring_.push_back(e);
    evictLocked();
    changedLocked(e->id);
    return e;
}

void Recorder::updatedLocked(Exchange& e) {
    // Trimmed before the recount, so that the ring is charged for the smaller buffers.
    if (e.state != Exchange::State::Pending) {
        e.requestBody.kept.shrink_to_fit();
        e.responseBody.kept.shrink_to_fit();
    }
    recountLocked(e);
    changedLocked(e.id);
}

void Recorder::recountLocked(Exchange& e) {
    // An evicted or cleared exchange may still be receiving data from whoever holds it. Its cost
    // has already left bytes_, so subtracting or adding here would spoil the total.
    if (!e.counted) return;
    bytes_ -= e.counted;
    e.counted = e.cost();
    bytes_ += e.counted;
    evictLocked();
}

void Recorder::appendBody(const std::shared_ptr<Exchange>& e, bool response, std::string_view data) {
    std::lock_guard lock(mu_);
    Body& b = response ? e->responseBody : e->requestBody;
    // The full size grows even when nothing more is kept; truncated() is the comparison of the
    // two.
    b.size += data.size();
    if (b.kept.size() < limits_.bodyCap) {
        // With a cap of 65536 and 65000 bytes kept, a chunk of 1000 adds its first 536; later
        // chunks only raise `size`.
        const std::size_t take = std::min(data.size(), limits_.bodyCap - b.kept.size());
        b.kept.append(data.substr(0, take));
        if (b.kept.size() == limits_.bodyCap) b.kept.shrink_to_fit();
        recountLocked(*e);
    }
    // Sizes change with every chunk; the page hears of it when the exchange
    // completes, not once per chunk.
}

void Recorder::evictLocked() {
    // Evicts by age alone, whether or not the exchange is finished. `counted` is set to 0 before
    // the pop because others may still hold the exchange and update it later.
    while (!ring_.empty() && (ring_.size() > limits_.maxRequests || bytes_ > limits_.maxBytes)) {
        auto& old = ring_.front();
        bytes_ -= old->counted;
        old->counted = 0;
        ring_.pop_front();
    }
}

void Recorder::changedLocked(std::uint64_t id) {
    feed_.push_back(id);
    // The feed is only a list of ids; a page that fell this far behind
    // reloads the list.
    while (feed_.size() > 4096) {
        feed_.pop_front();
        ++feedStart_;
    }
    changed_.notify_all();
}

nlohmann::json Recorder::list() const {
    std::lock_guard lock(mu_);
    auto out = nlohmann::json::array();
    for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) out.push_back(summary(**it));
    return out;
}

std::vector<std::uint64_t> Recorder::ids() const {
    std::lock_guard lock(mu_);
    std::vector<std::uint64_t> out;
    out.reserve(ring_.size());
    for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) out.push_back((*it)->id);
    return out;
}

std::optional<nlohmann::json> Recorder::detail(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    for (const auto& e : ring_)
        if (e->id == id) return full(*e);
    return std::nullopt;
}

// Returns a copy, so the caller can read it without the lock while the live exchange goes on
// changing.
std::optional<Exchange> Recorder::find(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    for (const auto& e : ring_)
        if (e->id == id) return *e;
    return std::nullopt;
}

void Recorder::clear() {
    std::lock_guard lock(mu_);
    for (auto& e : ring_) e->counted = 0;
    ring_.clear();
    bytes_ = 0;
    changed_.notify_all();
}

std::pair<std::vector<nlohmann::json>, std::uint64_t> Recorder::changesAfter(std::uint64_t seen,
                                                                             std::chrono::steady_clock::time_point until,
                                                                             const std::atomic<bool>* stop) const {
    std::unique_lock lock(mu_);
    // The wait releases the mutex while asleep and rechecks the condition on waking. A timeout is
    // no error: it gives an empty list and the current end position.
    changed_.wait_until(lock, until, [&] { return (stop && *stop) || feedStart_ + feed_.size() > seen; });
    std::vector<nlohmann::json> out;
    const std::uint64_t end = feedStart_ + feed_.size();
    std::vector<std::uint64_t> ids;
    // A reader behind the feed's start is moved up to it. With feedStart_ 10, five entries and
    // `seen` 12, the end is 15 and indexes 2 to 4 are read.
    for (std::uint64_t i = std::max(seen, feedStart_); i < end; ++i) ids.push_back(feed_[i - feedStart_]);
    // Sorting and removing duplicates gives one summary for an exchange that changed several
    // times, showing its state now, and allows the binary search below. Ids no longer in the ring
    // yield nothing.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // One pass over the ring; ids grow along it, so the order is the same.
    for (const auto& e : ring_)
        if (std::binary_search(ids.begin(), ids.end(), e->id)) out.push_back(summary(*e));
    return {std::move(out), end};
}

// Taking the mutex closes a gap: without it, a flag set just after a waiter tested it and just
// before it slept would be missed until the deadline.
void Recorder::wake() {
    std::lock_guard lock(mu_);
    changed_.notify_all();
}

std::size_t Recorder::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::size_t Recorder::count() const {
    std::lock_guard lock(mu_);
    return ring_.size();
}

nlohmann::json Recorder::summary(const Exchange& e) {
    nlohmann::json out = {{"id", e.id},
                          {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(e.at.time_since_epoch()).count()},
                          {"method", e.method},
                          {"path", e.target},
                          {"status", e.status},
                          {"reason", e.reason},
                          {"state", stateName(e.state)},
                          {"duration_ms", static_cast<double>(e.duration.count()) / 1000.0},
                          {"request_size", e.requestBody.size},
                          {"response_size", e.responseBody.size}};
    if (e.origin) out["tunnel"] = e.origin->tunnel;
    return out;
}

nlohmann::json Recorder::bodyJson(const Body& body, const Headers& headers) {
    nlohmann::json out = {{"size", body.size}, {"kept", body.kept.size()}, {"truncated", body.truncated()}};
    const std::string type = internal::asciiLower(headerValue(headers, "content-type"));
    const std::string encoding = internal::asciiLower(headerValue(headers, "content-encoding"));
    const bool encoded = !encoding.empty() && encoding != "identity";
    const std::string_view text = wholeUtf8(body.kept);
    // A character takes at most 4 bytes, so a cut can leave 1 to 3 stray bytes at the end. A
    // truncated body with 2 such bytes is still text; a complete body with the same ending is
    // binary, as is one with a NUL byte or a content encoding.
    const bool isText = !encoded && body.kept.find('\0') == std::string::npos &&
                        (text.size() == body.kept.size() || (body.truncated() && body.kept.size() - text.size() < 4));
    if (!isText) {
        out["kind"] = "binary";
        return out;
    }
    // A truncated body is not parsed, since its JSON is cut off. The parser is told not to throw,
    // so a body that only claims to be JSON falls through to plain text.
    if (type.find("json") != std::string::npos && !body.truncated()) {
        // In the order the body has its keys: the page shows what was sent.
        auto parsed = nlohmann::ordered_json::parse(body.kept, nullptr, false);
        if (!parsed.is_discarded()) {
            out["kind"] = "json";
            out["text"] = parsed.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            return out;
        }
    }
    out["kind"] = "text";
    out["text"] = std::string(text);
    return out;
}

nlohmann::json Recorder::full(const Exchange& e) {
    auto out = summary(e);
    out["http_version"] = e.httpMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
    const Headers request = e.requestHeaders(), response = e.responseHeaders();
    out["request"] = {{"headers", headersJson(request)}, {"body", bodyJson(e.requestBody, request)}};
    out["response"] = {{"headers", headersJson(response)}, {"body", bodyJson(e.responseBody, response)}};
    return out;
}

}  // namespace tarvello::traffic
