#include "multiplexer/session.hpp"

#include "multiplexer/buffers.hpp"
#include "multiplexer/fifo.hpp"
#include "multiplexer/wait_list.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace multiplexer {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
constexpr auto kNever = TimePoint::max();
constexpr std::size_t kReadBufferSize = 4096;
// Payload bytes the queue holds as copies (Settings::queueSmallWrites);
// past this, a small frame waits for the writer like a large one.
constexpr std::size_t kQueuedCopyLimit = 1024 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kZeroCopyPayload = 16 * 1024;
// A batch ends once it holds kWriteBatch; the frame that crosses it brings
// its header and at most a small payload more.
constexpr std::size_t kWriteBufferSize = kWriteBatch + kHeaderSize + kZeroCopyPayload;
constexpr std::uint32_t kLastStreamID = 4294967294u;
// A stream's receive window doubles (up to Settings::maxStreamWindowSize)
// when the peer used half of it up sooner than twice the round trip: the
// window, not the reader, is then what holds the stream back. Until a ping
// has measured the round trip, this stands in for it.
constexpr auto kAssumedRoundTrip = std::chrono::milliseconds(1);

// A frame waiting for the writer. The payload points into the sender's
// buffer while the sender waits; a sender that gives up first moves it into
// `owned`, unless the writer is already writing it. A small payload is in
// `owned` from the start (`copied`), and nobody waits for it.
struct OutFrame {
    std::array<std::uint8_t, kHeaderSize> header{};
    const std::uint8_t* payload = nullptr;
    std::size_t payloadSize = 0;
    std::vector<std::uint8_t> owned;
    bool copied = false;
    // In the waiting room: its sender waits for room in the queue (or, for a
    // control frame sent without waiting, nobody does: `parked`).
    bool waitingForRoom = false;
    bool parked = false;
    bool inProgress = false;
    bool done = false;
    // A sender waits for it until `deadline` (the session's send watch wakes it then).
    bool waited = false;
    TimePoint deadline = kNever;
    std::error_code ec;
    WaitList doneWait;
};

struct Chunk {
    Buffer data;
    std::size_t size = 0;
    std::size_t offset = 0;
};

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

// A read that ended because the connection was closed, by either side: not
// worth a diagnostic line.
bool quietReadError(const std::error_code& ec) {
    if (ec == asio::error::eof || ec == errc::eof || ec == asio::error::operation_aborted) return true;
    if (ec == std::errc::connection_reset || ec == std::errc::connection_aborted || ec == std::errc::broken_pipe ||
        ec == std::errc::not_connected || ec == std::errc::bad_file_descriptor)
        return true;
    // A peer that drops TLS without close_notify ends like any other close
    // (asio's TLS stream category, stream_truncated; named here so that the
    // session needs no TLS headers).
    return std::string_view(ec.category().name()) == "asio.ssl.stream" && ec.value() == 1;
}

}  // namespace

struct Stream::Impl {
    std::shared_ptr<SessionImpl> session;
    std::uint32_t id = 0;
    StreamState state = StreamState::Init;
    std::uint16_t pendingFlags = 0;  // SYN/ACK not yet sent
    bool acked = false;              // for client-opened streams: the peer answered
    // Every stream starts at the protocol's window, whatever this side may
    // grow it to: a larger one is granted to the peer by window updates, so
    // that this side never counts on window the peer was not told about.
    std::uint32_t recvWindow = kInitialWindow;
    std::uint32_t sendWindow = kInitialWindow;
    // The receive window this side grants, and when it last returned window.
    std::uint32_t window = kInitialWindow;
    TimePoint lastUpdate{};
    std::vector<Chunk> chunks;
    std::size_t chunkHead = 0;
    std::size_t bufferedBytes = 0;
    WaitList readWait;
    WaitList writeWait;
    std::unique_ptr<asio::steady_timer> closeTimer;
    std::unique_ptr<asio::steady_timer> openTimer;

    void cancelTimers() {
        if (closeTimer) closeTimer->cancel();
        if (openTimer) openTimer->cancel();
    }

    bool windowToReturn() const;

    void push(Chunk c) {
        bufferedBytes += c.size;
        chunks.push_back(std::move(c));
    }
    void drop(std::size_t n) {
        bufferedBytes -= n;
        while (n > 0 && chunkHead < chunks.size()) {
            Chunk& c = chunks[chunkHead];
            std::size_t take = std::min(n, c.size - c.offset);
            c.offset += take;
            n -= take;
            if (c.offset == c.size) {
                // A buffer goes back as soon as its bytes are read: a stream
                // that is never read empty still holds only unread bytes.
                c.data.reset();
                ++chunkHead;
            }
        }
        if (chunkHead == chunks.size()) {
            // Release everything once drained, so an idle stream holds nothing.
            std::vector<Chunk>().swap(chunks);
            chunkHead = 0;
        } else if (chunkHead >= 16 && chunkHead * 2 >= chunks.size()) {
            // Nor does the list of read chunks grow with it.
            chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(chunkHead));
            chunkHead = 0;
        }
    }
    void notifyAll() {
        readWait.notifyAll();
        writeWait.notifyAll();
    }
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
public:
    SessionImpl(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Settings settings, bool client)
        : ex_(std::move(ex)), conn_(std::move(conn)), settings_(std::move(settings)), nextID_(client ? 1 : 2),
          keepAliveTimer_(ex_), sendWatch_(ex_) {
        remote_ = conn_->remoteAddress();
    }

    void start() {
        auto self = shared_from_this();
        spawnTask([self]() { return self->reader(); });
        spawnTask([self]() { return self->writer(); });
        if (settings_.enableKeepAlive) keepAlive();
    }

    // ---- diagnostics ----------------------------------------------------
    void diag(const std::string& level, const std::string& text) {
        std::string line = timestamp() + " [" + level + "] multiplexer: " + text;
        if (settings_.diagnostics) {
            settings_.diagnostics(line);
        } else {
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }

    // ---- end of the session ---------------------------------------------
    void end(std::error_code reason) {
        if (ended_) return;
        ended_ = true;
        endReason_ = reason;
        conn_->close();
        keepAliveTimer_.cancel();
        sendWatch_.cancel();
        for (auto& [id, s] : streams_) {
            if (s->state != StreamState::Reset) s->state = StreamState::Closed;
            s->cancelTimers();
            s->notifyAll();
        }
        streams_.clear();
        inflight_.clear();
        acceptQueue_.clear();
        for (auto& f : sendQueue_) {
            f->done = true;
            f->ec = errc::session_shutdown;
            f->doneWait.notifyAll();
        }
        sendQueue_.clear();
        for (auto& f : waitingRoom_) {
            f->waitingForRoom = false;
            f->done = true;
            f->ec = errc::session_shutdown;
            f->doneWait.notifyAll();
        }
        waitingRoom_.clear();
        parkedControls_ = 0;
        queuedCopies_ = 0;
        for (auto& [id, p] : pings_) p->notifyAll();
        acceptWait_.notifyAll();
        openWait_.notifyAll();
        spaceWait_.notifyAll();
        writerWake_.notifyAll();
        doneWait_.notifyAll();
        if (endWatch_) endWatch_->cancel();  // runs whenEnded()'s handler
    }

    // ---- sending ------------------------------------------------------------
    enum class Mode { Wait, NoWait };

    asio::awaitable<std::error_code> send(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                                          const std::uint8_t* payload, Mode mode) {
        if (ended_) co_return errc::session_shutdown;
        if (mode == Mode::Wait && bulkFrame(type, flags, length) && sendQueue_.empty() && waitingRoom_.empty() &&
            writing_.empty() && !senderWriting_)
            co_return co_await writeItself(type, flags, id, length, payload);
        const TimePoint deadline = Clock::now() + settings_.connectionWriteTimeout;
        auto frame = std::make_shared<OutFrame>();
        frame->header = Header{kProtocolVersion, static_cast<std::uint8_t>(type), flags, id, length}.encode();
        if (type == FrameType::Data) {
            frame->payload = payload;
            frame->payloadSize = length;
        }
        if (noRoom() && mode == Mode::NoWait && type != FrameType::Data) {
            // A control frame whose sender does not wait (an answer to a
            // new stream, a reset, a ping reply) waits in the room alone: an
            // accept that waited for its answer's turn behind hundreds of
            // queued answers would take new streams one per write. Its place
            // in line still puts it before the stream's first data. A peer
            // that keeps asking while it reads nothing would make such
            // frames pile up without end, so past a bound the session ends.
            if (parkedControls_ >= kDetachedLimit) {
                diag("ERR", "too many unsent control replies; closing the session");
                end(errc::control_backlog);
                co_return errc::control_backlog;
            }
            ++parkedControls_;
            frame->waitingForRoom = true;
            frame->parked = true;
            waitingRoom_.push_back(frame);
            co_return std::error_code{};
        }
        if (mode == Mode::Wait && type == FrameType::Data && length >= kZeroCopyPayload) {
            // A large frame of a bulk transfer takes room only when no
            // smaller frame waits for it: requests and answers go first, and
            // among bulk transfers the streams that keep up take room as it
            // comes (a visitor who reads is not held behind the downloads of
            // hundreds who do not, whose windows run out soon enough).
            while (noRoom()) {
                if (ended_) co_return errc::session_shutdown;
                if (Clock::now() >= deadline) co_return errc::connection_write_timeout;
                // Parked, not on a timer of its own; the send watch wakes
                // it at its deadline.
                watchSends(deadline);
                co_await spaceWait_.wait();
            }
            if (ended_) co_return errc::session_shutdown;
            sendQueue_.push_back(frame);
            writerWake_.notifyAll();
        } else if (noRoom()) {
            // No room: the frame waits its turn in the waiting room, and the
            // writer moves it into the queue as room comes, in the order the
            // frames came. Senders that found no room are never overtaken by
            // later ones: with hundreds of streams sending at once, a sender
            // that had to wait again behind every newcomer could wait for
            // hundreds of milliseconds while the others went by.
            frame->waitingForRoom = true;
            frame->waited = true;
            frame->deadline = deadline;
            waitingRoom_.push_back(frame);
            while (frame->waitingForRoom) {
                if (ended_) co_return errc::session_shutdown;
                if (Clock::now() >= deadline) {
                    waitingRoom_.erase(std::find(waitingRoom_.begin(), waitingRoom_.end(), frame));
                    frame->waitingForRoom = false;
                    co_return errc::connection_write_timeout;
                }
                // Parked, not on a timer of its own: hundreds of streams may
                // wait for room at once. The send watch wakes them at deadlines.
                watchSends(deadline);
                co_await frame->doneWait.wait();
            }
            if (ended_) co_return errc::session_shutdown;
        } else {
            sendQueue_.push_back(frame);
            writerWake_.notifyAll();
        }
        // In the queue from here on. The writer may already be writing a
        // frame it let in from the waiting room; its sender then stays until
        // the write is done.
        if (settings_.queueSmallWrites && mode == Mode::Wait && type == FrameType::Data && length < kZeroCopyPayload &&
            queuedCopies_ < kQueuedCopyLimit && !frame->inProgress && !frame->done) {
            // A small payload (a request, an answer) is copied, and its
            // sender goes on at once: waiting for the writer would cost a
            // park and a resume per request, and the writer copies such a
            // payload into its batch anyway. The bound on copies and the
            // stream's window still hold a fast sender back.
            frame->owned.assign(payload, payload + length);
            frame->payload = frame->owned.data();
            frame->copied = true;
            queuedCopies_ += length;
            mode = Mode::NoWait;
        }
        if (mode == Mode::NoWait) co_return std::error_code{};
        frame->waited = true;
        frame->deadline = deadline;
        watchSends(deadline);
        while (!frame->done) {
            if (Clock::now() >= deadline) {
                if (!frame->inProgress) {
                    // Still queued: it goes out later with a private copy.
                    frame->owned.assign(frame->payload, frame->payload + frame->payloadSize);
                    frame->payload = frame->owned.data();
                    co_return errc::connection_write_timeout;
                }
                // Being written from our buffer: stay until the writer lets go.
                while (!frame->done) co_await frame->doneWait.wait();
                co_return frame->ec ? frame->ec : make_error_code(errc::connection_write_timeout);
            }
            co_await frame->doneWait.wait();
        }
        co_return frame->ec;
    }

    // The frames of a bulk transfer: large Data frames and the window
    // updates that answer them.
    static bool bulkFrame(FrameType type, std::uint16_t flags, std::uint32_t length) {
        return (type == FrameType::Data && length >= kZeroCopyPayload) || (type == FrameType::WindowUpdate && flags == 0);
    }

    // A frame must wait: the queue is full, or frames wait for room already.
    bool noRoom() const { return !waitingRoom_.empty() || sendQueue_.size() >= settings_.sendQueueCapacity; }

    // Room in the queue goes to the frames of the waiting room, first come
    // first in; room left over goes to a bulk sender waiting for it.
    void letInFromWaitingRoom() {
        while (!waitingRoom_.empty() && sendQueue_.size() < settings_.sendQueueCapacity) {
            auto frame = std::move(waitingRoom_.front());
            waitingRoom_.pop_front();
            frame->waitingForRoom = false;
            if (frame->parked) --parkedControls_;
            sendQueue_.push_back(frame);
            frame->doneWait.notifyAll();
        }
        if (!noRoom()) spaceWait_.notifyOne();
    }

    // A bulk frame with nothing ahead of it and the writer idle: the sender
    // writes it itself. Through the writer it would go out just the same, at
    // once and as one write, but only after two trips through the event
    // loop (the writer's wake-up, then the sender's); a bulk transfer pays
    // them for every frame. The writer leaves the connection alone meanwhile,
    // and frames queued behind this one wait for it. Small frames still go
    // through the writer, where those of many streams share a write.
    asio::awaitable<std::error_code> writeItself(FrameType type, std::uint16_t flags, std::uint32_t id,
                                                 std::uint32_t length, const std::uint8_t* payload) {
        senderWriting_ = true;
        const TimePoint deadline = Clock::now() + settings_.connectionWriteTimeout;
        const auto header = Header{kProtocolVersion, static_cast<std::uint8_t>(type), flags, id, length}.encode();
        const std::size_t parts = type == FrameType::Data ? 2 : 1;
        const std::array<asio::const_buffer, 2> bufs{asio::buffer(header), asio::const_buffer(payload, parts == 2 ? length : 0)};
        auto ec = co_await conn_->writeAll(std::span<const asio::const_buffer>(bufs.data(), parts));
        senderWriting_ = false;
        if (!sendQueue_.empty()) writerWake_.notifyAll();
        if (ec) co_return writeFailed(ec);
        // As for a frame the writer took at once: one written after the
        // write time-out has still failed its sender.
        co_return Clock::now() >= deadline ? make_error_code(errc::connection_write_timeout) : ec;
    }

    // A write on the connection failed: the session ends with that error.
    // Returns what the frames' senders hear ("session shutdown" when the
    // session had ended already, and the write failed because of it).
    std::error_code writeFailed(std::error_code ec) {
        if (ended_) return errc::session_shutdown;
        diag("ERR", "failed to write frame: " + ec.message());
        end(ec);
        return ec;
    }

    // A sender waiting for its frame, or for room in the queue, is woken at
    // its deadline by one timer for the whole session, not a timer of its
    // own: the watch is set for the earliest deadline of a waiting sender
    // and, when it fires, wakes those that are due and sets itself for the
    // next. (Those waiting for room are all woken; each looks at its own
    // deadline and waits again, setting the watch for it.)
    void watchSends(TimePoint deadline) {
        if (sendWatchSet_ && sendWatchAt_ <= deadline) return;
        sendWatchSet_ = true;
        sendWatchAt_ = deadline;
        sendWatch_.expires_at(deadline);  // (a wait already set ends as aborted)
        sendWatch_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || self->ended_) return;
            self->sendWatchSet_ = false;
            self->sendsDue();
        });
    }

    void sendsDue() {
        const TimePoint now = Clock::now();
        TimePoint next = kNever;
        auto look = [&](const std::shared_ptr<OutFrame>& f) {
            if (!f->waited || f->done) return;
            if (f->deadline <= now) f->doneWait.notifyAll();
            else next = std::min(next, f->deadline);
        };
        for (const auto& f : sendQueue_) look(f);
        for (const auto& f : writing_) look(f);
        for (const auto& f : waitingRoom_) look(f);
        spaceWait_.notifyAll();
        if (next != kNever) watchSends(next);
    }

    // Control replies (ping answers, window updates, resets) go out from
    // tasks of their own. A peer that keeps asking while it reads nothing
    // would make them pile up without end, so past a bound the session ends.
    void sendDetached(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, const char* what) {
        if (ended_) return;
        if (detachedPending_ >= kDetachedLimit) {
            diag("ERR", std::string("too many unsent control replies; closing the session (") + what + ")");
            end(errc::control_backlog);
            return;
        }
        ++detachedPending_;
        auto self = shared_from_this();
        asio::co_spawn(
            ex_,
            [self, type, flags, id, length, what]() -> asio::awaitable<void> {
                auto ec = co_await self->send(type, flags, id, length, nullptr, Mode::NoWait);
                --self->detachedPending_;
                if (ec && ec != errc::session_shutdown) self->diag("ERR", std::string("failed to send ") + what + ": " + ec.message());
            },
            [](std::exception_ptr) {});
    }

    asio::awaitable<void> writer() {
        auto& batch = writing_;
        while (!ended_) {
            if (sendQueue_.empty() || senderWriting_) {
                // A session with nothing to write holds no batch: an idle
                // tunnel that once moved a burst would otherwise keep its
                // size for the rest of its life.
                writeBuf_.reset();
                if (batch.capacity() > kKeptBatchFrames) std::vector<std::shared_ptr<OutFrame>>().swap(batch);
                co_await writerWake_.wait();
                continue;
            }
            // Frames waiting together go out in one write: one system call and,
            // over TLS, full records instead of a record per header.
            // A large payload is not copied: it follows the batch as a buffer of its own.
            batch.clear();
            if (!writeBuf_) writeBuf_ = takeBuffer(kWriteBufferSize);
            std::uint8_t* const out = writeBuf_.get();
            std::size_t written = 0;
            asio::const_buffer tail;
            while (!sendQueue_.empty() && (batch.empty() || written < kWriteBatch)) {
                auto frame = sendQueue_.front();
                sendQueue_.pop_front();
                letInFromWaitingRoom();
                if (frame->copied) queuedCopies_ -= frame->payloadSize;
                frame->inProgress = true;
                std::memcpy(out + written, frame->header.data(), frame->header.size());
                written += frame->header.size();
                const bool large = frame->payloadSize >= kZeroCopyPayload;
                if (large) tail = asio::const_buffer(frame->payload, frame->payloadSize);
                else if (frame->payloadSize > 0) {
                    std::memcpy(out + written, frame->payload, frame->payloadSize);
                    written += frame->payloadSize;
                }
                batch.push_back(std::move(frame));
                if (large) break;
            }
            const std::array<asio::const_buffer, 2> bufs{asio::const_buffer(out, written), tail};
            auto ec = co_await conn_->writeAll(std::span<const asio::const_buffer>(bufs.data(), tail.size() ? 2 : 1));
            if (ec) ec = writeFailed(ec);
            for (auto& frame : batch) {
                frame->inProgress = false;
                frame->done = true;
                frame->ec = ec;
                frame->doneWait.notifyAll();
            }
            batch.clear();
        }
    }

    // ---- receiving ----------------------------------------------------------
    asio::awaitable<std::error_code> readFull(std::uint8_t* dst, std::size_t n) {
        std::size_t have = readLen_ - readPos_;
        std::size_t take = std::min(n, have);
        if (take > 0) std::memcpy(dst, readBuf_.get() + readPos_, take);
        readPos_ += take;
        dst += take;
        n -= take;
        if (readPos_ == readLen_) readBuf_.reset();
        if (n >= kReadBufferSize) {
            // Large payloads go straight into their destination.
            while (n > 0) {
                auto [ec, got] = co_await conn_->readSome(asio::buffer(dst, n));
                if (ec) co_return mapReadError(ec);
                dst += got;
                n -= got;
            }
            co_return std::error_code{};
        }
        if (n == 0) co_return std::error_code{};
        // Nothing is left over: the buffer is taken once bytes are there,
        // so that a session waiting for its next frame holds none.
        readPos_ = 0;
        readLen_ = 0;
        if (auto ec = co_await conn_->waitReadable()) co_return mapReadError(ec);
        readBuf_ = takeBuffer(kReadBufferSize);
        while (readLen_ < n) {
            auto [ec, got] = co_await conn_->readSome(asio::buffer(readBuf_.get() + readLen_, kReadBufferSize - readLen_));
            if (ec) {
                readBuf_.reset();
                readLen_ = 0;
                co_return mapReadError(ec);
            }
            readLen_ += got;
        }
        std::memcpy(dst, readBuf_.get(), n);
        readPos_ = n;
        if (readPos_ == readLen_) readBuf_.reset();
        co_return std::error_code{};
    }

    static std::error_code mapReadError(std::error_code ec) {
        if (ec == asio::error::eof) return errc::eof;
        return ec;
    }

    asio::awaitable<std::error_code> discard(std::size_t n) {
        std::uint8_t scratch[kReadBufferSize];
        while (n > 0) {
            std::size_t step = std::min(n, sizeof scratch);
            if (auto ec = co_await readFull(scratch, step)) co_return ec;
            n -= step;
        }
        co_return std::error_code{};
    }

    asio::awaitable<void> protocolError(std::error_code reason) {
        // The peer hears why before the connection goes.
        co_await send(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::ProtocolError), nullptr, Mode::Wait);
        end(reason);
    }

    asio::awaitable<void> reader() {
        std::uint8_t raw[kHeaderSize];
        while (!ended_) {
            if (auto ec = co_await readFull(raw, kHeaderSize)) {
                if (ended_) break;
                if (!quietReadError(ec)) diag("ERR", "failed to read header: " + ec.message());
                end(ec);
                break;
            }
            Header h = Header::decode(raw);
            if (h.version != kProtocolVersion) {
                diag("ERR", "invalid protocol version: " + std::to_string(h.version));
                end(errc::invalid_protocol_version);
                break;
            }
            if (h.type > static_cast<std::uint8_t>(FrameType::GoAway)) {
                diag("ERR", "invalid message type: " + std::to_string(h.type));
                end(errc::invalid_msg_type);
                break;
            }
            switch (static_cast<FrameType>(h.type)) {
                case FrameType::Data:
                case FrameType::WindowUpdate:
                    co_await handleStreamFrame(h);
                    break;
                case FrameType::Ping:
                    handlePing(h);
                    break;
                case FrameType::GoAway:
                    handleGoAway(h);
                    break;
            }
        }
    }

    void handlePing(const Header& h) {
        if (h.flags & flag::SYN) {
            // From a task of its own: the reader never waits for the writer.
            sendDetached(FrameType::Ping, flag::ACK, 0, h.length, "ping reply");
            return;
        }
        if (h.flags & flag::ACK) {
            if (auto it = pings_.find(h.length); it != pings_.end()) {
                answered_.insert(h.length);
                it->second->notifyAll();
            }
        }
    }

    void handleGoAway(const Header& h) {
        switch (h.length) {
            case 0:
                diag("WARN", "received go away (normal): no new streams from this side");
                remoteGoAway_ = true;
                break;
            case 1:
                diag("ERR", "received go away: protocol error");
                end(errc::goaway_protocol_error);
                break;
            case 2:
                diag("ERR", "received go away: internal error");
                end(errc::goaway_internal_error);
                break;
            default:
                diag("ERR", "received go away with unexpected code " + std::to_string(h.length));
                end(errc::unexpected_goaway);
        }
    }

    asio::awaitable<void> handleStreamFrame(const Header& h) {
        const bool isData = h.type == static_cast<std::uint8_t>(FrameType::Data);
        std::shared_ptr<Stream::Impl> s;
        if (h.flags & flag::SYN) {
            if (streams_.contains(h.streamID)) {
                diag("ERR", "duplicate stream declared: " + std::to_string(h.streamID));
                co_await protocolError(errc::duplicate_stream);
                co_return;
            }
            if (refusing_ || acceptQueue_.size() >= static_cast<std::size_t>(settings_.acceptBacklog)) {
                if (!refusing_) diag("WARN", "backlog exceeded, forced to send reset for stream " + std::to_string(h.streamID));
                sendDetached(FrameType::WindowUpdate, flag::RST, h.streamID, 0, "stream reset");
                if (isData && h.length > 0)
                    if (auto ec = co_await discard(h.length)) fail(ec);
                co_return;
            }
            s = newStream(h.streamID, StreamState::SynReceived);
            s->pendingFlags = flag::ACK;
            streams_.emplace(h.streamID, s);
            acceptQueue_.push_back(s);
            acceptWait_.notifyAll();
        } else if (auto it = streams_.find(h.streamID); it != streams_.end()) {
            s = it->second;
        }

        if (!s) {
            if (isData && h.length > 0) {
                diag("WARN", "discarding data for stream " + std::to_string(h.streamID) + ": not registered");
                if (auto ec = co_await discard(h.length)) fail(ec);
            } else {
                diag("WARN", "frame for missing stream " + std::to_string(h.streamID));
            }
            co_return;
        }

        if (auto ec = processFlags(*s, h.flags)) {
            co_await protocolError(ec);
            co_return;
        }

        if (!isData) {
            s->sendWindow += h.length;
            s->writeWait.notifyAll();
            co_return;
        }
        if (h.length == 0) co_return;
        if (h.length > s->recvWindow) {
            diag("ERR", "receive window exceeded (stream " + std::to_string(h.streamID) + ", remaining " +
                            std::to_string(s->recvWindow) + ", frame " + std::to_string(h.length) + ")");
            co_await protocolError(errc::recv_window_exceeded);
            co_return;
        }
        Chunk c;
        c.data = takeBuffer(h.length);
        c.size = h.length;
        if (auto ec = co_await readFull(c.data.get(), h.length)) {
            if (!ended_) {
                diag("ERR", "failed to read stream data: " + ec.message());
                co_await protocolError(ec);
            }
            co_return;
        }
        s->recvWindow -= h.length;
        // A stream that was reset or forgotten meanwhile drops the bytes.
        if (s->state == StreamState::Reset || s->state == StreamState::Closed) co_return;
        s->push(std::move(c));
        s->readWait.notifyAll();
    }

    void fail(std::error_code ec) {
        if (!ended_) end(ec);
    }

    std::error_code processFlags(Stream::Impl& s, std::uint16_t flags) {
        if (flags & flag::ACK) {
            if (s.state == StreamState::SynSent) s.state = StreamState::Established;
            establish(s);
        }
        if (flags & flag::FIN) {
            switch (s.state) {
                case StreamState::SynSent:
                case StreamState::SynReceived:
                case StreamState::Established:
                    s.state = StreamState::RemoteClose;
                    establish(s);
                    s.notifyAll();
                    break;
                case StreamState::LocalClose:
                    s.state = StreamState::Closed;
                    if (s.closeTimer) s.closeTimer->cancel();
                    forget(s.id);
                    s.notifyAll();
                    break;
                default:
                    diag("ERR", "unexpected FIN flag in state " + std::to_string(static_cast<int>(s.state)));
                    return errc::unexpected_flag;
            }
        }
        if (flags & flag::RST) {
            s.state = StreamState::Reset;
            establish(s);
            if (s.closeTimer) s.closeTimer->cancel();
            forget(s.id);
            s.notifyAll();
        }
        return {};
    }

    // A client-opened stream counts against the open backlog until the peer answers.
    void establish(Stream::Impl& s) {
        if (s.acked) return;
        s.acked = true;
        if (s.openTimer) s.openTimer->cancel();
        if (inflight_.erase(s.id)) openWait_.notifyOne();
        dropRoomOnceEmpty(inflight_);
    }

    void forget(std::uint32_t id) {
        streams_.erase(id);
        if (inflight_.erase(id)) openWait_.notifyOne();
        dropRoomOnceEmpty(streams_);
        dropRoomOnceEmpty(inflight_);
    }

    // A table's buckets stay at the most it ever held: a session that once
    // carried hundreds of streams at a time gives that room back once they
    // are all gone, instead of keeping it while it idles.
    template <typename Table>
    static void dropRoomOnceEmpty(Table& table) {
        constexpr std::size_t kKeptBuckets = 64;
        if (table.empty() && table.bucket_count() > kKeptBuckets) Table().swap(table);
    }

    // ---- keep-alive -----------------------------------------------------
    // Between pings the keep-alive is a timer's handler, counted as a task;
    // each ping is a task of its own. (A coroutine waiting the interval out
    // would be most of what an idle session's tasks hold.)
    void keepAlive() {
        ++tasks_;
        keepAliveTimer_.expires_after(settings_.keepAliveInterval);
        keepAliveTimer_.async_wait([self = shared_from_this()](std::error_code) {
            if (!self->ended_) self->spawnTask([self]() { return self->keepAlivePing(); });
            self->taskEnded();
        });
    }

    asio::awaitable<void> keepAlivePing() {
        auto [ec, answered] = co_await pingOnce(settings_.connectionWriteTimeout);
        if (ended_) co_return;
        if (!answered) {
            diag("ERR", "keepalive failed: " + (ec ? ec.message() : std::string("no ping reply")));
            end(errc::keepalive_timeout);
            co_return;
        }
        keepAlive();
    }

    // One ping: the send's error, and whether the reply came within `limit`.
    asio::awaitable<std::pair<std::error_code, bool>> pingOnce(std::chrono::milliseconds limit) {
        std::uint32_t value = pingID_++;
        auto waiter = std::make_shared<WaitList>();
        pings_[value] = waiter;
        const TimePoint sent = Clock::now();
        auto ec = co_await send(FrameType::Ping, flag::SYN, 0, value, nullptr, Mode::Wait);
        if (!ec) {
            const TimePoint deadline = Clock::now() + limit;
            while (!ended_ && !answered_.contains(value) && Clock::now() < deadline) co_await waiter->waitUntil(ex_, deadline);
        }
        bool ok = !ec && !ended_ && answered_.contains(value);
        if (ok) roundTrip_ = std::max<Clock::duration>(Clock::now() - sent, kAssumedRoundTrip);
        pings_.erase(value);
        answered_.erase(value);
        co_return std::pair{ec, ok};
    }

    // ---- streams ----------------------------------------------------------
    std::shared_ptr<Stream::Impl> newStream(std::uint32_t id, StreamState state) {
        auto s = std::make_shared<Stream::Impl>();
        s->session = shared_from_this();
        s->id = id;
        s->state = state;
        return s;
    }

    asio::awaitable<std::pair<std::error_code, StreamPtr>> open() {
        for (;;) {
            if (ended_) co_return std::pair{make_error_code(errc::session_shutdown), StreamPtr{}};
            if (remoteGoAway_) co_return std::pair{make_error_code(errc::remote_goaway), StreamPtr{}};
            if (inflight_.size() < static_cast<std::size_t>(settings_.openBacklog)) break;
            co_await openWait_.wait();
        }
        if (nextID_ >= kLastStreamID) co_return std::pair{make_error_code(errc::streams_exhausted), StreamPtr{}};
        const std::uint32_t id = nextID_;
        nextID_ += 2;
        auto s = newStream(id, StreamState::Init);
        streams_.emplace(id, s);
        inflight_.insert(id);
        startOpenTimer(s);
        s->state = StreamState::SynSent;
        // The peer's answer is what the open waits for (the backlog), not the
        // write: the caller's first bytes follow the SYN in the queue.
        auto ec = co_await sendWindowUpdate(*s, flag::SYN, Mode::NoWait);
        if (ec) {
            forget(id);
            co_return std::pair{ec, StreamPtr{}};
        }
        co_return std::pair{std::error_code{}, StreamPtr(new Stream(s))};
    }

    void startOpenTimer(const std::shared_ptr<Stream::Impl>& s) {
        s->openTimer = std::make_unique<asio::steady_timer>(ex_, settings_.streamOpenTimeout);
        auto self = shared_from_this();
        std::weak_ptr<Stream::Impl> weak = s;
        s->openTimer->async_wait([self, weak](std::error_code ec) {
            if (ec || self->ended_) return;
            auto s = weak.lock();
            if (!s || s->acked || s->state != StreamState::SynSent) return;
            self->diag("ERR", "aborted stream open (destination=" + self->remote_ + "): timeout");
            self->end(errc::session_shutdown);
        });
    }

    asio::awaitable<std::pair<std::error_code, StreamPtr>> accept() {
        std::shared_ptr<Stream::Impl> s;
        for (;;) {
            if (ended_) co_return std::pair{endReason_, StreamPtr{}};
            if (!acceptQueue_.empty()) {
                s = acceptQueue_.front();
                acceptQueue_.pop_front();
                break;
            }
            co_await acceptWait_.wait();
        }
        // The answer is queued, not waited for: the caller's first bytes
        // follow it in the queue.
        if (auto ec = co_await sendWindowUpdate(*s, 0, Mode::NoWait)) co_return std::pair{ec, StreamPtr{}};
        co_return std::pair{std::error_code{}, StreamPtr(new Stream(s))};
    }

    // Whether an update goes out: flags wait to be sent, or at least half
    // the window can be returned.
    static bool windowUpdateDue(const Stream::Impl& s, std::uint16_t extraFlags) {
        const std::uint64_t used = s.bufferedBytes + s.recvWindow;
        return (s.pendingFlags | extraFlags) != 0 || used + s.window / 2 <= s.window;
    }
    // Returns receive window to the peer (and sends pending SYN/ACK) when
    // one is due.
    asio::awaitable<std::error_code> sendWindowUpdate(Stream::Impl& s, std::uint16_t extraFlags, Mode mode = Mode::Wait) {
        if (!windowUpdateDue(s, extraFlags)) co_return std::error_code{};
        std::uint16_t flags = static_cast<std::uint16_t>(s.pendingFlags | extraFlags);
        const std::uint64_t used = s.bufferedBytes + s.recvWindow;
        if (s.window < settings_.maxStreamWindowSize && flags == 0) {
            const TimePoint now = Clock::now();
            if (s.lastUpdate != TimePoint{} && now - s.lastUpdate < 2 * roundTrip_)
                s.window = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(std::uint64_t{s.window} * 2, settings_.maxStreamWindowSize));
            s.lastUpdate = now;
        }
        const std::uint32_t increment = used >= s.window ? 0 : static_cast<std::uint32_t>(s.window - used);
        s.recvWindow += increment;
        s.pendingFlags = 0;
        if ((flags & flag::ACK) && s.state == StreamState::SynReceived) s.state = StreamState::Established;
        co_return co_await send(FrameType::WindowUpdate, flags, s.id, increment, nullptr, mode);
    }

    asio::awaitable<void> closeStream(std::shared_ptr<Stream::Impl> s) {
        bool forgetAfter = false;
        switch (s->state) {
            case StreamState::SynSent:
            case StreamState::SynReceived:
            case StreamState::Established:
                s->state = StreamState::LocalClose;
                startCloseTimer(s);
                break;
            case StreamState::RemoteClose:
                s->state = StreamState::Closed;
                forgetAfter = true;
                break;
            default:
                co_return;
        }
        std::uint16_t flags = static_cast<std::uint16_t>(s->pendingFlags | flag::FIN);
        s->pendingFlags = 0;
        (void)co_await send(FrameType::WindowUpdate, flags, s->id, 0, nullptr, Mode::Wait);
        if (forgetAfter) forget(s->id);
        s->notifyAll();
    }

    void startCloseTimer(const std::shared_ptr<Stream::Impl>& s) {
        // A client close also ends the wait for the peer's answer to the open.
        if (s->openTimer) s->openTimer->cancel();
        s->closeTimer = std::make_unique<asio::steady_timer>(ex_, settings_.streamCloseTimeout);
        auto self = shared_from_this();
        std::weak_ptr<Stream::Impl> weak = s;
        s->closeTimer->async_wait([self, weak](std::error_code ec) {
            if (ec || self->ended_) return;
            auto s = weak.lock();
            if (!s || s->state != StreamState::LocalClose) return;
            // The peer never finished its side: give the stream up.
            s->state = StreamState::Closed;
            self->forget(s->id);
            s->notifyAll();
            self->sendDetached(FrameType::WindowUpdate, flag::RST, s->id, 0, "stream reset");
        });
    }

    // ---- task bookkeeping ------------------------------------------------
    template <typename F>
    void spawnTask(F make) {
        ++tasks_;
        auto self = shared_from_this();
        asio::co_spawn(ex_, make(), [self](std::exception_ptr) { self->taskEnded(); });
    }

    void taskEnded() {
        if (--tasks_ == 0) doneWait_.notifyAll();
    }

    asio::awaitable<std::error_code> waitClosed() {
        while (!ended_ || tasks_ > 0) co_await doneWait_.wait();
        co_return endReason_;
    }

    asio::any_io_executor ex_;
    std::unique_ptr<Conn> conn_;
    Settings settings_;
    std::string remote_;
    std::uint32_t nextID_;
    bool ended_ = false;
    bool remoteGoAway_ = false;
    bool refusing_ = false;  // refuseIncoming()
    bool sendWatchSet_ = false;
    // whenEnded()'s handler waits on this timer, which never expires: end()
    // cancels it. Held by the loop's timer queue, the handler goes with the
    // loop if the session outlives it, and with it whatever it holds (the
    // session itself, often).
    std::unique_ptr<asio::steady_timer> endWatch_;
    std::error_code endReason_;
    int tasks_ = 0;
    std::uint32_t pingID_ = 0;

    std::unordered_map<std::uint32_t, std::shared_ptr<Stream::Impl>> streams_;
    std::unordered_set<std::uint32_t> inflight_;
    Fifo<std::shared_ptr<Stream::Impl>> acceptQueue_;
    Fifo<std::shared_ptr<OutFrame>> sendQueue_;
    // Frames whose senders wait for room in sendQueue_, in the order they came.
    Fifo<std::shared_ptr<OutFrame>> waitingRoom_;
    std::size_t parkedControls_ = 0;  // control frames in waitingRoom_ nobody waits for
    std::size_t queuedCopies_ = 0;  // payload bytes of copied frames in sendQueue_
    std::unordered_map<std::uint32_t, std::shared_ptr<WaitList>> pings_;
    std::size_t detachedPending_ = 0;
    // Far above what a well-behaved peer causes: one reply per received
    // frame, and frames are read only while the writer keeps up.
    static constexpr std::size_t kDetachedLimit = 4096;
    std::unordered_set<std::uint32_t> answered_;
    // The last ping's round trip (window growth).
    Clock::duration roundTrip_ = kAssumedRoundTrip;

    // Small reads (frame heads, small payloads) land here first; taken
    // while bytes in it are still to be used.
    Buffer readBuf_;
    // The writer's batch, taken while there is something to write.
    Buffer writeBuf_;
    std::size_t readPos_ = 0;
    std::size_t readLen_ = 0;

    asio::steady_timer keepAliveTimer_;
    asio::steady_timer sendWatch_;
    TimePoint sendWatchAt_{};
    // The frames the writer is writing now; room for this many is kept
    // while the writer waits, more goes.
    std::vector<std::shared_ptr<OutFrame>> writing_;
    static constexpr std::size_t kKeptBatchFrames = 64;
    bool senderWriting_ = false;  // a sender is writing its frame itself
    WaitList acceptWait_, openWait_, spaceWait_, writerWake_, doneWait_;
};

// ---- Stream ------------------------------------------------------------------

// After bytes left a stream's buffer. Most reads free too little for an
// update; they learn so here, without starting the update's coroutine.
bool Stream::Impl::windowToReturn() const {
    return state != StreamState::Reset && state != StreamState::Closed && SessionImpl::windowUpdateDue(*this, 0);
}

std::uint32_t Stream::id() const { return impl_->id; }
StreamState Stream::state() const { return impl_->state; }
std::size_t Stream::buffered() const { return impl_->bufferedBytes; }

asio::awaitable<std::error_code> Stream::waitReadable() {
    auto& s = *impl_;
    for (;;) {
        if (s.state == StreamState::Reset) co_return errc::connection_reset;
        if (s.bufferedBytes > 0) co_return std::error_code{};
        if (s.state == StreamState::RemoteClose || s.state == StreamState::Closed) co_return errc::eof;
        co_await s.readWait.wait();
    }
}

bool Stream::readableNow() const {
    const auto& s = *impl_;
    return s.bufferedBytes > 0 || s.state == StreamState::Reset || s.state == StreamState::RemoteClose ||
           s.state == StreamState::Closed;
}

void Stream::whenReadable(asio::io_context::executor_type ex, ReadableListener* listener) {
    auto call = asio::bind_executor(ex, [listener] { listener->readable(); });
    if (readableNow()) asio::post(std::move(call));
    else impl_->readWait.asyncWait(std::move(call));
}

asio::const_buffer Stream::readable() const {
    auto& s = *impl_;
    if (s.chunkHead >= s.chunks.size()) return {};
    const Chunk& c = s.chunks[s.chunkHead];
    return asio::const_buffer(c.data.get() + c.offset, c.size - c.offset);
}

asio::awaitable<void> Stream::consume(std::size_t n) {
    auto self = impl_;
    self->drop(std::min(n, self->bufferedBytes));
    if (self->windowToReturn()) (void)co_await self->session->sendWindowUpdate(*self, 0);
}

asio::awaitable<Stream::Piece> Stream::take() {
    auto self = impl_;
    Piece piece;
    if (self->chunkHead < self->chunks.size()) {
        Chunk& c = self->chunks[self->chunkHead];
        piece.bytes = asio::const_buffer(c.data.get() + c.offset, c.size - c.offset);
        piece.buffer = std::move(c.data);
        self->drop(piece.bytes.size());
    }
    if (self->windowToReturn()) (void)co_await self->session->sendWindowUpdate(*self, 0);
    co_return piece;
}

asio::awaitable<std::pair<std::error_code, std::size_t>> Stream::readSome(asio::mutable_buffer buffer) {
    auto self = impl_;
    if (auto ec = co_await waitReadable()) co_return std::pair{ec, std::size_t{0}};
    std::size_t copied = 0;
    auto* out = static_cast<std::uint8_t*>(buffer.data());
    while (copied < buffer.size() && self->bufferedBytes > 0) {
        auto view = readable();
        std::size_t n = std::min(view.size(), buffer.size() - copied);
        std::memcpy(out + copied, view.data(), n);
        self->drop(n);
        copied += n;
    }
    if (self->windowToReturn()) (void)co_await self->session->sendWindowUpdate(*self, 0);
    co_return std::pair{std::error_code{}, copied};
}

asio::awaitable<std::error_code> Stream::writeAll(asio::const_buffer data) {
    auto self = impl_;
    auto& session = *self->session;
    auto* p = static_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        switch (self->state) {
            case StreamState::Reset: co_return errc::connection_reset;
            case StreamState::LocalClose:
            case StreamState::Closed: co_return errc::stream_closed;
            default: break;
        }
        if (self->sendWindow == 0) {
            co_await self->writeWait.wait();
            continue;
        }
        auto n = static_cast<std::uint32_t>(std::min<std::size_t>(left, self->sendWindow));
        std::uint16_t flags = self->pendingFlags;
        self->pendingFlags = 0;
        if ((flags & flag::ACK) && self->state == StreamState::SynReceived) self->state = StreamState::Established;
        self->sendWindow -= n;
        if (auto ec = co_await session.send(FrameType::Data, flags, self->id, n, p, SessionImpl::Mode::Wait)) co_return ec;
        p += n;
        left -= n;
    }
    co_return std::error_code{};
}

asio::awaitable<void> Stream::close() { co_await impl_->session->closeStream(impl_); }

void Stream::reset() {
    auto& s = *impl_;
    if (s.state == StreamState::Reset || s.state == StreamState::Closed) return;
    s.state = StreamState::Reset;
    s.cancelTimers();
    s.session->forget(s.id);
    s.notifyAll();
    s.session->sendDetached(FrameType::WindowUpdate, flag::RST, s.id, 0, "stream reset");
}

// ---- Session -----------------------------------------------------------------

std::shared_ptr<Session> Session::client(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Settings settings) {
    auto impl = std::make_shared<SessionImpl>(std::move(ex), std::move(conn), std::move(settings), true);
    impl->start();
    return std::shared_ptr<Session>(new Session(impl));
}

std::shared_ptr<Session> Session::server(asio::any_io_executor ex, std::unique_ptr<Conn> conn, Settings settings) {
    auto impl = std::make_shared<SessionImpl>(std::move(ex), std::move(conn), std::move(settings), false);
    impl->start();
    return std::shared_ptr<Session>(new Session(impl));
}

Session::~Session() = default;

asio::awaitable<std::pair<std::error_code, StreamPtr>> Session::open() { return impl_->open(); }
asio::awaitable<std::pair<std::error_code, StreamPtr>> Session::accept() { return impl_->accept(); }
void Session::close() { impl_->end(errc::session_shutdown); }
asio::awaitable<bool> Session::ping(std::chrono::milliseconds limit) {
    auto impl = impl_;
    if (impl->ended_) co_return false;
    auto [ec, answered] = co_await impl->pingOnce(limit);
    co_return answered;
}
asio::awaitable<void> Session::goAway() {
    auto impl = impl_;
    (void)co_await impl->send(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::Normal), nullptr,
                              SessionImpl::Mode::Wait);
}
void Session::closeFromAnyThread() {
    asio::post(impl_->ex_, [impl = impl_] { impl->end(errc::session_shutdown); });
}
void Session::refuseIncoming() {
    impl_->refusing_ = true;
    // Those the peer opened already are refused as they would have been.
    for (auto queued = std::exchange(impl_->acceptQueue_, {}); auto& s : queued) Stream(std::move(s)).reset();
}
void Session::whenEnded(std::function<void()> ended) {
    auto& impl = *impl_;
    if (impl.ended_) {
        asio::post(impl.ex_, std::move(ended));
        return;
    }
    impl.endWatch_ = std::make_unique<asio::steady_timer>(impl.ex_, asio::steady_timer::time_point::max());
    impl.endWatch_->async_wait([ended = std::move(ended)](std::error_code) { ended(); });
}
bool Session::isClosed() const { return impl_->ended_; }
std::error_code Session::endReason() const { return impl_->endReason_; }
asio::awaitable<std::error_code> Session::waitClosed() { return impl_->waitClosed(); }
std::size_t Session::numStreams() const { return impl_->streams_.size(); }
asio::any_io_executor Session::executor() const { return impl_->ex_; }

}  // namespace multiplexer
