/*
 * Runs a TLS relay endpoint and a public TCP port on one io_context, driven by a single background
 * thread. A relay connection becomes a session whose first stream carries the handshake line; once
 * that is answered, the session becomes the target for public connections, each of which is copied
 * over a stream of its own. Test threads read the handshake record under a mutex, while session
 * state belongs to the io thread and is reached by posting work to it.
 */
#include "tests/support/test_relay.hpp"

#include <condition_variable>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "internal/tlscert.hpp"
#include "multiplexer/session.hpp"

namespace testsupport {

using multiplexer::as_tuple;
using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;

struct TestRelay::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    Tcp::acceptor relayAcceptor{io};
    Tcp::acceptor publicAcceptor{io};
    Answer answer;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> lines;
    std::vector<std::shared_ptr<multiplexer::Session>> sessions;  // io thread only
    std::shared_ptr<multiplexer::Session> latest;                 // io thread only
    int count = 0;
    std::thread thread;
    int relayPort = 0, publicPort = 0;

    asio::awaitable<void> serveRelay() {
        for (;;) {
            // Errors come back as values, so closing the acceptor ends this loop quietly instead
            // of throwing.
            auto [ec, socket] = co_await relayAcceptor.async_accept(as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serveSession(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serveSession(Tcp::socket socket) {
        TlsStream tls(std::move(socket), ssl);
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, as_tuple(asio::use_awaitable));
        if (hec) co_return;
        multiplexer::Settings settings;
        settings.diagnostics = [](const std::string&) {};
        auto session = multiplexer::Session::server(io.get_executor(),
                                                    std::make_unique<multiplexer::StreamConn<TlsStream>>(std::move(tls)),
                                                    settings);
        // Stored before the handshake, so a session that never sends a line can still be counted
        // and dropped.
        sessions.push_back(session);
        auto [aec, control] = co_await session->accept();
        if (aec) co_return;
        char buf[4096];
        auto [rec, n] = co_await control->readSome(asio::buffer(buf));
        if (rec) co_return;
        std::string line(buf, n);
        {
            std::lock_guard lock(mu);
            lines.push_back(line);
            ++count;
        }
        cv.notify_all();
        // The callback runs on the io thread and stalls all relay traffic until it returns.
        // Without a callback the reply is empty: nothing is written and the control stream is just
        // closed.
        std::optional<std::string> reply = answer ? answer(line) : std::optional<std::string>("");
        if (!reply) co_return;  // keeps the session, never answers
        // Set before the reply goes out, so a client that has read its reply can use the public
        // port at once. An unanswered handshake leaves the previous session in place.
        latest = session;
        if (!reply->empty()) (void)co_await control->writeAll(asio::buffer(*reply));
        co_await control->close();
    }

    asio::awaitable<void> servePublic() {
        for (;;) {
            auto [ec, socket] = co_await publicAcceptor.async_accept(as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, pipe(std::make_shared<Tcp::socket>(std::move(socket))), asio::detached);
        }
    }

    // One public connection: a relay-opened stream, copied both ways; the
    // public side is half-closed when the stream ends, so clients see EOF.
    asio::awaitable<void> pipe(std::shared_ptr<Tcp::socket> pub) {
        // With no answered session, returning drops the last reference to the socket, which closes
        // the public connection.
        if (!latest) co_return;
        auto [oec, stream] = co_await latest->open();
        if (oec) co_return;
        // The lambda is handed over uncalled so that co_spawn keeps its captures alive while it
        // runs. Both directions share the socket and the stream, and whichever finishes last
        // releases them.
        asio::co_spawn(io, [pub, stream]() -> asio::awaitable<void> {
            char buf[32768];
            for (;;) {
                auto [ec, n] = co_await stream->readSome(asio::buffer(buf));
                if (ec) break;
                auto [wec, w] = co_await asio::async_write(*pub, asio::buffer(buf, n), as_tuple(asio::use_awaitable));
                if (wec) break;
            }
            std::error_code ignored;
            pub->shutdown(Tcp::socket::shutdown_send, ignored);
        }, asio::detached);
        char buf[32768];
        for (;;) {
            auto [ec, n] = co_await pub->async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
            if (ec) break;
            if (co_await stream->writeAll(asio::buffer(buf, n))) break;
        }
        // The public side has ended or a write failed; the other direction may still be delivering
        // the rest of the response.
        co_await stream->close();
    }
};

TestRelay::TestRelay(Answer answer) : impl_(std::make_shared<Impl>()) {
    auto pem = tarvello::internal::generateSelfSigned({"relay.test"});
    impl_->ssl.use_certificate_chain(asio::buffer(pem->certificate));
    impl_->ssl.use_private_key(asio::buffer(pem->privateKey), asio::ssl::context::pem);
    impl_->answer = std::move(answer);
    Tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    for (auto* a : {&impl_->relayAcceptor, &impl_->publicAcceptor}) {
        a->open(ep.protocol());
        a->set_option(Tcp::acceptor::reuse_address(true));
        a->bind(ep);
        a->listen();
    }
    // Port 0 let the kernel choose. The numbers are saved before the thread starts, so they can be
    // read without a lock and survive refuse() closing the acceptor.
    impl_->relayPort = impl_->relayAcceptor.local_endpoint().port();
    impl_->publicPort = impl_->publicAcceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->serveRelay(), asio::detached);
    asio::co_spawn(impl_->io, impl_->servePublic(), asio::detached);
    // Starts after both accept loops are queued, since run() returns at once when it has no work.
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TestRelay::~TestRelay() {
    asio::post(impl_->io, [impl = impl_] {
        for (auto& s : impl->sessions) s->close();
        std::error_code ignored;
        impl->relayAcceptor.close(ignored);
        impl->publicAcceptor.close(ignored);
    });
    // Gives the posted closes a moment to run and reach the clients before stop() abandons
    // whatever is still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    impl_->io.stop();
    impl_->thread.join();
}

int TestRelay::relayPort() const { return impl_->relayPort; }
int TestRelay::publicPort() const { return impl_->publicPort; }

std::vector<std::string> TestRelay::handshakes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->lines;
}

int TestRelay::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->count;
}

// Counts from the relay's start, not from this call: to see a reconnect after one handshake, wait
// for 2. Dropping sessions does not reset the count.
bool TestRelay::waitForHandshakes(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->lines.size() >= n; });
}

// Blocks until the io thread has counted, which keeps the captured references valid. Calling it
// from the answer callback would deadlock, because that thread would wait for itself.
int TestRelay::liveSessions() const {
    std::promise<int> live;
    asio::post(impl_->io, [&] {
        int n = 0;
        // Ended sessions stay in the list until dropSessions(), so they have to be skipped here.
        for (auto& s : impl_->sessions) n += s->isClosed() ? 0 : 1;
        live.set_value(n);
    });
    return live.get_future().get();
}

void TestRelay::dropSessions() {
    std::promise<void> done;
    asio::post(impl_->io, [&] {
        for (auto& s : impl_->sessions) s->close();
        impl_->sessions.clear();
        // Public connections are closed unanswered from here until another handshake is answered.
        impl_->latest.reset();
        done.set_value();
    });
    done.get_future().wait();
}

void TestRelay::refuse() {
    std::promise<void> done;
    asio::post(impl_->io, [&] {
        // The port stays bound, but nothing listens: dials are refused, and
        // no server of a test running meanwhile can take the port over (its
        // answers would reach this test's client).
        std::error_code ignored;
        // Read before the close, because a closed acceptor no longer knows its port. Sessions
        // already established are left running.
        const auto at = impl_->relayAcceptor.local_endpoint(ignored);
        impl_->relayAcceptor.close(ignored);
        impl_->relayAcceptor.open(at.protocol(), ignored);
        impl_->relayAcceptor.bind(at, ignored);
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace testsupport
