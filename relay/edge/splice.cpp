#include "relay/edge/splice.hpp"

#include "relay/metrics/metrics.hpp"

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "multiplexer/arrivals.hpp"
#include "multiplexer/wait_list.hpp"
#include "multiplexer/wait_to_read.hpp"
#include "relay/edge/answers.hpp"
#include "relay/edge/tls_visitor.hpp"

namespace tarvello::relay {
namespace {

using multiplexer::as_tuple;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One read from a public connection: as much as the client's reads from its
// local service, so that both directions move in frames of the same size.
constexpr std::size_t kPublicRead = 128 * 1024;

// How long a visitor that was given the relay's own answer may take to read
// it before its connection is cut.
constexpr auto kLinger = std::chrono::seconds(2);

// What the splice does to a visitor, plain or decrypted.
std::shared_ptr<Tcp::socket> socketOf(const std::shared_ptr<Tcp::socket>& v) { return v; }
std::shared_ptr<Tcp::socket> socketOf(const std::shared_ptr<TlsVisitor>& v) { return {v, &v->socket()}; }

asio::awaitable<std::error_code> sendAll(Tcp::socket& s, asio::const_buffer data) {
    auto [ec, n] = co_await asio::async_write(s, data, as_tuple(asio::use_awaitable));
    co_return ec;
}
asio::awaitable<std::error_code> sendAll(TlsVisitor& v, asio::const_buffer data) { return v.sendAll(data); }

asio::awaitable<void> endSending(Tcp::socket& s) {
    std::error_code ignored;
    s.shutdown(Tcp::socket::shutdown_send, ignored);
    co_return;
}
asio::awaitable<void> endSending(TlsVisitor& v) { return v.endSending(); }

// The relay's loops are io_contexts: a stream's listener is called on one.
asio::io_context::executor_type loopOf(const asio::any_io_executor& ex) {
    const auto* loop = ex.target<asio::io_context::executor_type>();
    if (!loop) throw std::logic_error("a public connection off the relay's loops");
    return *loop;
}

// One public connection and its stream, in the frame of splice(): both
// directions and the watch are its members and end before it does.
template <typename Visitor>
class Splice final : multiplexer::Stream::ReadableListener {
public:
    // On the loop of the visitor's socket, where it runs.
    Splice(std::shared_ptr<Visitor> visitor, multiplexer::StreamPtr stream, SpliceOptions options)
        : visitor_(std::move(visitor)), stream_(std::move(stream)), options_(std::move(options)),
          loop_(loopOf(socketOf(visitor_)->get_executor())), watch_(loop_) {
        if (options_.publics) place_ = options_.publics->add(socketOf(visitor_), stream_, &watch_);
        if (options_.drain) ++options_.drain->active;
    }
    ~Splice() {
        if (place_) options_.publics->remove(*place_);
        if (options_.drain) --options_.drain->active;
    }
    Splice(const Splice&) = delete;
    Splice& operator=(const Splice&) = delete;

    // Each direction is a coroutine of its own on the connection's loop
    // while it has bytes to move, and nothing but a wait in the loop's
    // reactor (visitor → stream) or a listener on the stream (stream →
    // visitor) while it has none; the watch is a timer's handler. This ends
    // once all have. (A parallel group would give each its own spawned
    // thread, cancellation signal and group state: a third of what an idle
    // connection holds.) A direction that throws ends the connection, so
    // that the other ends too.
    asio::awaitable<void> run() {
        const bool timed = options_.idleLimit.count() > 0 ||
                           (options_.guard && (options_.answerLimit.count() > 0 || options_.keepAliveLimit.count() > 0));
        waitForStream();
        if (timed) watch();
        // Refused before the splice: nothing more is read from the visitor.
        if (options_.refused.status) startFromVisitor();
        else waitForVisitor();
        while (!toVisitorEnded_ || !fromVisitorEnded_) co_await joined_.wait();
        ended_ = true;
        watch_.cancel();
        while (besides_ > 0) co_await joined_.wait();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void beside(asio::awaitable<void> work) {
        ++besides_;
        asio::co_spawn(loop_, std::move(work), [this](std::exception_ptr e) {
            if (e) failed(e);
            --besides_;
            joined_.notifyAll();
        });
    }

    // One direction's burst, a coroutine while it has bytes to move: once it
    // says more may come, `thenWait` parks the direction again; otherwise
    // the direction has ended.
    void burst(asio::awaitable<bool> work, void (Splice::*thenWait)(), bool& ended) {
        ++besides_;
        asio::co_spawn(loop_, std::move(work), [this, thenWait, &ended](std::exception_ptr e, bool more) {
            if (e) failed(e);
            if (more && !e) (this->*thenWait)();
            else ended = true;
            --besides_;
            joined_.notifyAll();
        });
    }

    // Stream → visitor between its bursts: a listener on the stream.
    void waitForStream() { stream_->whenReadable(loop_, this); }
    void readable() override { burst(toVisitor(), &Splice::waitForStream, toVisitorEnded_); }

    // Visitor → stream between its bursts: a wait in the reactor. (Called
    // only once a read would block: the wait ends at the next arrival.)
    void waitForVisitor() {
        multiplexer::waitToRead(*socketOf(visitor_), [this](std::error_code ec) {
            if (!ec) return startFromVisitor();
            stream_->reset();
            fromVisitorEnded_ = true;
            joined_.notifyAll();
        });
    }
    void startFromVisitor() { burst(fromVisitor(), &Splice::waitForVisitor, fromVisitorEnded_); }

    void failed(std::exception_ptr e) {
        if (!failure_) failure_ = e;
        abortConnection(socketOf(visitor_));
        stream_->reset();
    }

    // The answer to the request the guard refused.
    std::string refusalAnswer() const {
        const auto& r = options_.refused;
        return closingAnswer(r.status, r.reason, errorPage(r.status, r.detail));
    }

    // An HTTP visitor whose request went in and got nothing back yet.
    bool awaitingAnswer() const { return options_.guard && !answered_; }
    // An HTTP connection resting between an answer and the next request.
    bool resting() const {
        return options_.guard && options_.keepAliveLimit.count() > 0 && answeredSinceRequest_ && options_.guard->betweenRequests();
    }

    // Stream → visitor, while the stream has bytes for the visitor: true
    // when it has none left and more may come, false once this direction has
    // ended. Written without blocking: what the socket takes at once goes now.
    asio::awaitable<bool> toVisitor() {
        for (;;) {
            if (!stream_->readableNow()) co_return true;
            auto ec = co_await stream_->waitReadable();
            if (ec) {
                // The watch has answered the visitor and reset the stream.
                if (gaveUp_) co_return false;
                std::error_code ignored;
                if (ec == multiplexer::errc::eof) {
                    std::string msg;
                    if (options_.refused.status)
                        msg = refusalAnswer();
                    else if (awaitingAnswer())
                        msg = closingAnswer(502, "Bad Gateway", nothingAnsweredPage());
                    if (!msg.empty()) (void)co_await sendAll(*visitor_, asio::buffer(msg));
                    co_await endSending(*visitor_);
                } else {
                    socketOf(visitor_)->close(ignored);
                }
                co_return false;
            }
            // Taken out before it is written: the tunnel's client hears of
            // the room while the bytes are on their way.
            const auto piece = co_await stream_->take();
            metrics::add(metrics::here().bytesOut, piece.bytes.size());
            if (options_.publics) metrics::add(options_.publics->bytesOut, piece.bytes.size());
            // Counted all along: a refusal must know which answers are back.
            if (options_.guard)
                options_.guard->answerBytes(std::string_view(static_cast<const char*>(piece.bytes.data()), piece.bytes.size()));
            answered_ = true;
            if (!answeredSinceRequest_) {
                answeredSinceRequest_ = true;
                // The watch may now have a nearer deadline.
                watch_.cancel();
            }
            if (auto wec = co_await writeToVisitor(piece.bytes)) {
                stream_->reset();
                co_return false;
            }
            lastActivity_ = Clock::now();
            if (options_.refused.status && options_.guard->answered()) {
                // The requests before the refused one have their answers:
                // now the refusal, and the connection ends.
                const std::string msg = refusalAnswer();
                (void)co_await sendAll(*visitor_, asio::buffer(msg));
                co_await endSending(*visitor_);
                co_await stream_->close();
                co_return false;
            }
        }
    }

    // Written without blocking where the socket takes it all at once; when it
    // does not, the bytes waiting count against the tunnel's memory while
    // the visitor is slow.
    asio::awaitable<std::error_code> writeToVisitor(asio::const_buffer data) {
        std::error_code ec;
        if constexpr (std::is_same_v<Visitor, TlsVisitor>) {
            visitor_->write(data, ec);
            if (ec || visitor_->pending() == 0) co_return ec;
            if (place_) options_.publics->stalled(*place_, visitor_->pending());
            ec = co_await visitor_->flush();
            if (place_) options_.publics->moving(*place_);
            co_return ec;
        }
        auto& socket = *socketOf(visitor_);
        std::size_t sent = socket.write_some(data, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            sent = 0;
        }
        if (ec || sent == data.size()) co_return ec;
        // Each part the visitor takes is told: its wait starts again.
        if (place_) options_.publics->stalled(*place_, data.size() - sent);
        while (sent < data.size()) {
            auto [wec] = co_await socket.async_wait(Tcp::socket::wait_write, as_tuple(asio::use_awaitable));
            if (wec) {
                ec = wec;
                break;
            }
            const std::size_t n = socket.write_some(data + sent, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec.clear();
                continue;
            }
            if (ec) break;
            sent += n;
            if (place_ && n > 0 && sent < data.size()) options_.publics->tookSome(*place_, data.size() - sent);
        }
        if (place_) options_.publics->moving(*place_);
        co_return ec;
    }

    // Visitor → stream, while the visitor has sent bytes: true once a read
    // would block (and more may come), false once this direction has ended.
    // An idle connection holds no buffer: one is taken once bytes are
    // waiting, and given back after they are sent on.
    asio::awaitable<bool> fromVisitor() {
        if (options_.refused.status) {
            if (options_.guard->answered()) co_await stream_->close();
            co_return false;
        }
        for (;;) {
            auto arrived = reader_.read(*visitor_);
            if (!arrived) co_return true;
            if (arrived->ec == asio::error::eof) {
                co_await stream_->close();
                co_return false;
            }
            if (arrived->ec) {
                stream_->reset();
                co_return false;
            }
            lastActivity_ = Clock::now();
            metrics::add(metrics::here().bytesIn, arrived->size);
            if (options_.publics) metrics::add(options_.publics->bytesIn, arrived->size);
            const std::string_view bytes(reinterpret_cast<const char*>(arrived->bytes.get()), arrived->size);
            if (!options_.guard) {
                if (co_await stream_->writeAll(asio::buffer(bytes.data(), bytes.size()))) co_return false;
            } else {
                auto step = options_.guard->feed(bytes);
                if (!step.forward.empty()) {
                    answeredSinceRequest_ = false;
                    if (co_await stream_->writeAll(asio::buffer(step.forward))) co_return false;
                }
                if (step.status) {
                    // Nothing of the refused request went through. Its answer
                    // follows the answers to the requests before it: the stream
                    // stays open until they are back (the tunnel's client would
                    // end the local connection at the stream's end, before the
                    // service answers), unless there are none.
                    options_.refused = std::move(step);
                    if (options_.guard->answered()) co_await stream_->close();
                    co_return false;
                }
            }
            if (reader_.mustWait()) co_return true;
        }
    }

    // The time limits: aborts the visitor's connection once nothing has
    // moved for the idle limit, and answers 504 for a tunnel that has not
    // begun to answer within the answer limit. Waits for the nearest
    // deadline; a cancel wakes it to look at them again. Ends when both
    // directions have.
    void watch() {
        watch_.expires_at(gaveUp_ ? gaveUpAt_ + kLinger : std::min(idleDue(), answerDue()));
        ++besides_;
        watch_.async_wait([this](std::error_code ec) {
            --besides_;
            try {
                look(ec);
            } catch (...) {
                failed(std::current_exception());
            }
            joined_.notifyAll();
        });
    }

    void look(std::error_code ec) {
        if (ended_) return;
        if (ec) return watch();  // woken to look at its deadlines again
        const auto now = Clock::now();
        if (!gaveUp_ && now >= answerDue() && awaitingAnswer()) {
            beside(giveUp());
            return;
        }
        // (Read again: bytes may have moved while it waited.)
        if (!gaveUp_ && draining() && resting()) {
            // Answered and between requests: the visitor's next request
            // goes to a node that stays.
            std::error_code ignored;
            socketOf(visitor_)->shutdown(Tcp::socket::shutdown_both, ignored);
            return;
        }
        if (gaveUp_ || now >= idleDue()) {
            abortConnection(socketOf(visitor_));
            return;
        }
        watch();
    }

    // When a tunnel that has not begun to answer has taken too long.
    Clock::time_point answerDue() const {
        return awaitingAnswer() && options_.answerLimit.count() > 0 ? started_ + options_.answerLimit : Clock::time_point::max();
    }

    // When the connection has been still for too long.
    Clock::time_point idleDue() const {
        auto due = options_.idleLimit.count() > 0 ? lastActivity_ + options_.idleLimit : Clock::time_point::max();
        if (resting()) due = std::min(due, draining() ? Clock::now() : lastActivity_ + options_.keepAliveLimit);
        return due;
    }

    bool draining() const { return options_.drain && options_.drain->on; }

    // The tunnel gave nothing in time: the visitor hears so, the stream is
    // given up, and the visitor has a moment to read the answer.
    asio::awaitable<void> giveUp() {
        gaveUp_ = true;
        gaveUpAt_ = Clock::now();
        const std::string msg = closingAnswer(504, "Gateway Timeout", noAnswerInTimePage(options_.answerLimit));
        (void)co_await sendAll(*visitor_, asio::buffer(msg));
        co_await endSending(*visitor_);
        stream_->reset();
        if (!ended_) watch();
    }

    std::shared_ptr<Visitor> visitor_;
    multiplexer::StreamPtr stream_;
    SpliceOptions options_;
    asio::io_context::executor_type loop_;  // the visitor's socket's, where all of this runs
    asio::steady_timer watch_;
    const Clock::time_point started_ = Clock::now();
    Clock::time_point lastActivity_ = started_;
    bool answered_ = false;  // a byte came back through the stream
    bool answeredSinceRequest_ = false;  // and since the last bytes of a request went in
    bool gaveUp_ = false;    // the visitor got a 504 from the relay
    Clock::time_point gaveUpAt_;
    bool ended_ = false;  // both directions have ended
    std::optional<PublicConnections::Place> place_;  // among the tunnel's public connections
    int besides_ = 0;               // coroutines started beside visitor → stream, still running
    bool toVisitorEnded_ = false;
    bool fromVisitorEnded_ = false;
    multiplexer::ArrivalReader reader_{kPublicRead};  // visitor → stream's reads
    multiplexer::WaitList joined_;  // run() waits here for them
    std::exception_ptr failure_;    // the first a direction or the watch threw
};

template <typename Visitor>
asio::awaitable<void> joinUntilEnd(std::shared_ptr<Visitor> visitor, multiplexer::StreamPtr stream, SpliceOptions options) {
    // Given back after both ends are closed.
    const auto admission = std::move(options.admission);
    const auto slot = std::move(options.slot);
    {
        Splice<Visitor> joined(visitor, stream, std::move(options));
        co_await joined.run();
    }
    co_await stream->close();
    std::error_code ignored;
    socketOf(visitor)->close(ignored);
}

}  // namespace

asio::awaitable<void> splice(Tcp::socket socket, multiplexer::StreamPtr stream, SpliceOptions options) {
    auto visitor = std::make_shared<Tcp::socket>(std::move(socket));
    // Both directions use it without blocking: the reader reads what has
    // arrived, the writer writes what the socket takes at once.
    std::error_code nonBlocking;
    visitor->non_blocking(true, nonBlocking);
    return joinUntilEnd(std::move(visitor), std::move(stream), std::move(options));
}

asio::awaitable<void> splice(std::shared_ptr<TlsVisitor> visitor, multiplexer::StreamPtr stream, SpliceOptions options) {
    return joinUntilEnd(std::move(visitor), std::move(stream), std::move(options));
}

}  // namespace tarvello::relay
