// Benchmarks of the session and forwarding paths. Every figure is printed
// next to the same work done directly over loopback in the same run.
//
//   tarvello_bench mux-bulk MIB [tls]   1 stream, server role -> client role -> TCP sink,
//                                       against a plain two-hop TCP relay of the same shape
//   tarvello_bench mux-idle N           resident memory of N idle accepted streams
//   tarvello_bench mux-cpu MIB          one transfer only (for instruction counts)
//   tarvello_bench http-server PORT     a small keep-alive HTTP server: "/" and "/big" (1 GiB)
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "internal/tlscert.hpp"
#include "multiplexer/buffers.hpp"
#include "multiplexer/session.hpp"
#include "multiplexer/tls_conn.hpp"

using namespace std::chrono_literals;
using multiplexer::as_tuple;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Measures throughput and memory by running both ends of each path inside one process and
// connecting them over loopback, except for the server and lease-holding modes, which talk to
// other processes. The two throughput functions share a shape: a second thread with its own
// io_context produces the bytes, while the calling thread receives them, copies them to a local
// socket pair and times the draining of that pair. Shutdown runs backwards from the drain: once it
// has counted its bytes it stops the producer's io_context, which lets the thread be joined.
// main() picks one mode per process and prints the figures.
constexpr std::size_t kChunk = 32 * 1024;

// Reads the figure from the kernel's status file on each call. std::stol skips the padding after
// the label and stops at the unit, so a line ending in "8192 kB" gives 8192. Without such a line
// the result is 0.
long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Builds a connected loopback pair on the caller's executor. Connecting before accepting in a
// single coroutine does not deadlock, because the acceptor is already listening and the kernel
// completes the connection into its backlog. Port 0 lets the system choose a free port, which
// local_endpoint() then reports.
asio::awaitable<std::pair<Tcp::socket, Tcp::socket>> socketPair() {
    auto ex = co_await asio::this_coro::executor;
    Tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    Tcp::socket a(ex);
    co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto b = co_await acceptor.async_accept(asio::use_awaitable);
    a.set_option(Tcp::no_delay(true));
    b.set_option(Tcp::no_delay(true));
    co_return std::pair{std::move(a), std::move(b)};
}

// Reads and discards until the first error and returns the byte count. End of stream also arrives
// as an error, so a clean end and a broken connection look the same here; callers tell them apart
// by comparing the count with what was sent.
asio::awaitable<std::size_t> drain(Tcp::socket& s) {
    std::vector<char> buf(256 * 1024);
    std::size_t total = 0;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        if (ec) co_return total;
        total += n;
    }
}

// Plain: source -> middle link (TCP, or TLS) -> relay copy -> TCP -> sink,
// the source and the relay hop on threads of their own like the tunnel's.
double plainRelay(std::size_t bytes, bool tls) {
    // One io_context per thread, so each coroutine runs only on the thread that calls run() on its
    // context. The TLS contexts and certificate are prepared even for a plain run, before the
    // clock starts.
    asio::io_context sourceIo, hopIo;
    asio::ssl::context serverCtx(asio::ssl::context::tls_server), clientCtx(asio::ssl::context::tls_client);
    auto pem = tarvello::internal::generateSelfSigned({"bench.test"});
    serverCtx.use_certificate_chain(asio::buffer(pem->certificate));
    serverCtx.use_private_key(asio::buffer(pem->privateKey), asio::ssl::context::pem);
    clientCtx.set_verify_mode(asio::ssl::verify_none);
    // Opened before the sender thread starts, so the port is known and already listening when the
    // receiving side connects, whichever thread gets going first.
    Tcp::acceptor acceptor(sourceIo, {asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    double seconds = 0;
    std::thread sender([&] {
        asio::co_spawn(sourceIo, [&]() -> asio::awaitable<void> {
            auto sock = co_await acceptor.async_accept(asio::use_awaitable);
            sock.set_option(Tcp::no_delay(true));
            std::vector<char> buf(kChunk, 'x');
            if (tls) {
                asio::ssl::stream<Tcp::socket> s(std::move(sock), serverCtx);
                co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
                // Sends in chunks of at most 32 KiB, with std::min trimming a final partial one.
                // For 1 MiB that makes 32 full writes; for 40 KiB it would be one of 32 KiB and
                // one of 8 KiB.
                for (std::size_t sent = 0; sent < bytes; sent += kChunk)
                    co_await asio::async_write(s, asio::buffer(buf, std::min(kChunk, bytes - sent)), asio::use_awaitable);
                // Ends only the sending direction of the TCP connection beneath TLS. The reader
                // sees this as an error on its next read, and its copy loop takes any error as the
                // end of the data.
                s.lowest_layer().shutdown(Tcp::socket::shutdown_send);
            } else {
                for (std::size_t sent = 0; sent < bytes; sent += kChunk)
                    co_await asio::async_write(sock, asio::buffer(buf, std::min(kChunk, bytes - sent)), asio::use_awaitable);
                sock.shutdown(Tcp::socket::shutdown_send);
            }
            // Keeps the socket and, with it, sourceIo.run() alive after the last byte. The
            // receiving side normally cuts this wait short with sourceIo.stop(); the 60 seconds
            // are only the upper limit.
            asio::steady_timer t(sourceIo, 60s);
            co_await t.async_wait(as_tuple(asio::use_awaitable));
        }, asio::detached);
        sourceIo.run();
    });
    asio::co_spawn(hopIo, [&]() -> asio::awaitable<void> {
        Tcp::socket sock(hopIo);
        co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
        sock.set_option(Tcp::no_delay(true));
        // The socket is moved into the TLS stream in both modes. A plain run skips the handshake
        // and reads through next_layer(), so no TLS work touches its data.
        asio::ssl::stream<Tcp::socket> secure(std::move(sock), clientCtx);
        if (tls) co_await secure.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        auto [dstA, dstB] = co_await socketPair();
        // Taken after the connection, the handshake and the socket pair are ready, so the figure
        // covers moving data and not setting up.
        auto start = Clock::now();
        // The copy runs beside the drain on the same thread; both are needed at once, since dstA
        // would block when the socket buffers fill if nobody read dstB. Capturing by reference
        // works because the outer coroutine, which owns these locals, stays suspended in drain()
        // until this one has shut down dstA.
        asio::co_spawn(hopIo, [&]() -> asio::awaitable<void> {
            std::vector<char> buf(kChunk);
            for (;;) {
                auto [ec, n] = tls ? co_await secure.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable))
                                   : co_await secure.next_layer().async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                if (ec) break;
                co_await asio::async_write(dstA, asio::buffer(buf, n), asio::use_awaitable);
            }
            // Gives drain() its end of stream. Without it the outer coroutine would wait for more
            // bytes and the clock would never be stopped.
            dstA.shutdown(Tcp::socket::shutdown_send);
        }, asio::detached);
        std::size_t got = co_await drain(dstB);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (got != bytes) std::fprintf(stderr, "plain relay lost bytes: %zu of %zu\n", got, bytes);
        // Called from the receiving thread, which io_context permits. It ends the sender's timer
        // wait, so the join below does not take the full 60 seconds.
        sourceIo.stop();
    }, asio::detached);
    hopIo.run();
    sender.join();
    return seconds;
}

// Tarvello: source -> server-role stream -> TCP (or TLS) -> client role -> copy -> TCP -> sink.
// The two session ends run on threads of their own, as relay and client would.
double muxRelay(std::size_t bytes, bool tls) {
    asio::io_context relayIo, clientIo;
    asio::ssl::context serverCtx(asio::ssl::context::tls_server), clientCtx(asio::ssl::context::tls_client);
    auto pem = tarvello::internal::generateSelfSigned({"bench.test"});
    serverCtx.use_certificate_chain(asio::buffer(pem->certificate));
    serverCtx.use_private_key(asio::buffer(pem->privateKey), asio::ssl::context::pem);
    multiplexer::Settings settings;
    // An empty callback keeps session messages out of the benchmark's output.
    settings.diagnostics = [](const std::string&) {};

    Tcp::acceptor acceptor(relayIo, {asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    double seconds = 0;
    std::promise<void> clientReady;

    std::thread relay([&] {
        asio::co_spawn(relayIo, [&]() -> asio::awaitable<void> {
            auto sock = co_await acceptor.async_accept(asio::use_awaitable);
            sock.set_option(Tcp::no_delay(true));
            std::shared_ptr<multiplexer::Session> session;
            if (tls) {
                auto conn = std::make_unique<multiplexer::TlsConn>(std::move(sock), serverCtx);
                if (auto hec = co_await conn->handshake(asio::ssl::stream_base::server)) throw std::system_error(hec);
                session = multiplexer::Session::server(relayIo.get_executor(), std::move(conn), settings);
            } else {
                session = multiplexer::Session::server(relayIo.get_executor(),
                    std::make_unique<multiplexer::StreamConn<Tcp::socket>>(std::move(sock)), settings);
            }
            // The server role opens the stream and the client role accepts it, so the payload
            // flows from relay to client, the same direction as in the plain relay.
            auto [ec, stream] = co_await session->open();
            std::vector<char> buf(kChunk, 'x');
            for (std::size_t sent = 0; sent < bytes; sent += kChunk)
                co_await stream->writeAll(asio::buffer(buf.data(), std::min(kChunk, bytes - sent)));
            // Closing the stream is what finally makes waitReadable() report an end on the client
            // side once the data has been taken; the session and its connection stay up for the
            // wait that follows.
            co_await stream->close();
            asio::steady_timer t(relayIo, 60s);
            co_await t.async_wait(as_tuple(asio::use_awaitable));
        }, asio::detached);
        relayIo.run();
    });

    asio::co_spawn(clientIo, [&]() -> asio::awaitable<void> {
        Tcp::socket sock(clientIo);
        co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
        sock.set_option(Tcp::no_delay(true));
        std::shared_ptr<multiplexer::Session> session;
        auto start = Clock::now();
        if (tls) {
            clientCtx.set_verify_mode(asio::ssl::verify_none);
            auto conn = std::make_unique<multiplexer::TlsConn>(std::move(sock), clientCtx);
            if (auto hec = co_await conn->handshake(asio::ssl::stream_base::client)) throw std::system_error(hec);
            session = multiplexer::Session::client(clientIo.get_executor(), std::move(conn), settings);
        } else {
            session = multiplexer::Session::client(clientIo.get_executor(),
                std::make_unique<multiplexer::StreamConn<Tcp::socket>>(std::move(sock)), settings);
        }
        auto [ec, stream] = co_await session->accept();
        auto [dstA, dstB] = co_await socketPair();
        // Restarts the clock set earlier, so that connecting, the TLS handshake, creating the
        // session and accepting the stream stay out of the figure, as they do in plainRelay().
        start = Clock::now();
        // The stream handle is captured by copy, while dstA is borrowed from the outer coroutine,
        // which remains suspended in drain() until this loop ends and shuts dstA down.
        asio::co_spawn(clientIo, [&, stream]() -> asio::awaitable<void> {
            // The forwarding path's relay-to-local direction: straight from the stream's buffer.
            for (;;) {
                if (co_await stream->waitReadable()) break;
                auto view = stream->readable();
                auto [wec, n] = co_await asio::async_write(dstA, view, as_tuple(asio::use_awaitable));
                if (wec) break;
                // The view points into the stream's own buffer, so the bytes are released only
                // after async_write has finished with them. Consuming first would let the buffer
                // change under the write.
                co_await stream->consume(n);
            }
            dstA.shutdown(Tcp::socket::shutdown_send);
        }, asio::detached);
        std::size_t got = co_await drain(dstB);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (got != bytes) std::fprintf(stderr, "tunnel lost bytes: %zu of %zu\n", got, bytes);
        // clientIo.run() returns only when no work is left, so this session is closed here, and
        // the relay's context is stopped to end its 60 second wait.
        session->close();
        relayIo.stop();
    }, asio::detached);
    clientIo.run();
    relay.join();
    return seconds;
}

// Runs both session ends on one thread and compares resident memory before and after opening n
// streams. The two vectors hold every stream handle until the second reading, so nothing is
// released in between.
void idleStreams(int n) {
    asio::io_context io;
    multiplexer::Settings settings;
    settings.diagnostics = [](const std::string&) {};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto [a, b] = co_await socketPair();
        auto client = multiplexer::Session::client(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp::socket>>(std::move(a)), settings);
        auto server = multiplexer::Session::server(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tcp::socket>>(std::move(b)), settings);
        // Both ends live in this process, so the figure counts the relay's
        // stream objects too: an upper bound for the client role alone.
        std::vector<multiplexer::StreamPtr> opened, accepted;
        // Gives both sessions time to do their start-up work first, so that memory they take for
        // themselves falls into the baseline and not into the per-stream figure.
        asio::steady_timer settle(io, 200ms);
        co_await settle.async_wait(asio::use_awaitable);
        long before = rssKiB();
        // Accept as they come, as the forwarding loop does.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            while (static_cast<int>(accepted.size()) < n) {
                auto [ec, s] = co_await client->accept();
                if (ec) co_return;
                accepted.push_back(s);
            }
        }, asio::detached);
        for (int i = 0; i < n; ++i) {
            auto [ec, s] = co_await server->open();
            if (ec) break;
            opened.push_back(s);
        }
        // A stream opened at one end may not have been accepted at the other yet. Awaiting a short
        // timer hands the single thread back to the accepting coroutine; a loop without it would
        // keep that coroutine from ever running.
        while (static_cast<int>(accepted.size()) < n) {
            asio::steady_timer t(io, 10ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        asio::steady_timer settle2(io, 200ms);
        co_await settle2.async_wait(asio::use_awaitable);
        long after = rssKiB();
        // The growth is divided by the number of streams: 1000 streams that add 8000 KiB print as
        // 8.00 KiB each.
        std::printf("idle streams: %d accepted, resident memory per stream %.2f KiB, both session ends counted (target <= 16 KiB)\n", n,
                    double(after - before) / n);
        client->close();
        server->close();
    }, asio::detached);
    io.run();
}

// A keep-alive HTTP/1.1 server: "/big" sends 1 GiB, anything else 13 bytes.
void httpServer(unsigned short port) {
    // Runs on one thread, with one coroutine for accepting and one for each connection, so a slow
    // transfer does not hold up other clients.
    asio::io_context io;
    Tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto sock = co_await acceptor.async_accept(asio::use_awaitable);
            sock.set_option(Tcp::no_delay(true));
            // The socket moves into the lambda, and co_spawn keeps the lambda for as long as the
            // coroutine runs, so `s` lives exactly as long as its connection. It has to be mutable
            // because reading and writing change the socket.
            asio::co_spawn(io, [s = std::move(sock)]() mutable -> asio::awaitable<void> {
                std::string in;
                char buf[4096];
                for (;;) {
                    // `in` carries bytes over from one request to the next. The socket is read
                    // only when no complete header block is buffered, so pipelined requests are
                    // answered from the buffer in order.
                    auto end = in.find("\r\n\r\n");
                    if (end == std::string::npos) {
                        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                        if (ec) co_return;
                        in.append(buf, n);
                        continue;
                    }
                    // The trailing space is part of the match, so "/bigger" gets the small answer.
                    // This is decided before the request is erased from the buffer.
                    bool big = in.compare(0, 9, "GET /big ") == 0;
                    // A request body (the inspector's benchmark posts some) is read and dropped.
                    std::size_t length = 0;
                    // Keeps the line break after the last header, which ends the number for
                    // std::stoull. Header names are case-insensitive, hence the lowering, and the
                    // search begins with a line break so that only a whole name matches; that
                    // pattern is 17 characters long.
                    std::string head = in.substr(0, end + 2);
                    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
                        length = std::stoull(head.substr(at + 17));
                    // The request takes up the headers, four bytes of separator and the body: with
                    // `end` at 100 and a length of 20, 124 bytes must have arrived.
                    while (in.size() < end + 4 + length) {
                        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                        if (ec) co_return;
                        in.append(buf, n);
                    }
                    // Removes exactly this request; whatever follows is the start of the next one.
                    in.erase(0, end + 4 + length);
                    if (!big) {
                        // Static, so the buffer outlives each asynchronous write and is shared by
                        // the connections without copying.
                        static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nHello, world!";
                        auto [ec, n] = co_await asio::async_write(s, asio::buffer(ok), as_tuple(asio::use_awaitable));
                        if (ec) co_return;
                        continue;
                    }
                    const std::size_t total = std::size_t(1) << 30;
                    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
                    co_await asio::async_write(s, asio::buffer(answer), as_tuple(asio::use_awaitable));
                    static const std::vector<char> block(256 * 1024, 'b');
                    // The block size divides the total evenly: 4096 writes of 256 KiB make exactly
                    // the announced 1 GiB. A different size must still divide it, or the body
                    // would run past Content-Length.
                    for (std::size_t sent = 0; sent < total; sent += block.size()) {
                        auto [ec, n] = co_await asio::async_write(s, asio::buffer(block), as_tuple(asio::use_awaitable));
                        if (ec) co_return;
                    }
                }
            }, asio::detached);
        }
    }, asio::detached);
    io.run();
}

}  // namespace

// Holds one live session per handshake line read from `file` against the
// relay at 127.0.0.1:`port`, prints "held N" once every answer is in, and
// keeps them until killed: the relay's memory per live lease is measured
// from outside.
void holdLeases(unsigned short port, const std::string& file) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    using Tls = asio::ssl::stream<Tcp::socket>;
    std::vector<std::shared_ptr<multiplexer::Session>> sessions;
    std::ifstream in(file);
    int answered = 0, failed = 0, total = 0;
    std::string group = "none";  // the key exchange the relay chose (the client's list decides it)
    for (std::string line; std::getline(in, line);) {
        ++total;
        Tls stream(io, ctx);
        stream.lowest_layer().connect({asio::ip::address_v4::loopback(), port});
        stream.handshake(Tls::client);
        if (const char* name = SSL_group_to_name(stream.native_handle(), SSL_get_negotiated_group(stream.native_handle())))
            group = name;
        auto session = multiplexer::Session::client(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tls>>(std::move(stream)));
        sessions.push_back(session);
        asio::co_spawn(io, [session, line, &answered, &failed]() -> asio::awaitable<void> {
            auto [ec, st] = co_await session->open();
            if (ec) co_return;
            co_await st->writeAll(asio::buffer(line + "\n"));
            char buf[512];
            auto [rec, n] = co_await st->readSome(asio::buffer(buf));
            if (rec || std::string(buf, n).starts_with("error")) ++failed;
            else ++answered;
            // As the client does: the control stream is done once answered.
            co_await st->close();
        }, asio::detached);
        io.poll();
    }
    while (answered + failed < total) io.run_one();
    std::printf("held %d (refused %d, key exchange %s)\n", answered, failed, group.c_str());
    std::fflush(stdout);
    io.run();
}

// Full TLS handshakes (no resumption) with `name` at 127.0.0.1:port from
// `threads` threads for `seconds`: each connects, shakes hands, says goodbye
// and closes, again and again. Prints handshakes per second.
void handshakes(unsigned short port, const std::string& name, int seconds, int threads) {
    std::atomic<long> done = 0, failed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
            asio::io_context io;
            while (std::chrono::steady_clock::now() < end) {
                asio::ip::tcp::socket s(io);
                std::error_code ec;
                s.connect({asio::ip::address_v4::loopback(), port}, ec);
                s.set_option(asio::ip::tcp::no_delay(true), ec);
                SSL* ssl = SSL_new(ctx);
                SSL_set_tlsext_host_name(ssl, name.c_str());
                SSL_set_fd(ssl, s.native_handle());
                if (!ec && SSL_connect(ssl) == 1) {
                    SSL_shutdown(ssl);
                    ++done;
                } else {
                    ++failed;
                }
                SSL_free(ssl);
            }
            SSL_CTX_free(ctx);
        });
    for (auto& w : workers) w.join();
    std::printf("%.0f handshakes/s (%d client threads, %ld failed)\n", static_cast<double>(done) / seconds, threads, failed.load());
}

int main(int argc, char** argv) {
    multiplexer::keepFreedMemory();
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold-leases" && argc > 3) {
        holdLeases(static_cast<unsigned short>(std::stoi(argv[2])), argv[3]);
        return 0;
    }
    if (mode == "mux-bulk" && argc > 2) {
        std::size_t bytes = std::stoul(argv[2]) * 1024 * 1024;
        bool tls = argc > 3 && std::string(argv[3]) == "tls";
        double plain = plainRelay(bytes, tls);
        double mux = muxRelay(bytes, tls);
        double mbPlain = bytes / plain / 1e6, mbMux = bytes / mux / 1e6;
        std::printf("bulk %zu MiB%s: tunnel %.0f MB/s, plain two-hop relay %.0f MB/s, ratio %.2f (target >= 0.80)\n",
                    bytes >> 20, tls ? " (TLS middle link)" : "", mbMux, mbPlain, mbMux / mbPlain);
        return 0;
    }
    if (mode == "mux-cpu" && argc > 2) {
        muxRelay(std::stoul(argv[2]) * 1024 * 1024, false);
        return 0;
    }
    if (mode == "mux-idle" && argc > 2) {
        idleStreams(std::stoi(argv[2]));
        return 0;
    }
    if (mode == "http-server" && argc > 2) {
        httpServer(static_cast<unsigned short>(std::stoi(argv[2])));
        return 0;
    }
    if (mode == "handshakes" && argc > 5) {
        handshakes(static_cast<unsigned short>(std::stoi(argv[2])), argv[3], std::stoi(argv[4]), std::stoi(argv[5]));
        return 0;
    }
    std::fprintf(stderr,
                 "usage: tarvello_bench mux-bulk MIB [tls] | mux-idle N | mux-cpu MIB | http-server PORT | handshakes PORT NAME SECONDS "
                 "THREADS\n");
    return 2;
}
