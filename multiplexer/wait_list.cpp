#include "multiplexer/wait_list.hpp"

#include <asio/execution/context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/query.hpp>

namespace multiplexer {

using wait_detail::Node;
using wait_detail::Parked;

namespace {
// Nodes kept for reuse by one loop: enough for the waits of a busy loop at
// once, bounded so that a burst of waiters does not stay in memory.
constexpr std::size_t kSpareNodes = 1024;
}  // namespace

std::atomic<std::uint64_t> ParkingLot::generation_{0};

ParkingLot::ParkingLot(asio::execution_context& context) : asio::execution_context::service(context) {}

ParkingLot::~ParkingLot() {
    generation_.fetch_add(1, std::memory_order_relaxed);
    for (Parked* p : spare_) delete p;
}

ParkingLot& ParkingLot::of(const asio::any_io_executor& ex) {
    thread_local asio::execution_context* cachedContext = nullptr;
    thread_local ParkingLot* cachedLot = nullptr;
    thread_local std::uint64_t cachedGeneration = 0;
    asio::execution_context& context = asio::query(ex, asio::execution::context);
    const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
    if (cachedContext != &context || cachedGeneration != generation) {
        cachedLot = &asio::use_service<ParkingLot>(context);
        cachedContext = &context;
        cachedGeneration = generation;
    }
    return *cachedLot;
}

void ParkingLot::shutdown() {
    // Destroying a handler unwinds its coroutine, whose frames may end other
    // waits of this lot (their lists going with them): take one at a time.
    while (Parked* p = head_) release(p, false, false);
}

Parked* ParkingLot::acquire() {
    if (spare_.empty()) return new Parked;
    Parked* p = spare_.back();
    spare_.pop_back();
    return p;
}

void ParkingLot::enter(Parked* p) {
    p->lot = this;
    p->lotPrev = nullptr;
    p->lotNext = head_;
    if (head_) head_->lotPrev = p;
    head_ = p;
    ++parked_;
}

void ParkingLot::release(Parked* p, bool run, bool fromCancellation) {
    if (p->list) p->list->unlink(p);
    if (p->lotPrev) p->lotPrev->lotNext = p->lotNext;
    else head_ = p->lotNext;
    if (p->lotNext) p->lotNext->lotPrev = p->lotPrev;
    --parked_;
    // The slot's hook points at this node: it goes first (unless it is what
    // is running now; it then disarms itself).
    if (!fromCancellation && p->slot.is_connected()) p->slot.clear();
    p->slot = {};
    if (run) p->post(p);
    else p->destroy(p);
    if (spare_.size() < kSpareNodes) {
        *p = Parked{};
        spare_.push_back(p);
    } else {
        delete p;
    }
}

WaitList::~WaitList() {
    for (Node* n = head_; n; n = n->next) n->list = nullptr;
}

void WaitList::link(Node* n) {
    n->list = this;
    n->prev = tail_;
    n->next = nullptr;
    if (tail_) tail_->next = n;
    else head_ = n;
    tail_ = n;
}

void WaitList::unlink(Node* n) {
    if (n->prev) n->prev->next = n->next;
    else head_ = n->next;
    if (n->next) n->next->prev = n->prev;
    else tail_ = n->prev;
    n->prev = n->next = nullptr;
    n->list = nullptr;
}

void WaitList::wake(Node* n) {
    if (!n->timer) {
        auto* p = static_cast<Parked*>(n);
        p->lot->release(p, true, false);
        return;
    }
    n->notified = true;
    n->timer->cancel();
}

void WaitList::notifyAll() {
    // Waking posts, it runs nothing: the list only loses the parked nodes.
    for (Node* n = head_; n;) {
        Node* next = n->next;
        if (!n->notified) wake(n);
        n = next;
    }
}

void WaitList::notifyOne() {
    for (Node* n = head_; n; n = n->next) {
        if (n->notified) continue;
        wake(n);
        return;
    }
}

void WaitList::CancelWake::operator()(asio::cancellation_type) {
    Parked* q = std::exchange(p, nullptr);  // a second signal finds nothing to do
    if (q) q->lot->release(q, true, true);
}

asio::awaitable<void> WaitList::waitUntil(const asio::any_io_executor& ex, TimePoint deadline) {
    asio::steady_timer timer(ex, deadline);
    Node node;
    node.timer = &timer;
    link(&node);
    struct Unlink {
        Node& node;
        ~Unlink() {
            if (node.list) node.list->unlink(&node);
        }
    } unlink{node};
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace multiplexer
