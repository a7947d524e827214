// Forwarding: every relay-opened stream is joined to a fresh connection to
// localhost on the tunnel's port, both ways, until one side ends.
#include <cstdio>

#include <asio.hpp>

#include "multiplexer/arrivals.hpp"
#include "multiplexer/wait_to_read.hpp"
#include "pkg/tunnel/internal.hpp"

namespace tarvello::tunnel {
namespace {

using multiplexer::as_tuple;
using Socket = asio::ip::tcp::socket;
constexpr std::size_t kCopyBuffer = 128 * 1024;

// The end of a forwarded connection, shared by its two directions: the
// first to end closes the local connection first, then the stream. Nothing
// else waits for them, so an idle connection is its two directions alone.
struct Ends {
    Ends(multiplexer::StreamPtr s, std::shared_ptr<Socket> l) : stream(std::move(s)), local(std::move(l)) {}
    asio::awaitable<void> end() {
        if (ended) co_return;
        ended = true;
        std::error_code ignored;
        local->shutdown(Socket::shutdown_both, ignored);
        local->close(ignored);
        co_await stream->close();
    }
    multiplexer::StreamPtr stream;
    std::shared_ptr<Socket> local;
    bool ended = false;
};

// Relay to local: written straight from the stream's receive buffer. The
// bytes are taken out of the stream before they are written, so the relay
// hears of the room they leave while they are on their way to the service.
asio::awaitable<void> relayToLocal(multiplexer::StreamPtr stream, std::shared_ptr<Socket> local,
                                   std::shared_ptr<Ends> done) {
    for (;;) {
        if (co_await stream->waitReadable()) break;
        const auto piece = co_await stream->take();
        auto [ec, n] = co_await multiplexer::writeAllNow(*local, piece.bytes);
        if (ec) break;
    }
    co_await done->end();
}

// The visitor's answer to a request the tunnel's rules refused, once the
// answers before it have gone back: the connection ends with it. True when
// it was sent.
asio::awaitable<bool> sentRefusal(const multiplexer::StreamPtr& stream, traffic::StreamTap& tap) {
    auto refusal = tap.takeRefusal();
    if (!refusal) co_return false;
    (void)co_await stream->writeAll(asio::buffer(*refusal));
    co_return true;
}

// Local to relay: an idle connection holds no buffer; one is taken only
// once the socket has data. With a tap, the answers are shown to it on the
// way, unchanged unless the rules edit their heads.
asio::awaitable<void> localToRelay(multiplexer::StreamPtr stream, std::shared_ptr<Socket> local,
                                   std::shared_ptr<Ends> done, std::shared_ptr<traffic::StreamTap> tap = nullptr) {
    multiplexer::ArrivalReader reader(kCopyBuffer);
    const bool editing = tap && tap->editsAnswers();
    std::string edited;
    for (;;) {
        // Closed here meanwhile (the other direction ended): that is not the
        // local service's end of its answers.
        if (!local->is_open()) break;
        if (reader.mustWait()) {
            auto [wec] = co_await multiplexer::waitToRead(*local, as_tuple(asio::use_awaitable));
            if (wec) break;
        }
        auto arrived = reader.read(*local);
        if (!arrived) continue;
        if (arrived->ec || arrived->size == 0) {
            edited.clear();
            if (tap) tap->localEnded(editing ? &edited : nullptr);
            if (!edited.empty()) (void)co_await stream->writeAll(asio::buffer(edited));
            break;
        }
        const auto* bytes = arrived->bytes.get();
        const std::string_view got(reinterpret_cast<const char*>(bytes), arrived->size);
        if (editing) {
            edited.clear();
            tap->fromLocal(got, &edited);
            if (!edited.empty() && co_await stream->writeAll(asio::buffer(edited))) break;
        } else {
            if (tap) tap->fromLocal(got);
            if (co_await stream->writeAll(asio::buffer(bytes, arrived->size))) break;
        }
        if (tap && co_await sentRefusal(stream, *tap)) break;
    }
    co_await done->end();
}

// Relay to local read as HTTP on the way (see traffic::StreamTap): requests
// may leave with another Host, and are recorded.
asio::awaitable<void> relayToLocalTapped(multiplexer::StreamPtr stream, std::shared_ptr<Socket> local,
                                         std::shared_ptr<traffic::StreamTap> tap, std::shared_ptr<Ends> done) {
    std::string out;
    for (;;) {
        out.clear();
        const bool ended = static_cast<bool>(co_await stream->waitReadable());
        std::size_t n = 0;
        if (ended) {
            tap->publicEnded(out);
        } else {
            auto view = stream->readable();
            n = view.size();
            tap->fromPublic(std::string_view(static_cast<const char*>(view.data()), n), out);
        }
        // What goes to the service is in `out`: the stream's bytes are done
        // with before it is written.
        if (!ended) co_await stream->consume(n);
        if (!out.empty()) {
            auto [ec, written] = co_await multiplexer::writeAllNow(*local, asio::buffer(out));
            if (ec) break;
        }
        // Refused with nothing before it waiting for an answer: the visitor
        // hears so now (else the other direction says it after them).
        if (co_await sentRefusal(stream, *tap)) break;
        if (ended) break;
    }
    co_await done->end();
}

// Nothing listens on the local port. The relay answers the visitor itself;
// the inspector lists the request with that answer. The relay sends a
// request's head as soon as it opens the stream, so this reads only until
// the head is whole (or the stream ends).
asio::awaitable<void> recordUnreachable(multiplexer::StreamPtr stream, traffic::TapOptions options) {
    traffic::StreamTap tap(std::move(options));
    std::string discarded;
    std::size_t read = 0;
    while (!tap.awaitingAnswer() && read <= tap.maxHeadSize()) {
        if (co_await stream->waitReadable()) break;
        auto view = stream->readable();
        tap.fromPublic(std::string_view(static_cast<const char*>(view.data()), view.size()), discarded);
        discarded.clear();
        read += view.size();
        co_await stream->consume(view.size());
    }
    tap.localUnreachable();
}

// Connects `local` to the service: where it answered last, else to each
// address "localhost" has in turn (a server on 127.0.0.1 only or on ::1 only
// is reached).
asio::awaitable<std::error_code> connectLocal(Socket& local, LocalService& service) {
    auto ex = co_await asio::this_coro::executor;
    if (service.answered) {
        const auto endpoint = *service.answered;
        auto [ec] = co_await local.async_connect(endpoint, as_tuple(asio::use_awaitable));
        if (!ec) co_return ec;
        std::error_code ignored;
        local.close(ignored);
        if (service.answered == endpoint) service.answered.reset();
    }
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve("localhost", std::to_string(service.port),
                                                           as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    auto [ec, ep] = co_await asio::async_connect(local, endpoints, as_tuple(asio::use_awaitable));
    if (!ec) service.answered = ep;
    co_return ec;
}

}  // namespace

asio::awaitable<void> handleStream(multiplexer::StreamPtr stream, std::shared_ptr<LocalService> service,
                                   traffic::TapOptions tap) {
    auto ex = co_await asio::this_coro::executor;
    auto local = std::make_shared<Socket>(ex);
    if (co_await connectLocal(*local, *service)) {
        if (tap.recorder) co_await recordUnreachable(stream, std::move(tap));
        co_await stream->close();
        co_return;
    }
    std::error_code ignored;
    local->set_option(asio::ip::tcp::no_delay(true), ignored);
    local->non_blocking(true, ignored);

    auto done = std::make_shared<Ends>(stream, local);
    const auto toLocalEnd = [](std::exception_ptr e) { reportTaskEnd("copy to local", e); };
    const auto toRelayEnd = [](std::exception_ptr e) { reportTaskEnd("copy to relay", e); };
    if (tap.active()) {
        auto reader = std::make_shared<traffic::StreamTap>(std::move(tap));
        asio::co_spawn(ex, relayToLocalTapped(stream, local, reader, done), toLocalEnd);
        asio::co_spawn(ex, localToRelay(stream, local, done, reader), toRelayEnd);
    } else {
        asio::co_spawn(ex, relayToLocal(stream, local, done), toLocalEnd);
        asio::co_spawn(ex, localToRelay(stream, local, done), toRelayEnd);
    }
}

void reportTaskEnd(const char* task, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "tarvello: %s task failed: %s\n", task, ex.what());
    }
}

asio::awaitable<Error> acceptLoop(std::shared_ptr<multiplexer::Session> session, int localPort,
                                  traffic::TapOptions tap) {
    auto ex = co_await asio::this_coro::executor;
    auto service = std::make_shared<LocalService>(LocalService{.port = localPort});
    for (;;) {
        auto [ec, stream] = co_await session->accept();
        if (ec) co_return Error("tunnel closed: " + ec.message(), Error(ec));
        asio::co_spawn(ex, handleStream(std::move(stream), service, tap),
                       [](std::exception_ptr e) { reportTaskEnd("forwarding", e); });
    }
}

}  // namespace tarvello::tunnel
