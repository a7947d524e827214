/*
 * Builds a fixed set of event loops, runs each on its own thread and tears them down in two steps.
 * Sessions raise and lower a per-loop counter, which steers new ones to the least loaded loop. The
 * order is run(), stop(), destroy(): threads are joined before any loop is freed.
 */
#include "relay/net/loops.hpp"

#include "relay/metrics/metrics.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>

namespace tarvello::relay {

LoopPool::LoopPool(int count) : sessions_(std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(std::max(1, count)))) {
    for (int i = 0; i < std::max(1, count); ++i) {
        loops_.push_back(std::make_unique<asio::io_context>(1));
        // A loop makes its reactor (an epoll set, an eventfd and a timerfd)
        // for its first timer or socket. Made now, the descriptors every loop
        // holds are in use before the first visitor comes, and the
        // descriptor budget counts them.
        asio::steady_timer made(*loops_.back());
    }
}

LoopPool::~LoopPool() {
    stop();
    // Tasks destroyed here may still hold a Placed, so this runs while sessions_ exists.
    destroy();
}

std::size_t LoopPool::indexOf(const asio::any_io_executor& ex) const {
    for (std::size_t i = 0; i < loops_.size(); ++i)
        if (sameLoop(ex, loops_[i]->get_executor())) return i;
    return 0;
}

// Ties go to the lowest index: counts 2, 1, 1 pick loop 1.
asio::io_context& LoopPool::quietest() {
    std::size_t best = 0;
    for (std::size_t i = 1; i < loops_.size(); ++i)
        if (sessions_[i].load(std::memory_order_relaxed) < sessions_[best].load(std::memory_order_relaxed)) best = i;
    return *loops_[best];
}

LoopPool::Placed::Placed(LoopPool& pool, const asio::any_io_executor& loop) : count_(pool.sessions_[pool.indexOf(loop)]) {
    count_.fetch_add(1, std::memory_order_relaxed);
}

LoopPool::Placed::~Placed() { count_.fetch_sub(1, std::memory_order_relaxed); }

void LoopPool::run() {
    if (running()) return;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        // Without the guard, run() would return as soon as a loop had no work.
        guards_.emplace_back(loops_[i]->get_executor());
        threads_.emplace_back([&io = *loops_[i], i] {
            metrics::bindLoop(i);
            io.run();
        });
    }
}

void LoopPool::stop() {
    guards_.clear();
    // Entries are null once destroy() has run, as when the destructor follows it.
    for (auto& loop : loops_)
        if (loop) loop->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

bool sameLoop(const asio::any_io_executor& a, const asio::any_io_executor& b) {
    // Compares context addresses, since executors of one loop with different properties compare
    // unequal.
    return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

std::error_code moveToLoop(asio::ip::tcp::socket& socket, const asio::any_io_executor& loop) {
    std::error_code ec;
    // Read before release(), which leaves the socket without a descriptor to ask.
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return ec;
    const auto fd = socket.release(ec);
    if (ec) return ec;
    socket = asio::ip::tcp::socket(loop, protocol, fd);
    return {};
}

void LoopPool::destroy() {
    for (auto& loop : loops_) loop.reset();
}

}  // namespace tarvello::relay
