// The readiness probe against real local servers, and its terminal spinner.
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio.hpp>

#include "pkg/tunnel/internal.hpp"

using namespace tarvello::tunnel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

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
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

struct Server {
    explicit Server(int status, int port = 0) {
        srv.Get("/.*", [status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            if (status == 302) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
        });
        this->port = port ? (srv.bind_to_port("127.0.0.1", port), port) : srv.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Server() {
        srv.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    httplib::Server srv;
    int port;
    std::thread thread;
};

}  // namespace

TEST(ReadinessProbe, AnyHttpAnswerIsReady) {
    for (int status : {200, 302, 404, 502}) {
        Server s(status);
        StopSignal stop;
        auto start = Clock::now();
        auto r = waitForDNS(Clock::now() + 5s, stop, s.url(), "http", fast());
        EXPECT_TRUE(r) << status;
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

TEST(ReadinessProbe, ProtocolCaseFoldsToHttp) {
    EXPECT_TRUE(isHTTPProtocol("HTTPS"));
    EXPECT_TRUE(isHTTPProtocol("Http"));
    EXPECT_FALSE(isHTTPProtocol("tcp"));
    EXPECT_FALSE(isHTTPProtocol("tls"));
    Server s(404);
    StopSignal stop;
    for (const char* p : {"HTTPS", "Http"}) EXPECT_TRUE(waitForDNS(Clock::now() + 2s, stop, s.url(), p, fast())) << p;
}

TEST(ReadinessProbe, ServerThatStartsLater) {
    int port = freePort();
    std::unique_ptr<Server> late;
    std::thread starter([&] {
        std::this_thread::sleep_for(200ms);
        late = std::make_unique<Server>(200, port);
    });
    StopSignal stop;
    auto r = waitForDNS(Clock::now() + 3s, stop, "http://127.0.0.1:" + std::to_string(port) + "/", "http", fast());
    starter.join();
    EXPECT_TRUE(r);
}

TEST(ReadinessProbe, DeadlineStopAndBadURL) {
    StopSignal stop;
    auto start = Clock::now();
    auto r = waitForDNS(Clock::now() + 300ms, stop, "http://127.0.0.1:1/", "http", fast());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
    EXPECT_GE(Clock::now() - start, 280ms);

    auto bad = waitForDNS(Clock::now() + 10s, stop, "http://[::1", "http", fast());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("invalid public url: ")) << bad.error().text();

    // A stopped run ends the wait at once, long before the deadline.
    StopSignal stopping;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stopping.stop();
    });
    start = Clock::now();
    auto stopped = waitForDNS(Clock::now() + 60s, stopping, "http://127.0.0.1:1/", "http", fast());
    stopper.join();
    EXPECT_FALSE(stopped);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(ReadinessProbe, TcpProbeConnectsOnly) {
    asio::io_context io;
    asio::ip::tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = std::to_string(listening.local_endpoint().port());
    auto open = parsePublicURL("tcp://127.0.0.1:" + port);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->hostPort, "127.0.0.1:" + port);
    EXPECT_TRUE(pingOnce(*open, "tcp", 1s, nullptr));
    auto closed = parsePublicURL("tls://127.0.0.1:1");
    EXPECT_FALSE(pingOnce(*closed, "tls", 1s, nullptr));
    auto noPort = parsePublicURL("tcp://127.0.0.1");
    EXPECT_FALSE(pingOnce(*noPort, "tcp", 1s, nullptr));
}

TEST(Spinner, FastOutcomeDrawsNoFrame) {
    OneSlot<bool> ready;
    ready.put(true);
    std::string out;
    showCLIDNSReadySpinner("https://x", ready, fast(), [&](const std::string& s) { out += s; });
    EXPECT_EQ(out, "\x1b[2K\r\x1b[32m✓\x1b[0m  Network ready — https://x should work everywhere now.\n");
}

TEST(Spinner, FramesThenPendingLine) {
    OneSlot<bool> ready;
    std::thread later([&] {
        std::this_thread::sleep_for(150ms);
        ready.put(false);
    });
    std::string out;
    showCLIDNSReadySpinner("https://x", ready, fast(), [&](const std::string& s) { out += s; });
    later.join();
    const std::string first = "\x1b[2K\r⠋  Still tuning network... try your URL now";
    const std::string second = "\x1b[2K\r⠙  Still tuning network... try your URL now";
    EXPECT_EQ(out.substr(0, first.size() + second.size()), first + second);
    EXPECT_TRUE(out.ends_with("\x1b[2K\r\x1b[33m!\x1b[0m  URL is live — if it doesn't open, wait a minute and try an incognito window.\n"));
}
