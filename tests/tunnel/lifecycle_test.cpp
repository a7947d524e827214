// Whole runs on loopback: a fake API, a TLS test relay, a real local server
// and real public connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "pkg/tunnel/internal.hpp"
#include "tests/support/fake_api.hpp"
#include "tests/support/test_relay.hpp"

using namespace std::chrono_literals;
using namespace tarvello::tunnel;
using testing::HasSubstr;
using testsupport::FakeAPI;
using testsupport::TestEnv;
using testsupport::TestRelay;
using Clock = std::chrono::steady_clock;

namespace {

// Collects status texts or terminal output from the run's thread.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> statuses;
    std::string out;
    StatusCallback callback() {
        return [this](const std::string& s) {
            std::lock_guard lock(mu);
            statuses.push_back(s);
        };
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return statuses;
    }
    std::string output() {
        std::lock_guard lock(mu);
        return out;
    }
    bool waitFor(const std::string& prefix, std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            {
                std::lock_guard lock(mu);
                for (const auto& s : statuses)
                    if (s.starts_with(prefix)) return true;
                if (out.find(prefix) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

Timings fast(Recorder& rec) {
    Timings t;
    t.firstPause = 1ms;
    t.probeInterval = 50ms;
    t.probeTimeout = 1s;
    t.readinessDeadline = 300ms;
    t.spinnerTick = 20ms;
    t.dialTimeout = 5s;
    t.session.diagnostics = [](const std::string&) {};
    t.out = [&rec](const std::string& s) {
        std::lock_guard lock(rec.mu);
        rec.out += s;
    };
    return t;
}

// An API whose assignments point at `relay`.
void serveAssignments(FakeAPI& api, const TestRelay& relay, std::string publicURL = "http://fallback.example") {
    api.post("/tunnels/assign", [&relay, publicURL](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.get_param_value("name");
        if (!name.ends_with("-k3x")) name += "-k3x";  // the same code for the same name
        res.set_content(nlohmann::json{{"server_addr", relay.relayAddr()},
                                       {"subdomain", name},
                                       {"public_port", 0},
                                       {"public_url", publicURL}}
                            .dump(),
                        "application/json");
    });
}

// The local service being exposed.
testsupport::HttpServer localHTTP() {
    return testsupport::HttpServer([](httplib::Server& s) {
        s.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("local says hi to " + req.path, "text/plain");
        });
    });
}

std::future<tarvello::Error> runAsync(Tunnel& t, int port, std::string domain, std::string protocol, StatusCallback cb) {
    return std::async(std::launch::async, [&t, port, domain, protocol, cb] {
        return t.Run(port, "tok-123", domain, "v0.3.7", protocol, cb);
    });
}

// The whole path on loopback: the local service, a relay that answers with
// the URL of its own public port, and an API that assigns that relay.
struct LoopbackService {
    LoopbackService() {
        relay = std::make_unique<TestRelay>([this](const std::string&) { return std::optional<std::string>(url() + "\n"); });
        serveAssignments(api, *relay);
        env.api(api.url());
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(relay->publicPort()); }

    TestEnv env;
    testsupport::HttpServer local = localHTTP();
    std::unique_ptr<TestRelay> relay;
    FakeAPI api;  // after the relay: its handlers read the relay until it stops
};

}  // namespace

// Callback mode, end to end: the handshake bytes, a public request reaching
// the local server, the status texts in order, and Stop.
TEST(Lifecycle, CallbackRunEndToEnd) {
    LoopbackService svc;
    const auto& local = svc.local;
    TestRelay& relay = *svc.relay;
    FakeAPI& api = svc.api;

    Recorder rec;
    Tunnel t(fast(rec));
    auto run = runAsync(t, local.port(), "myapp", "", rec.callback());
    ASSERT_TRUE(rec.waitFor("DNS ", 10s));

    ASSERT_EQ(relay.handshakes().size(), 1u);
    EXPECT_EQ(relay.handshakes()[0],
              "token=tok-123 subdomain=myapp-k3x type=http local_port=" + std::to_string(local.port()) + " public_port=0\n");
    auto assign = api.requests("/tunnels/assign");
    ASSERT_EQ(assign.size(), 1u);
    EXPECT_EQ(assign[0].body, "name=myapp&token=tok-123&type=http&version=v0.3.7");

    httplib::Client client("127.0.0.1", relay.publicPort());
    auto res = client.Get("/through/the/tunnel");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "local says hi to /through/the/tunnel");

    t.Stop();
    auto start = Clock::now();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(run.get().text(), "tunnel closed: max reconnect attempts reached");
    const std::string url = svc.url();
    EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"Connecting...", "Connected: " + url, "DNS ready: " + url,
                                                        "Disconnected: tunnel closed: session shutdown"}));
    EXPECT_EQ(rec.output(), "");  // callback mode writes nothing to the terminal
    // The cache remembers the assignment under the name asked for.
    EXPECT_TRUE(readSessionCache().contains("myapp"));
}

// Terminal mode against a relay that refuses: twenty attempts, the pause
// sequence, the re-assignments and their bodies.
TEST(Lifecycle, TerminalReconnectSequence) {
    TestEnv env;
    TestRelay relay;
    relay.refuse();
    FakeAPI api;
    serveAssignments(api, relay);
    env.api(api.url());

    Recorder rec;
    Tunnel t(fast(rec));
    auto err = t.Run(8080, "tok-123", "myapp", "v0.3.7", "tcp", nullptr);
    EXPECT_EQ(err.text(), "tunnel closed: max reconnect attempts reached");
    const std::string out = rec.output();
    const int pauses[] = {1, 2, 4, 8, 16, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32};
    std::size_t pos = 0;
    for (int attempt = 1; attempt <= 19; ++attempt) {
        std::string line = "\x1b[2K\rReconnecting in " + std::to_string(pauses[attempt - 1]) + "s (attempt " +
                           std::to_string(attempt) + "/20)...\x1b[2K\rReconnecting...";
        pos = out.find(line, pos);
        ASSERT_NE(pos, std::string::npos) << "attempt " << attempt;
    }
    std::size_t disconnects = 0;
    for (std::size_t p = 0; (p = out.find("\x1b[2K\rDisconnected (cannot reach server 127.0.0.1:", p)) != std::string::npos; ++p)
        ++disconnects;
    EXPECT_EQ(disconnects, 20u);
    EXPECT_THAT(out, HasSubstr(")\n\x1b[2mIf the problem persists, contact us: " +
                               tarvello::environments::Production.SupportEmail + "\x1b[0m\n"));
    auto assign = api.requests("/tunnels/assign");
    ASSERT_EQ(assign.size(), 7u);  // the first, then before reconnections 3, 6, 9, 12, 15, 18
    for (std::size_t i = 1; i < assign.size(); ++i)
        EXPECT_EQ(assign[i].body, "name=myapp-k3x&token=tok-123&type=tcp&version=");
}

// --retry forever: past the usual twenty attempts (the relay refuses for
// 25 of them), with the pause capped at 32 s and no maximum in the attempt
// line, until the relay takes the tunnel again.
TEST(Lifecycle, RetryForeverGoesOnPastTwentyAttempts) {
    TestEnv env;
    TestRelay refusing;
    refusing.refuse();
    TestRelay accepting([](const std::string&) { return std::optional<std::string>("tcp://127.0.0.1:1\n"); });
    FakeAPI api;
    std::atomic<int> assignments{0};
    // Assignments come before attempts 3, 6, 9, ...: the tenth, before
    // attempt 27, names the relay that accepts.
    api.post("/tunnels/assign", [&](const httplib::Request&, httplib::Response& res) {
        const std::string relay = ++assignments >= 10 ? accepting.relayAddr() : refusing.relayAddr();
        res.set_content(nlohmann::json{{"server_addr", relay}, {"subdomain", "myapp-k3x"}, {"public_port", 0},
                                       {"public_url", "tcp://127.0.0.1:1"}}
                            .dump(),
                        "application/json");
    });
    env.api(api.url());

    Recorder rec;
    Tunnel t(fast(rec));
    t.setRetryForever(true);
    auto run = std::async(std::launch::async, [&t] { return t.Run(8080, "tok-123", "myapp", "v0.3.7", "tcp", nullptr); });
    EXPECT_TRUE(rec.waitFor("Reconnected", 30s)) << rec.output();
    t.Stop();
    run.get();
    const std::string out = rec.output();
    EXPECT_THAT(out, HasSubstr("\x1b[2K\rReconnecting in 32s (attempt 25)...\x1b[2K\rReconnecting..."));
    EXPECT_THAT(out, testing::Not(HasSubstr("/20)")));
    EXPECT_THAT(out, testing::Not(HasSubstr("max reconnect attempts")));
}

TEST(Lifecycle, CallbackModeRefusedRelayOneAttempt) {
    TestEnv env;
    TestRelay relay;
    relay.refuse();
    FakeAPI api;
    serveAssignments(api, relay);
    env.api(api.url());
    Recorder rec;
    Tunnel t(fast(rec));
    auto err = t.Run(8080, "tok", "myapp", "v0.3.7", "http", rec.callback());
    EXPECT_EQ(err.text(), "tunnel closed: max reconnect attempts reached");
    auto s = rec.snapshot();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], "Connecting...");
    EXPECT_TRUE(s[1].starts_with("Disconnected: cannot reach server " + relay.relayAddr() + ": ")) << s[1];
    EXPECT_EQ(rec.output(), "");
}

// The cache is a terminal-mode fallback only.
TEST(Lifecycle, UnreachableAPIAndTheCache) {
    for (bool terminal : {false, true}) {
        for (bool cached : {false, true}) {
            SCOPED_TRACE(std::string(terminal ? "terminal" : "callback") + (cached ? " cached" : " empty"));
            TestEnv env;
            env.api("http://127.0.0.1:1");
            TestRelay relay([](const std::string&) { return std::optional<std::string>("error: stop here"); });
            if (cached) {
                SessionEntries e;
                e["myapp"] = {relay.relayAddr(), "myapp-old", 0, "http://old", tarvello::internal::WallTime::now()};
                writeSessionCache(e);
            }
            Recorder rec;
            Tunnel t(fast(rec));
            auto err = t.Run(8080, "tok", "myapp", "v0.3.7", "http", terminal ? nullptr : rec.callback());
            if (terminal && cached) {
                EXPECT_EQ(err.text(), "stop here");  // it reached the cached relay
                EXPECT_THAT(rec.output(), testing::StartsWith("⚠ Cannot reach server (cannot reach http://127.0.0.1:1/tunnels/assign: "));
                EXPECT_THAT(rec.output(), HasSubstr(")\n  Using cached session — subdomain: myapp-old\n"));
                ASSERT_EQ(relay.handshakes().size(), 1u);
                EXPECT_THAT(relay.handshakes()[0], HasSubstr("subdomain=myapp-old type=http"));
            } else {
                EXPECT_TRUE(err.text().starts_with("assignment failed: cannot reach http://127.0.0.1:1/tunnels/assign: "))
                    << err.text();
                EXPECT_EQ(relay.connections(), 0);
            }
        }
    }
}

// How the relay's answer is judged.
TEST(Lifecycle, RelayAnswers) {
    struct Case {
        const char* name;
        std::string answer;
        std::string connected;  // expected "Connected: " text, or empty
        std::string error;      // expected final error, or empty
    };
    const Case cases[] = {
        {"rejection", "error: subdomain taken\n", "", "subdomain taken"},
        {"rejection without blank", "error:subdomain taken\n", "", "error:subdomain taken"},
        {"capital E is a URL", "Error: x\n", "Connected: Error: x", ""},
        {"all blank", "  \n \r\n", "Connected: http://fallback.example", ""},
        {"300 bytes cut at 256", std::string(300, 'a'), "Connected: " + std::string(256, 'a'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnv env;
        TestRelay relay([&](const std::string&) { return std::optional<std::string>(c.answer); });
        FakeAPI api;
        serveAssignments(api, relay);
        env.api(api.url());
        Recorder rec;
        Tunnel t(fast(rec));
        auto run = runAsync(t, 1, "myapp", "http", rec.callback());
        if (!c.connected.empty()) {
            ASSERT_TRUE(rec.waitFor("DNS ", 5s));
            t.Stop();
        }
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        auto err = run.get();
        if (!c.error.empty()) {
            EXPECT_EQ(err.text(), c.error);
            EXPECT_EQ(rec.snapshot(), std::vector<std::string>{"Connecting..."});
        } else {
            ASSERT_GE(rec.snapshot().size(), 2u);
            EXPECT_EQ(rec.snapshot()[1], c.connected);
        }
    }
}

// Terminal mode: a dropped session reconnects with the green line only; a
// rejection on the reconnection ends the run at once with its reason.
TEST(Lifecycle, ReconnectThenRejection) {
    TestEnv env;
    std::atomic<int> n{0};
    TestRelay relay([&](const std::string&) {
        return std::optional<std::string>(++n == 1 ? "tcp://127.0.0.1:4000" : n == 2 ? "tcp://127.0.0.1:4001" : "error: banned");
    });
    FakeAPI api;
    serveAssignments(api, relay);
    env.api(api.url());
    Recorder rec;
    Tunnel t(fast(rec));
    auto run = runAsync(t, 1, "db", "tcp", nullptr);
    ASSERT_TRUE(rec.waitFor("URL is live", 5s));  // readiness finished (nothing answers there)
    relay.dropSessions();
    ASSERT_TRUE(rec.waitFor("\x1b[32m✓ Reconnected\x1b[0m  tcp://127.0.0.1:4001\n\n", 5s));
    relay.dropSessions();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get().text(), "banned");
    const std::string out = rec.output();
    EXPECT_EQ(out.find("Forwarding:"), out.rfind("Forwarding:"));  // banner once only
    EXPECT_THAT(out, HasSubstr("\nForwarding:  tcp://127.0.0.1:4000 \u2192 localhost:1\n\n"));
    EXPECT_THAT(out, HasSubstr("\n⏳  Still tuning network... Try your URL now.\n"
                               "    If it doesn't open yet, use an incognito/private browser window and try again.\n"));
    EXPECT_EQ(relay.handshakes().size(), 3u);
}

// Stop ends a run promptly whatever it is doing.
TEST(Lifecycle, StopAtEveryStage) {
    struct Case {
        const char* name;
        bool terminal;
    };
    const Case cases[] = {
        {"assignment request", false}, {"dial", false},     {"waiting for the answer", false},
        {"pause", true},               {"live session", true}, {"readiness wait", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stage = c.name;
        TestEnv env;
        asio::io_context blackholeIo;
        asio::ip::tcp::acceptor blackhole(blackholeIo, {asio::ip::address_v4::loopback(), 0});  // never accepts
        TestRelay relay([&](const std::string&) -> std::optional<std::string> {
            if (stage == "waiting for the answer") return std::nullopt;
            return std::optional<std::string>("http://127.0.0.1:1/never");
        });
        if (stage == "pause") relay.refuse();
        FakeAPI api;  // after the relay: its handlers read the relay until it stops
        api.post("/tunnels/assign", [&](const httplib::Request&, httplib::Response& res) {
            if (stage == "assignment request") std::this_thread::sleep_for(3s);
            std::string addr = stage == "dial" ? "127.0.0.1:" + std::to_string(blackhole.local_endpoint().port())
                                               : relay.relayAddr();
            res.set_content(nlohmann::json{{"server_addr", addr}, {"subdomain", "s"}}.dump(), "application/json");
        });
        env.api(api.url());
        Recorder rec;
        Timings timings = fast(rec);
        timings.firstPause = 10s;
        timings.readinessDeadline = stage == "live session" ? 300ms : 60s;
        Tunnel t(timings);
        auto run = runAsync(t, 1, "s", "http", c.terminal ? nullptr : rec.callback());
        if (stage == "live session") {
            ASSERT_TRUE(rec.waitFor("URL is live", 5s));
        }
        std::this_thread::sleep_for(300ms);
        auto start = Clock::now();
        t.Stop();
        ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
        EXPECT_LT(Clock::now() - start, 1500ms);
        run.get();
    }
}

// Stop racing the completion of each stage: the run is stopped after a delay
// that sweeps, in half-millisecond steps, across the assignment, the dial,
// the TLS and control handshakes, the readiness probe and the live session,
// in both modes. Every run ends promptly and leaves no session behind at the
// relay; the sanitizer builds watch for the rest (a handler left pointing
// into a finished coroutine).
TEST(Lifecycle, StopRacingEveryStage) {
    LoopbackService svc;
    const auto& local = svc.local;
    TestRelay& relay = *svc.relay;
    for (int i = 0; i < 80; ++i) {
        SCOPED_TRACE(i);
        Recorder rec;
        Tunnel t(fast(rec));
        auto run = runAsync(t, local.port(), "race", i % 2 ? "http" : "tcp", i % 3 == 0 ? nullptr : rec.callback());
        std::this_thread::sleep_for(std::chrono::microseconds(500 * i));
        t.Stop();
        if (run.wait_for(5s) != std::future_status::ready) {
            std::string seen = rec.output();
            for (const auto& s : rec.snapshot()) seen += "\n[" + s + "]";
            FAIL() << "the run did not end after Stop; it had shown:\n" << seen;
        }
        run.get();
    }
    EXPECT_TRUE([&] {
        for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(10ms))
            if (relay.liveSessions() == 0) return true;
        return false;
    }());
}
