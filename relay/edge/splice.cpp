#include "relay/edge/splice.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "multiplexer/arrivals.hpp"
#include "multiplexer/wait_to_read.hpp"
#include "relay/edge/answers.hpp"

namespace tarvello::relay {
namespace {

using namespace asio::experimental::awaitable_operators;
using multiplexer::as_tuple;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One read from a public connection: as much as the client's reads from its
// local service, so that both directions move in frames of the same size.
constexpr std::size_t kPublicRead = 128 * 1024;

// One public connection and its stream, in the frame of splice(): both
// directions and the idle watch are its members and end before it does.
class Splice {
public:
    Splice(asio::any_io_executor loop, std::shared_ptr<Tcp::socket> visitor, multiplexer::StreamPtr stream, SpliceOptions options)
        : visitor_(std::move(visitor)), stream_(std::move(stream)), options_(std::move(options)), idle_(loop) {}

    asio::awaitable<void> run() {
        if (options_.idleLimit.count() > 0) co_await (bothDirections() && watchIdle());
        else co_await bothDirections();
    }

private:
    asio::awaitable<void> bothDirections() {
        co_await (toVisitor() && fromVisitor());
        idle_.cancel();
    }

    // Stream → visitor. Written without blocking: what the socket takes at
    // once goes now.
    asio::awaitable<void> toVisitor() {
        for (;;) {
            auto ec = co_await stream_->waitReadable();
            if (ec) {
                std::error_code ignored;
                if (ec == multiplexer::errc::eof) {
                    if (refusal_.status) {
                        const std::string msg =
                            closingAnswer(refusal_.status, refusal_.reason, errorPage(refusal_.status, refusal_.detail));
                        (void)co_await asio::async_write(*visitor_, asio::buffer(msg), as_tuple(asio::use_awaitable));
                    }
                    visitor_->shutdown(Tcp::socket::shutdown_send, ignored);
                } else {
                    visitor_->close(ignored);
                }
                co_return;
            }
            // Taken out before it is written: the tunnel's client hears of
            // the room while the bytes are on their way.
            const auto piece = co_await stream_->take();
            auto [wec, n] = co_await multiplexer::writeAllNow(*visitor_, piece.bytes);
            if (wec) {
                stream_->reset();
                co_return;
            }
            lastActivity_ = Clock::now();
        }
    }

    // Visitor → stream. An idle connection holds no buffer: one is taken
    // once bytes are waiting, and given back after they are sent on.
    asio::awaitable<void> fromVisitor() {
        multiplexer::ArrivalReader reader(kPublicRead);
        for (;;) {
            if (reader.mustWait()) {
                auto [wec] = co_await multiplexer::waitToRead(*visitor_, as_tuple(asio::use_awaitable));
                if (wec) {
                    stream_->reset();
                    co_return;
                }
            }
            auto arrived = reader.read(*visitor_);
            if (!arrived) continue;
            if (arrived->ec == asio::error::eof) {
                co_await stream_->close();
                co_return;
            }
            if (arrived->ec) {
                stream_->reset();
                co_return;
            }
            lastActivity_ = Clock::now();
            const std::string_view bytes(reinterpret_cast<const char*>(arrived->bytes.get()), arrived->size);
            if (!options_.guard) {
                if (co_await stream_->writeAll(asio::buffer(bytes.data(), bytes.size()))) co_return;
                continue;
            }
            auto step = options_.guard->feed(bytes);
            if (!step.forward.empty() && co_await stream_->writeAll(asio::buffer(step.forward))) co_return;
            if (step.status) {
                // Nothing of the refused request went through; the local
                // service finishes the earlier ones and sees the end.
                refusal_ = std::move(step);
                co_await stream_->close();
                co_return;
            }
        }
    }

    // Aborts the visitor's connection once nothing has moved for the limit;
    // ends when both directions have.
    asio::awaitable<void> watchIdle() {
        for (;;) {
            idle_.expires_at(lastActivity_ + options_.idleLimit);
            auto [ec] = co_await idle_.async_wait(as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (Clock::now() >= lastActivity_ + options_.idleLimit) {
                abortConnection(visitor_);
                co_return;
            }
        }
    }

    std::shared_ptr<Tcp::socket> visitor_;
    multiplexer::StreamPtr stream_;
    SpliceOptions options_;
    asio::steady_timer idle_;
    Clock::time_point lastActivity_ = Clock::now();
    RequestGuard::Step refusal_;  // the request the guard refused, answered after the ones before it
};

}  // namespace

asio::awaitable<void> splice(Tcp::socket socket, multiplexer::StreamPtr stream, SpliceOptions options) {
    const auto here = co_await asio::this_coro::executor;
    auto visitor = std::make_shared<Tcp::socket>(std::move(socket));
    // Both directions use it without blocking: the reader reads what has
    // arrived, the writer writes what the socket takes at once.
    std::error_code nonBlocking;
    visitor->non_blocking(true, nonBlocking);
    auto publics = options.publics;
    if (publics) publics->insert(visitor);
    {
        Splice joined(here, visitor, stream, std::move(options));
        co_await joined.run();
    }
    if (publics) publics->erase(visitor);
    co_await stream->close();
    std::error_code ignored;
    visitor->close(ignored);
}

}  // namespace tarvello::relay
