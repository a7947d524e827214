// A tunnel's public connections. They are aborted when the tunnel's session
// dies, so that no visitor waits on bytes that will never come. And they are
// weighed by what the relay holds for visitors that take no more for now
// (their stream's buffered bytes and the piece waiting to be written), so
// that readers that never read cannot make the relay hold more than a budget
// for one tunnel: past it, the connection that has waited longest is cut.
// Touched on the tunnel's loop only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "multiplexer/session.hpp"

namespace tarvello::relay {

// Aborts a connection (a reset, not a close): its visitor learns at once.
void abortConnection(const std::shared_ptr<asio::ip::tcp::socket>& s);

class PublicConnections : public std::enable_shared_from_this<PublicConnections> {
public:
    using Clock = std::chrono::steady_clock;

    // `budget`: bytes held for stalled visitors of this tunnel; 0: no bound.
    explicit PublicConnections(std::size_t budget = 0) : budget_(budget) {}

    struct Entry {
        std::shared_ptr<asio::ip::tcp::socket> visitor;
        multiplexer::StreamPtr stream;
        std::size_t waiting = 0;  // bytes taken from the stream, not yet written to the visitor
        std::optional<Clock::time_point> stalledSince{};
        bool cut = false;  // aborted for the budget; its bytes go when its splice ends
        asio::steady_timer* watch = nullptr;  // the splice's time limits, woken to look again
    };
    using Place = std::list<Entry>::iterator;

    // A connection spliced to `stream`, listed until remove.
    Place add(std::shared_ptr<asio::ip::tcp::socket> visitor, multiplexer::StreamPtr stream, asio::steady_timer* watch = nullptr);
    // Every connection's time limits look again (the relay began to drain).
    void wakeAll();
    void remove(Place place);
    // Its visitor takes no more for now; `waiting` bytes are on their way to it.
    void stalled(Place place, std::size_t waiting);
    // Its visitor took some and `waiting` are left: it is stalled again
    // from now, so that the one cut first is the one that has taken nothing
    // the longest, not a slow reader in the middle of a large piece.
    void tookSome(Place place, std::size_t waiting);
    // Its visitor took them.
    void moving(Place place);
    // The tunnel has ended: every connection is aborted (and stays listed
    // until its splice removes it).
    void abortAll();

    std::size_t size() const { return entries_.size(); }
    // For the admin page, read from any thread; only the tunnel's loop adds.
    std::atomic<std::uint64_t> bytesIn{0}, bytesOut{0};
    std::atomic<int> open{0};
    bool empty() const { return entries_.empty(); }
    // Bytes held now for stalled visitors, the ones cut for the budget aside.
    std::size_t held() const;

private:
    // Cuts the longest-stalled connections until the rest fit the budget.
    void enforce();
    // While any visitor is stalled, looks again now and then: its stream
    // fills while it waits.
    void watch(const asio::any_io_executor& loop);

    std::size_t budget_;
    std::list<Entry> entries_;
    int stalled_ = 0;
    bool ended_ = false;
    bool watching_ = false;
};

}  // namespace tarvello::relay
