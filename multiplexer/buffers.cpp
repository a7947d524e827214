#include "multiplexer/buffers.hpp"

#include <array>
#include <bit>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace multiplexer {
namespace {

// Size classes are powers of two from 4 KiB to 512 KiB; larger buffers come
// and go through the allocator. Each class keeps at most 1 MiB (and at least
// two buffers) per thread.
constexpr std::size_t kSmallestClass = 4 * 1024;
constexpr std::size_t kLargestClass = 512 * 1024;
constexpr std::size_t kClasses = std::countr_zero(kLargestClass) - std::countr_zero(kSmallestClass) + 1;
constexpr std::size_t kBytesPerClass = 1024 * 1024;

std::size_t classOf(std::size_t capacity) { return std::countr_zero(capacity) - std::countr_zero(kSmallestClass); }

struct Cache {
    std::array<std::vector<std::uint8_t*>, kClasses> free;
    std::ptrdiff_t inUse = 0;  // taken here minus given back here
    // Held raw, not as a Buffer: giving it back at thread exit must not come
    // back into this cache while it is being destroyed.
    std::uint8_t* landing = nullptr;
    std::size_t landingCapacity = 0;
    ~Cache() {
        for (auto& list : free)
            for (auto* p : list) delete[] p;
        delete[] landing;
    }
};

Cache& cache() {
    thread_local Cache c;
    return c;
}

// The cache itself; takers are counted by takeBuffer and BufferRelease.
std::pair<std::uint8_t*, std::size_t> takeRaw(std::size_t size) {
    if (size > kLargestClass) return {new std::uint8_t[size], size};
    const std::size_t capacity = std::bit_ceil(std::max(size, kSmallestClass));
    auto& list = cache().free[classOf(capacity)];
    if (!list.empty()) {
        std::uint8_t* p = list.back();
        list.pop_back();
        return {p, capacity};
    }
    return {new std::uint8_t[capacity], capacity};
}

void putBack(std::uint8_t* data, std::size_t capacity) noexcept {
    if (capacity >= kSmallestClass && capacity <= kLargestClass && std::has_single_bit(capacity)) {
        auto& list = cache().free[classOf(capacity)];
        if (list.size() < std::max<std::size_t>(2, kBytesPerClass / capacity)) {
            try {
                list.push_back(data);
                return;
            } catch (...) {
            }
        }
    }
    delete[] data;
}

}  // namespace

void BufferRelease::operator()(std::uint8_t* data) const noexcept {
    if (!data) return;
    --cache().inUse;
    putBack(data, capacity);
}

void keepFreedMemory() {
#if defined(__GLIBC__)
    // Up to 64 MiB free at the heap top stays; blocks below 1 MiB come from
    // the heap, not from a mapping of their own.
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

std::uint8_t* landing(std::size_t capacity) {
    auto& c = cache();
    if (c.landing && c.landingCapacity >= capacity) return c.landing;
    if (c.landing) putBack(c.landing, c.landingCapacity);
    std::tie(c.landing, c.landingCapacity) = takeRaw(capacity);
    return c.landing;
}

Buffer takeLanding() {
    auto& c = cache();
    if (!c.landing) return Buffer();
    ++c.inUse;
    return Buffer(std::exchange(c.landing, nullptr), BufferRelease{std::exchange(c.landingCapacity, 0)});
}

std::ptrdiff_t buffersInUse() { return cache().inUse; }

Buffer takeBuffer(std::size_t size) {
    ++cache().inUse;
    auto [data, capacity] = takeRaw(size);
    return Buffer(data, BufferRelease{capacity});
}

}  // namespace multiplexer
