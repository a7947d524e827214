/*
 * Keeps the process's counters in per-thread blocks and its timings in shared histograms. A loop's
 * thread calls bindLoop() once to pick its block, and here() then returns that block without a
 * lock or a lookup. blocks() lists every block, used or not, so a total is the sum over them. The
 * histograms and the store error count are single objects that all threads update with relaxed
 * atomics.
 */
#include "relay/metrics/metrics.hpp"

#include <memory>

#include <fmt/format.h>

namespace tarvello::relay::metrics {
namespace {

// Block 0 is shared by the threads that are no loop's; loops past the last
// block share it too.
constexpr std::size_t kBlocks = 257;
Counters* allBlocks() {
    static Counters* blocks = new Counters[kBlocks];  // for the whole process
    return blocks;
}
thread_local Counters* mine = nullptr;

// Indexed by the enum's value, so the order must follow Refusal's; a name left out still compiles
// and leaves an empty one at the end.
constexpr std::array<std::string_view, static_cast<std::size_t>(Refusal::count)> kRefusalNames = {
    "no_tunnel",        "misdirected",       "bad_request",    "head_too_large", "tunnel_busy",
    "no_answer",        "answer_timeout",    "address_full",   "descriptors",    "invalid_token",
    "invalid_request",  "name_in_use",       "too_many_tunnels", "no_port_left", "unknown_subdomain",
    "token_mismatch",   "wrong_type",        "port_unavailable",
};

}  // namespace

std::string_view nameOf(Refusal r) { return kRefusalNames[static_cast<std::size_t>(r)]; }

Counters& here() {
    if (!mine) mine = &allBlocks()[0];
    return *mine;
}

// Acts on the calling thread only, so it must run on the loop's own thread, before that counts
// anything. Loop 0 gets block 1, loop 255 block 256, and loop 256 falls back to block 0.
void bindLoop(std::size_t loop) { mine = &allBlocks()[loop + 1 < kBlocks ? loop + 1 : 0]; }

std::vector<const Counters*> blocks() {
    std::vector<const Counters*> out;
    for (std::size_t i = 0; i < kBlocks; ++i) out.push_back(&allBlocks()[i]);
    return out;
}

void Histogram::observe(std::chrono::steady_clock::duration d) {
    const double seconds = std::chrono::duration<double>(d).count();
    // A value equal to a bound stays in that bound's bucket, as `le` demands; one above them all
    // lands in the extra slot at kBounds.size().
    std::size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sumMicros_.fetch_add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()),
                         std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

std::string Histogram::exposition(const std::string& name) const {
    std::string out;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
        // observe() raises one bucket only; the running sum makes them cumulative here.
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, kBounds[i], cumulative);
    }
    cumulative += buckets_[kBounds.size()].load(std::memory_order_relaxed);
    // The count is the +Inf bucket's, so the two always agree within a scrape.
    out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, cumulative);
    out += fmt::format("{}_sum {}\n", name, static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6);
    out += fmt::format("{}_count {}\n", name, cumulative);
    return out;
}

Histogram& handshakes() {
    static Histogram h;
    return h;
}
Histogram& assignments() {
    static Histogram h;
    return h;
}
Histogram& storeCalls() {
    static Histogram h;
    return h;
}
std::atomic<std::uint64_t>& storeErrors() {
    static std::atomic<std::uint64_t> n{0};
    return n;
}

}  // namespace tarvello::relay::metrics
