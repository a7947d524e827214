// A multiplexed session: many flow-controlled byte streams over one
// connection. All operations run as coroutines on the session's executor,
// which must be a single thread; calls from other threads go through post().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "multiplexer/buffers.hpp"
#include "multiplexer/conn.hpp"
#include "multiplexer/errors.hpp"
#include "multiplexer/frame.hpp"

namespace multiplexer {

using namespace std::chrono_literals;

struct Settings {
    // Streams the peer opened that this side has not accepted yet; more are
    // refused (RST).
    int acceptBacklog = 256;
    // Streams this side opened that the peer has not answered yet; open()
    // waits while there are this many.
    int openBacklog = 256;
    std::chrono::milliseconds keepAliveInterval = 30s;
    // Hand-over and write of one frame; also the wait for a ping reply.
    std::chrono::milliseconds connectionWriteTimeout = 10s;
    // The largest receive window a stream grows to. Every stream starts at
    // the protocol's 256 KiB; above that, a stream's window doubles while the
    // peer keeps using it up within two round trips (a fast reader on a
    // distant or busy peer), so only streams held back by it grow.
    std::uint32_t maxStreamWindowSize = 256 * 1024;
    bool enableKeepAlive = true;
    // A small Data frame (under 16 KiB) is copied into the queue, and its
    // sender goes on without waiting for the write, while the copies queued
    // stay under 1 MiB. Off, every Data frame's sender waits until it has
    // been written (or the write time-out).
    bool queueSmallWrites = false;
    std::chrono::milliseconds streamOpenTimeout = 75s;
    // Frames handed to the writer at once; a sender waits for room.
    std::size_t sendQueueCapacity = 64;
    std::chrono::milliseconds streamCloseTimeout = 300s;
    // Receives each diagnostic line (without its newline); stderr when empty.
    std::function<void(const std::string&)> diagnostics;
};

inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

class Session;
class SessionImpl;

enum class StreamState { Init, SynSent, SynReceived, Established, LocalClose, RemoteClose, Closed, Reset };

class Stream {
public:
    std::uint32_t id() const;
    StreamState state() const;

    // Returns buffered bytes as soon as there are any; EOF (errc::eof) after
    // the peer's FIN once drained; errc::connection_reset after RST.
    asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(asio::mutable_buffer buffer);
    // Sends all bytes, in frames no longer than the send window; returns
    // once they are written (see Settings::queueSmallWrites for the one
    // exception).
    asio::awaitable<std::error_code> writeAll(asio::const_buffer data);
    // Half-close (FIN). Never fails towards the caller.
    asio::awaitable<void> close();
    // Abandons the stream at once (RST); the peer's reads and writes fail.
    void reset();

    // Zero-copy receive for forwarding: wait until bytes are buffered (or the
    // stream ended), look at them in place, then consume what was used.
    asio::awaitable<std::error_code> waitReadable();
    asio::const_buffer readable() const;
    asio::awaitable<void> consume(std::size_t n);
    // Or take the first run of waiting bytes out of the stream whole. The
    // window they held goes back to the peer before the caller passes them
    // on, as it would after a copy into a buffer of the caller's, but
    // without the copy: the bytes stay valid while the piece is held.
    struct Piece {
        Buffer buffer;
        asio::const_buffer bytes;
    };
    asio::awaitable<Piece> take();

    std::size_t buffered() const;

    // For a reader that waits without a coroutine of its own: whether
    // waitReadable() would return at once (bytes buffered, or the stream
    // ended), and a call of `listener->readable()` on the loop `ex` once it
    // would (posted at once if it would now). The listener must outlive the
    // wait; the loop's end drops it uncalled.
    struct ReadableListener {
        virtual void readable() = 0;

    protected:
        ~ReadableListener() = default;
    };
    bool readableNow() const;
    void whenReadable(asio::io_context::executor_type ex, ReadableListener* listener);

private:
    friend class SessionImpl;
    friend class Session;
    struct Impl;
    explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

using StreamPtr = std::shared_ptr<Stream>;

class Session {
public:
    // The client opens odd stream IDs, the server even ones. Starts the
    // reader, writer and keep-alive tasks at once.
    static std::shared_ptr<Session> client(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Settings settings = {});
    static std::shared_ptr<Session> server(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Settings settings = {});
    ~Session();

    asio::awaitable<std::pair<std::error_code, StreamPtr>> open();
    asio::awaitable<std::pair<std::error_code, StreamPtr>> accept();
    // Ends the session with "session shutdown"; idempotent. Executor thread only.
    void close();
    // Sends a ping; true when the peer answered within `limit`.
    asio::awaitable<bool> ping(std::chrono::milliseconds limit);
    // Tells the peer that no new streams will come from this side (GOAWAY,
    // normal); the session stays up until closed.
    asio::awaitable<void> goAway();
    // Safe from any thread.
    void closeFromAnyThread();
    bool isClosed() const;
    std::error_code endReason() const;
    // Completes once the session has ended and its tasks have stopped.
    asio::awaitable<std::error_code> waitClosed();
    // From now on every stream the peer opens is reset at once, unaccepted:
    // for a side that accepts nothing more, without a coroutine waiting in
    // accept() to turn them away. Executor thread only.
    void refuseIncoming();
    // `ended` runs on the session's loop once the session has ended (at once,
    // posted, if it has). One call per session. What it holds is let go
    // after it has run, or with the loop if that ends first (so it may hold
    // the session). Executor thread only.
    void whenEnded(std::function<void()> ended);
    std::size_t numStreams() const;
    asio::any_io_executor executor() const;

private:
    explicit Session(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<SessionImpl> impl_;
};

}  // namespace multiplexer
