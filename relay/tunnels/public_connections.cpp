/*
 * Lists a tunnel's spliced connections and adds up what the stalled ones hold. A splice adds
 * itself, reports stalled, tookSome and moving through the iterator it got, and removes itself at
 * the end; list iterators stay valid while other entries come and go. A stall that could break the
 * budget has enforce cut the longest-waiting entries and starts one watch coroutine, which looks
 * again while stalls last. Nothing here locks: only the atomic counters may be read off the
 * tunnel's loop.
 */
#include "relay/tunnels/public_connections.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/log.hpp"

namespace tarvello::relay {
namespace {

// How often the budget is looked at while visitors are stalled.
constexpr auto kLookAgain = std::chrono::milliseconds(200);
// The most one stalled connection can hold: its stream's receive window
// (grown to 1 MiB at most) and the piece taken out before it. While the
// stalled ones cannot reach the budget even so, nothing is counted.
constexpr std::size_t kMostPerStall = 2u << 20;

}  // namespace

void abortConnection(const std::shared_ptr<asio::ip::tcp::socket>& s) {
    std::error_code ignored;
    // Linger with a zero timeout makes the close drop unsent data and send a reset, so it has to
    // be set first.
    s->set_option(asio::socket_base::linger(true, 0), ignored);
    s->close(ignored);
}

PublicConnections::Place PublicConnections::add(std::shared_ptr<asio::ip::tcp::socket> visitor, multiplexer::StreamPtr stream,
                                                asio::steady_timer* watch) {
    entries_.push_back(Entry{.visitor = std::move(visitor), .stream = std::move(stream), .watch = watch});
    open.store(static_cast<int>(entries_.size()), std::memory_order_relaxed);
    return std::prev(entries_.end());
}

void PublicConnections::wakeAll() {
    for (auto& e : entries_)
        if (e.watch) e.watch->cancel();
}

void PublicConnections::remove(Place place) {
    // A connection can end while stalled; its share of the count goes before erase destroys the
    // entry.
    if (place->stalledSince) --stalled_;
    entries_.erase(place);
    open.store(static_cast<int>(entries_.size()), std::memory_order_relaxed);
}

void PublicConnections::stalled(Place place, std::size_t waiting) {
    place->waiting = waiting;
    if (!place->stalledSince) {
        place->stalledSince = Clock::now();
        ++stalled_;
    }
    // With a budget of 64 MiB, 32 stalled visitors at 2 MiB each just reach it and return here;
    // the 33rd goes on to be counted.
    if (budget_ == 0 || ended_ || static_cast<std::size_t>(stalled_) * kMostPerStall <= budget_) return;
    enforce();
    if (!watching_) watch(place->visitor->get_executor());
}

void PublicConnections::tookSome(Place place, std::size_t waiting) {
    place->waiting = waiting;
    if (place->stalledSince) place->stalledSince = Clock::now();
}

void PublicConnections::moving(Place place) {
    place->waiting = 0;
    if (place->stalledSince) {
        place->stalledSince.reset();
        --stalled_;
    }
}

void PublicConnections::abortAll() {
    ended_ = true;
    for (auto& e : entries_) abortConnection(e.visitor);
}

std::size_t PublicConnections::held() const {
    std::size_t total = 0;
    for (const auto& e : entries_)
        if (e.stalledSince && !e.cut) total += e.waiting + e.stream->buffered();
    return total;
}

void PublicConnections::enforce() {
    std::size_t total = held();
    while (total > budget_) {
        Entry* oldest = nullptr;
        for (auto& e : entries_)
            if (e.stalledSince && !e.cut && (!oldest || *e.stalledSince < *oldest->stalledSince)) oldest = &e;
        if (!oldest) return;
        // The entry stays listed until its splice removes it; without this mark the loop could
        // pick it again and subtract its bytes twice.
        oldest->cut = true;
        // The minimum keeps the unsigned total from wrapping below zero.
        total -= std::min(total, oldest->waiting + oldest->stream->buffered());
        logLine("a tunnel's visitors that do not read hold more than its memory budget; the one waiting longest was cut");
        abortConnection(oldest->visitor);
    }
}

void PublicConnections::watch(const asio::any_io_executor& loop) {
    watching_ = true;
    // The captured self keeps the object alive through each wait. The coroutine ends at the first
    // look that finds no stall, or the tunnel ended.
    asio::co_spawn(
        loop,
        [self = shared_from_this(), loop]() -> asio::awaitable<void> {
            asio::steady_timer timer(loop);
            while (self->stalled_ > 0 && !self->ended_) {
                timer.expires_after(kLookAgain);
                co_await timer.async_wait(asio::use_awaitable);
                if (!self->ended_ && static_cast<std::size_t>(self->stalled_) * kMostPerStall > self->budget_) self->enforce();
            }
            self->watching_ = false;
        },
        [](std::exception_ptr) {});
}

}  // namespace tarvello::relay
