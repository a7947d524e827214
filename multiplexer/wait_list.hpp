// Coroutines of one event loop waiting for something to change.
//
// A wait without a deadline parks the coroutine's handler in a node: no
// timer, no coroutine frame of its own, nothing for the loop's reactor to do.
// Three things end it: a notify; the cancellation of the awaiting operation
// (the side that lost an `a || b` race), so that such a race still ends a
// wait; and the end of the loop, whose ParkingLot then destroys what is still
// parked — and with it the waiting coroutines — as the loop's own queues do
// with their pending operations. A wait with a deadline sleeps on a timer.
//
// Single-threaded: a list, and the lot of the loop it is used on, are only
// touched from that loop's one thread. A waiter re-checks its condition after
// every wake-up, so spurious wakes are harmless.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace multiplexer {

class WaitList;
class ParkingLot;

namespace wait_detail {

// One waiter in its list: a parked handler, or a coroutine sleeping on a timer.
struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    WaitList* list = nullptr;  // null once the list is gone
    bool notified = false;                // sleepers only: woken, not yet resumed
    asio::steady_timer* timer = nullptr;  // sleepers only; null for a parked handler
};

// A parked handler. The handler (an awaitable's, one pointer in size) lives
// in `storage`; `post` moves it out and posts it, `destroy` ends it unrun.
struct Parked : Node {
    ParkingLot* lot = nullptr;
    Parked* lotPrev = nullptr;
    Parked* lotNext = nullptr;
    asio::cancellation_slot slot;
    void (*post)(Parked*) = nullptr;
    void (*destroy)(Parked*) = nullptr;
    alignas(std::max_align_t) unsigned char storage[2 * sizeof(void*)];
};

}  // namespace wait_detail

// What one loop has parked, so that the loop's end can destroy it, and the
// nodes it has used, for the next waits.
class ParkingLot : public asio::execution_context::service {
public:
    using key_type = ParkingLot;
    inline static asio::execution_context::id id;

    explicit ParkingLot(asio::execution_context& context);
    ~ParkingLot() override;

    // The lot of the loop that `ex` runs on.
    static ParkingLot& of(const asio::any_io_executor& ex);

    std::size_t parked() const { return parked_; }

private:
    friend class WaitList;
    void shutdown() override;
    wait_detail::Parked* acquire();
    void enter(wait_detail::Parked* p);
    // Takes `p` out of its list and the lot; posts its handler (`run`) or destroys it.
    void release(wait_detail::Parked* p, bool run, bool fromCancellation);

    wait_detail::Parked* head_ = nullptr;
    std::size_t parked_ = 0;
    std::vector<wait_detail::Parked*> spare_;
    // Lots come and go with their loops; a cached lot is good while no lot
    // has gone since it was looked up.
    static std::atomic<std::uint64_t> generation_;
};

class WaitList {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    // Coroutines still waiting stay where they are: a parked one until its
    // loop ends, a sleeper until its deadline.
    ~WaitList();

    // Returns when notified, or when the awaiting operation is cancelled.
    asio::awaitable<void> wait() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) { park(std::move(handler)); }, asio::use_awaitable);
    }
    // Returns when notified, at `deadline`, or when cancelled.
    asio::awaitable<void> waitUntil(const asio::any_io_executor& ex, TimePoint deadline);
    // Parks `handler` (no larger than two pointers, with the executor of its
    // loop bound to it) until the next notify, which posts it; for a waiter
    // that needs no coroutine of its own while it waits.
    template <typename Handler>
    void asyncWait(Handler handler) {
        park(std::move(handler));
    }

    void notifyAll();
    // Wakes the longest waiter not yet woken: one freed slot, one waiter, so
    // thousands of waiters never make a wake-up storm.
    void notifyOne();

    bool empty() const { return head_ == nullptr; }

private:
    friend class ParkingLot;
    struct CancelWake {
        wait_detail::Parked* p;
        void operator()(asio::cancellation_type);
    };

    template <typename Handler>
    void park(Handler handler) {
        using wait_detail::Parked;
        static_assert(sizeof(Handler) <= sizeof(Parked::storage) && alignof(Handler) <= alignof(std::max_align_t));
        ParkingLot& lot = ParkingLot::of(asio::get_associated_executor(handler));
        Parked* p = lot.acquire();
        auto* h = new (p->storage) Handler(std::move(handler));
        p->post = [](Parked* q) {
            auto* held = std::launder(reinterpret_cast<Handler*>(q->storage));
            Handler out(std::move(*held));
            held->~Handler();
            asio::post(std::move(out));
        };
        p->destroy = [](Parked* q) { std::launder(reinterpret_cast<Handler*>(q->storage))->~Handler(); };
        p->slot = asio::get_associated_cancellation_slot(*h);
        if (p->slot.is_connected()) p->slot.template emplace<CancelWake>(CancelWake{p});
        link(p);
        lot.enter(p);
    }

    void link(wait_detail::Node* n);
    void unlink(wait_detail::Node* n);
    void wake(wait_detail::Node* n);

    wait_detail::Node* head_ = nullptr;
    wait_detail::Node* tail_ = nullptr;
};

}  // namespace multiplexer
