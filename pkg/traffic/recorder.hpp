// The requests an http tunnel carried, for the inspector: a ring bounded in
// count and in bytes, so memory stays bounded whatever passes, and a feed of
// changes for the page's live updates.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvello::traffic {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers of a head as it came ("GET / HTTP/1.1\r\nHost: x\r\n..."): each
// name with its value, trimmed, in order; a folded line joins the value
// before it. The first line, and anything after the empty line, are not
// headers.
Headers headersOf(std::string_view head);

// A body as far as it was kept: its whole size, and its first bytes up to
// the recorder's cap.
struct Body {
    std::uint64_t size = 0;
    std::string kept;
    bool truncated() const { return kept.size() < size; }
};

// Which tunnel an exchange came through, when one inspector serves several:
// shared by all of that tunnel's exchanges.
struct Origin {
    std::string tunnel;
    int localPort = 0;  // where the inspector sends the tunnel's requests again
};

// One request through the tunnel and the local service's answer.
struct Exchange {
    enum class State { Pending, Complete, Aborted };

    std::uint64_t id = 0;
    std::shared_ptr<const Origin> origin;  // null with one tunnel
    std::chrono::system_clock::time_point at;
    std::chrono::steady_clock::time_point started;
    std::chrono::microseconds duration{0};
    State state = State::Pending;

    // Each head is kept as it came (the request's as the local service got
    // it) and its headers read out when someone looks: one string per head
    // rather than two per header, for every request the tunnel carries.
    std::string method, target;
    int httpMinor = 1;
    std::string requestHead;
    Body requestBody;

    int status = 0;  // 0 until the answer's head arrived
    std::string reason;
    std::string responseHead;
    Body responseBody;

    Headers requestHeaders() const { return headersOf(requestHead); }
    Headers responseHeaders() const { return headersOf(responseHead); }

    // What the exchange holds in memory, as the ring counts it.
    std::size_t cost() const;
    std::size_t counted = 0;  // the recorder's: its cost in the ring, 0 once evicted
};

class Recorder {
public:
    struct Limits {
        std::size_t maxRequests = 500;
        std::size_t maxBytes = 32u << 20;
        std::size_t bodyCap = 64u << 10;  // bytes kept of each body
    };
    explicit Recorder(Limits limits);

    const Limits& limits() const { return limits_; }

    // A new request, seen at the end of its head; it enters the ring.
    std::shared_ptr<Exchange> begin(std::string method, std::string target, int httpMinor, std::string head,
                                    std::shared_ptr<const Origin> origin = nullptr);
    // Every change to an exchange goes through here, under the ring's lock;
    // `change` may grow its bodies up to the cap. (A template: it runs for
    // every answer, and a std::function of a capturing lambda would allocate.)
    template <class Change>
    void update(const std::shared_ptr<Exchange>& exchange, Change&& change) {
        std::lock_guard lock(mu_);
        change(*exchange);
        updatedLocked(*exchange);
    }
    // Appends to a body, keeping at most the cap.
    void appendBody(const std::shared_ptr<Exchange>& exchange, bool response, std::string_view data);

    // Newest first.
    nlohmann::json list() const;
    std::vector<std::uint64_t> ids() const;
    std::optional<nlohmann::json> detail(std::uint64_t id) const;
    // A copy of an exchange still in the ring.
    std::optional<Exchange> find(std::uint64_t id) const;
    void clear();

    // The live feed: waits until something changed after `seen` (or `until`
    // passes, or `stop` is set), then returns the summaries of the changed
    // exchanges and the new position.
    std::pair<std::vector<nlohmann::json>, std::uint64_t> changesAfter(std::uint64_t seen,
                                                                       std::chrono::steady_clock::time_point until,
                                                                       const std::atomic<bool>* stop) const;
    void wake();  // lets every waiting feed look at its stop flag

    std::size_t bytes() const;
    std::size_t count() const;

    static nlohmann::json summary(const Exchange& e);
    static nlohmann::json full(const Exchange& e);
    static nlohmann::json bodyJson(const Body& body, const Headers& headers);

private:
    // After update's change: bodies of a finished exchange trimmed, its
    // cost counted again, the feed told.
    void updatedLocked(Exchange& exchange);
    // The exchange's cost in the ring counted again (unless it has left the
    // ring), and the oldest evicted past the limits.
    void recountLocked(Exchange& exchange);
    void changedLocked(std::uint64_t id);
    void evictLocked();

    Limits limits_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::deque<std::shared_ptr<Exchange>> ring_;  // oldest first
    std::size_t bytes_ = 0;
    std::uint64_t nextId_ = 1;
    // The feed: ids in the order they changed, numbered from feedStart_.
    std::deque<std::uint64_t> feed_;
    std::uint64_t feedStart_ = 0;
};

}  // namespace tarvello::traffic
