// A first-in first-out queue that holds no memory while it is empty.
//
// A session keeps a few queues (streams to accept, frames to send, frames
// waiting for room); a std::deque allocates its map and a first block of
// half a KiB even empty, for each of them and for every session, idle or
// not. This one is a vector read from a moving head: it gives its memory
// back whenever it runs empty holding more than a few slots, and closes the
// gap before the head when that is at least half of what it holds, so it
// never grows beyond twice what it has queued.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace multiplexer {

template <typename T>
class Fifo {
public:
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }

    void push_back(T item) {
        if (head_ > 0 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        items_.push_back(std::move(item));
    }
    T& front() { return items_[head_]; }
    void pop_front() {
        items_[head_] = T();
        if (++head_ == items_.size()) clear();
    }
    void clear() {
        if (items_.capacity() > kKept) std::vector<T>().swap(items_);
        else items_.clear();
        head_ = 0;
    }
    // Removes one queued item, keeping the order of the others.
    void erase(iterator it) {
        items_.erase(it);
        if (empty()) clear();
    }

    iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    const_iterator end() const { return items_.end(); }

private:
    // Slots kept over an emptying: a session's queues hold one or two items
    // between bursts, and those need no allocation each time.
    static constexpr std::size_t kKept = 4;
    std::vector<T> items_;
    std::size_t head_ = 0;
};

}  // namespace multiplexer
