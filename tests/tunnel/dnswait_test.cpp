// The readiness probe against real local servers, and its terminal spinner.
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "pkg/tunnel/internal.hpp"

using namespace tarvello::tunnel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The tick of 30 ms matters to the spinner tests: an outcome at 0 ms comes before the first frame,
// and one at 150 ms leaves time for several.
Timings fast() {
    Timings t;
    t.probeInterval = 50ms;
    t.probeTimeout = 1s;
    t.readinessDeadline = 400ms;
    t.spinnerTick = 30ms;
    return t;
}

int freePort() {
    asio::io_context io;
    // Port 0 lets the system choose. The acceptor closes on return, so the caller can bind the
    // port later; nothing reserves it in between.
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

// A local server that gives the same status for any path. When the constructor returns, the server
// is already running, so a test can probe it at once.
struct Server {
    explicit Server(int status, int port = 0) {
        srv.Get("/.*", [status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            // The target is a port where no listener is expected, so a probe that followed the
            // redirect would fail instead of reporting ready.
            if (status == 302) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
        });
        // The parameter hides the member, hence this->. For a given port the comma expression
        // yields the port itself and not the result of the bind; 0 picks any free one.
        this->port = port ? (srv.bind_to_port("127.0.0.1", port), port) : srv.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Server() {
        // stop() makes listen_after_bind return, without which the join would wait forever. The
        // join is needed because destroying a running std::thread ends the program.
        srv.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    httplib::Server srv;
    int port;
    std::thread thread;
};

// Runs one coroutine of the probe to its end on a fresh loop.
template <typename T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    // Returns once the loop has no work left. The future is ready by then, and get() hands over
    // the result or rethrows what the coroutine threw.
    io.run();
    return done.get();
}

tarvello::Result<void> probe(Clock::time_point deadline, const std::string& url, const std::string& protocol) {
    return run(waitForDNS(deadline, url, protocol, fast()));
}

bool ping(const ParsedURL& url, const std::string& protocol) { return run(pingOnce(url, protocol, 1s)); }

}  // namespace

TEST(ReadinessProbe, AnyHttpAnswerIsReady) {
    for (int status : {200, 302, 404, 502}) {
        Server s(status);
        auto start = Clock::now();
        auto r = probe(Clock::now() + 5s, s.url(), "http");
        EXPECT_TRUE(r) << status;
        // Far below the 5 s deadline, so the answer itself must have ended the wait.
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

TEST(ReadinessProbe, ProtocolCaseFoldsToHttp) {
    EXPECT_TRUE(isHTTPProtocol("HTTPS"));
    EXPECT_TRUE(isHTTPProtocol("Http"));
    EXPECT_FALSE(isHTTPProtocol("tcp"));
    EXPECT_FALSE(isHTTPProtocol("tls"));
    Server s(404);
    for (const char* p : {"HTTPS", "Http"}) EXPECT_TRUE(probe(Clock::now() + 2s, s.url(), p)) << p;
}

TEST(ReadinessProbe, ServerThatStartsLater) {
    int port = freePort();
    std::unique_ptr<Server> late;
    // The first probes meet a closed port and must be repeated until the server appears after
    // about 200 ms.
    std::thread starter([&] {
        std::this_thread::sleep_for(200ms);
        late = std::make_unique<Server>(200, port);
    });
    auto r = probe(Clock::now() + 3s, "http://127.0.0.1:" + std::to_string(port) + "/", "http");
    // Joined before the check, so that late is fully assigned and the thread is finished before
    // either is destroyed.
    starter.join();
    EXPECT_TRUE(r);
}

TEST(ReadinessProbe, DeadlineStopAndBadURL) {
    auto start = Clock::now();
    auto r = probe(Clock::now() + 300ms, "http://127.0.0.1:1/", "http");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
    // The probe must keep trying until its deadline and not give up at the first refusal; the
    // bound leaves 20 ms of slack under the 300 ms.
    EXPECT_GE(Clock::now() - start, 280ms);

    auto bad = probe(Clock::now() + 10s, "http://[::1", "http");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("invalid public url: ")) << bad.error().text();

    // A stopped run ends the wait at once, long before the deadline: the
    // probe is cancelled by whatever it is raced against.
    using namespace asio::experimental::awaitable_operators;
    start = Clock::now();
    // Nothing runs yet: an asio awaitable starts when it is awaited, which happens inside run() in
    // the next line.
    auto probing = waitForDNS(Clock::now() + 60s, "http://127.0.0.1:1/", "http", fast());
    auto stopped = run(std::move(probing) || sleepFor(100ms));
    // The result is a variant whose index names the side that finished first, here the sleep. The
    // || operator cancels the other side and waits for it to end, so the time check below also
    // proves that the 60 s wait obeys cancellation.
    EXPECT_EQ(stopped.index(), 1u);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(ReadinessProbe, TcpProbeConnectsOnly) {
    asio::io_context io;
    // Never accepts. The system completes the connection from the listen queue, so the ping
    // succeeds only if connecting is all it asks for.
    asio::ip::tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = std::to_string(listening.local_endpoint().port());
    auto open = parsePublicURL("tcp://127.0.0.1:" + port);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->hostPort, "127.0.0.1:" + port);
    EXPECT_TRUE(ping(*open, "tcp"));
    auto closed = parsePublicURL("tls://127.0.0.1:1");
    EXPECT_FALSE(ping(*closed, "tls"));
    auto noPort = parsePublicURL("tcp://127.0.0.1");
    EXPECT_FALSE(ping(*noPort, "tcp"));
}

// The spinner as the terminal shows it.
std::string spin(std::chrono::milliseconds probeTakes, bool outcome) {
    std::string out;
    TerminalView view([&](const std::string& s) { out += s; }, "support@x", 1, "http");
    // The values are parameters, which are copied into the coroutine's frame; captures would stay
    // in the closure object instead.
    auto probing = [](std::chrono::milliseconds d, bool outcome) -> asio::awaitable<bool> {
        co_await sleepFor(d);
        co_return outcome;
    };
    // The spinner only emits events; the view turns them into the terminal text that collects in
    // out.
    run(showCLIDNSReadySpinner("https://x", probing(probeTakes, outcome), fast(),
                               [&](const RunEvent& e) { view.show(e); }));
    return out;
}

TEST(Spinner, FastOutcomeDrawsNoFrame) {
    EXPECT_EQ(spin(0ms, true), "\x1b[2K\r\x1b[32m✓\x1b[0m  Network ready — https://x should work everywhere now.\n");
}

TEST(Spinner, FramesThenPendingLine) {
    // About five ticks fit into 150 ms, but their exact number depends on the machine. Only the
    // first two frames and the closing line are compared.
    const std::string out = spin(150ms, false);
    const std::string first = "\x1b[2K\r⠋  Still tuning network... try your URL now";
    const std::string second = "\x1b[2K\r⠙  Still tuning network... try your URL now";
    EXPECT_EQ(out.substr(0, first.size() + second.size()), first + second);
    EXPECT_TRUE(out.ends_with("\x1b[2K\r\x1b[33m!\x1b[0m  URL is live — if it doesn't open, wait a minute and try an incognito window.\n"));
}
