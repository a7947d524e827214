// What the relay counts for its operators. Counters live in one block per
// event loop: a loop adds to its own block with relaxed atomics (nothing
// shared on the data path), and a scrape sums the blocks. Threads that are
// no loop's (the API's, the store's callers) share one more block.
// Histograms are of the rarer events (handshakes, assignments, store calls)
// and are shared by every thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello::relay::metrics {

enum class Entry { http, tls, tcp };
inline constexpr std::array<std::string_view, 3> kEntries = {"http", "tls", "tcp"};

// Why a public connection or a client's request was turned away: the relay's
// own answers, and the store's typed refusals of assignments and handshakes.
enum class Refusal {
    no_tunnel,          // 404: no tunnel serves the name
    misdirected,        // 421: a Host other than the TLS name
    bad_request,        // 400 from the request guard
    head_too_large,     // 431
    tunnel_busy,        // 503: the tunnel has every stream it may have
    no_answer,          // 502: the tunnel ended without answering
    answer_timeout,     // 504
    address_full,       // public connections from one address
    descriptors,        // no descriptors left for public connections
    invalid_token,      // the store's refusals (StoreErrc)
    invalid_request,
    name_in_use,
    too_many_tunnels,
    no_port_left,
    unknown_subdomain,
    token_mismatch,
    wrong_type,
    port_unavailable,
    count
};
std::string_view nameOf(Refusal r);

struct alignas(64) Counters {
    std::array<std::atomic<std::uint64_t>, 3> publicConnections{};  // by Entry
    std::atomic<std::uint64_t> bytesIn{0};   // visitors to tunnels
    std::atomic<std::uint64_t> bytesOut{0};  // tunnels to visitors
    std::array<std::atomic<std::uint64_t>, 5> requests{};  // answers by class: 1xx to 5xx
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::count)> refusals{};
};

// This thread's block (its loop's, or the shared one).
Counters& here();
// A loop's thread takes block `loop` (called once, as the thread starts).
void bindLoop(std::size_t loop);
// Every block, for a scrape.
std::vector<const Counters*> blocks();

inline void add(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
inline void connected(Entry e) { add(here().publicConnections[static_cast<std::size_t>(e)]); }
inline void answered(int status) {
    if (status >= 100 && status < 600) add(here().requests[static_cast<std::size_t>(status / 100 - 1)]);
}
inline void refused(Refusal r) { add(here().refusals[static_cast<std::size_t>(r)]); }

// Seconds, in buckets from 1 ms to 10 s.
class Histogram {
public:
    static constexpr std::array<double, 11> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 10};
    void observe(std::chrono::steady_clock::duration d);
    // Prometheus text lines for `name` (cumulative buckets, +Inf, sum, count).
    std::string exposition(const std::string& name) const;

private:
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> sumMicros_{0}, count_{0};
};

Histogram& handshakes();   // a session's handshake line to its answer
Histogram& assignments();  // POST /tunnels/assign, in the store
Histogram& storeCalls();   // every query and transaction of the store
std::atomic<std::uint64_t>& storeErrors();

// Times a scope into a histogram.
class Timed {
public:
    explicit Timed(Histogram& h) : h_(h), start_(std::chrono::steady_clock::now()) {}
    ~Timed() { h_.observe(std::chrono::steady_clock::now() - start_); }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

private:
    Histogram& h_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace tarvello::relay::metrics
