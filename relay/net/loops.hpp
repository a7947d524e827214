// The relay's event loops: one io_context and one thread each. A session and
// every public connection of its tunnel live on one loop, so the data path
// never takes a lock. Nobody else owns a loop; the server owns this pool.
#pragma once

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tarvello::relay {

class LoopPool {
public:
    // `count` loops (at least one), each with its reactor made up front: its
    // descriptors are held from here on, before the first connection.
    explicit LoopPool(int count);
    // Stops and joins the threads; the loops (and the tasks waiting in them)
    // go last.
    ~LoopPool();
    LoopPool(const LoopPool&) = delete;
    LoopPool& operator=(const LoopPool&) = delete;

    std::size_t size() const { return loops_.size(); }
    asio::io_context& operator[](std::size_t i) { return *loops_[i]; }
    // The loop that accepts on the relay's own listeners.
    asio::io_context& first() { return *loops_[0]; }
    // The loop for a new session: the one with the fewest sessions. Each is
    // counted from its accept, before the next connection's loop is picked,
    // so that a burst of new sessions spreads too.
    asio::io_context& quietest();
    // A session's place in its loop's count, from its accept to its end.
    class Placed {
    public:
        Placed(LoopPool& pool, const asio::any_io_executor& loop);
        ~Placed();
        Placed(const Placed&) = delete;
        Placed& operator=(const Placed&) = delete;

    private:
        std::atomic<int>& count_;
    };
    // The loops in turn: where a public connection reads its first bytes.
    asio::io_context& next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
    // The index of the loop behind `ex` (0 when it is none of them).
    std::size_t indexOf(const asio::any_io_executor& ex) const;

    // Runs each loop on a thread of its own; once.
    void run();
    bool running() const { return !threads_.empty(); }
    // Lets the loops go idle-free, stops them and joins their threads.
    void stop();
    // Destroys the loops and what still waits in them (after stop()).
    void destroy();

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::unique_ptr<std::atomic<int>[]> sessions_;  // by loop
    std::atomic<std::size_t> next_{0};
};

// Whether two executors run on the same loop (whatever their properties).
bool sameLoop(const asio::any_io_executor& a, const asio::any_io_executor& b);

// Hands a connection to another loop (its tunnel's): the descriptor is
// registered with that loop's reactor and the socket's executor is that
// loop's. Nothing may be under way on it.
std::error_code moveToLoop(asio::ip::tcp::socket& socket, const asio::any_io_executor& loop);

}  // namespace tarvello::relay
