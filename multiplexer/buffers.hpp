// Byte buffers of the data path, recycled per thread.
//
// Every data frame received, every read from a TLS connection and every copy
// from a local service takes a buffer of up to a few hundred KiB and gives it
// back soon after. Through malloc that churn returns memory to the system and
// takes it back over and over (the heap top is trimmed, each new page faults
// in), which costs more than the bytes it carries. Here a buffer that is
// given back waits in a small per-thread cache for the next taker of its size
// class; idle connections still hold nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace multiplexer {

struct BufferRelease {
    std::size_t capacity = 0;
    void operator()(std::uint8_t* data) const noexcept;
};
using Buffer = std::unique_ptr<std::uint8_t[], BufferRelease>;

// Keeps memory the allocator gets back in the process instead of returning it
// to the system at once (glibc trims the heap top and unmaps large blocks as
// soon as they are freed). The data path's own buffers are cached above; this
// covers the TLS library's and everyone else's. Call once, early in main.
// Only glibc's allocator is tuned here (the programs link jemalloc, which
// returns memory on its own slow decay; sanitizer builds use glibc's).
void keepFreedMemory();

// A buffer of at least `size` bytes (its capacity: buffer.get_deleter().capacity),
// contents undefined.
Buffer takeBuffer(std::size_t size);

// The thread's landing buffer for reads of unknown length: at least
// `capacity` bytes, owned by the thread and valid until the next call here
// or to takeLanding(). A read lands in it, and the bytes leave either as a
// copy in a buffer of their own size or, when there are many of them, with
// the landing buffer itself (takeLanding).
std::uint8_t* landing(std::size_t capacity);
// Hands the landing buffer over to the caller; the next landing() call takes
// a fresh one.
Buffer takeLanding();

// Buffers taken on this thread less those given back on it (for tests: what
// a stream holds shows here).
std::ptrdiff_t buffersInUse();

}  // namespace multiplexer
