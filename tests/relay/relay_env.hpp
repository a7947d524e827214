// Shared by the relay's end-to-end tests: a relay process on its own ports
// and state, the client's environment for it, curl, and a local service.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "multiplexer/session.hpp"

#include "tests/support/answer.hpp"
#include "tests/support/fake_api.hpp"
#include "tests/support/process.hpp"

namespace relaytest {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::TestEnv;

inline constexpr std::size_t kBig = 48u * 1024 * 1024;

inline int kernelPickedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

// `n` consecutive ports that are free now, below the range the kernel hands
// out to outgoing connections: a port the kernel picks for a listener comes
// from that range, so a connection made by a test running in parallel could
// take it as its source port between this check and the relay's bind. Ports
// are drawn from [from, from + span). A port handed out once is not handed
// out again by this process: a fixture picks several before it binds any.
inline int freePortRange(int n, int from = 20000, int span = 12000) {
    static std::mutex mu;
    static std::set<int> given;
    std::lock_guard lock(mu);
    auto taken = [&](int base) {
        auto it = given.lower_bound(base);
        return it != given.end() && *it < base + n;
    };
    std::random_device rd;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int base = from + static_cast<int>(rd() % static_cast<unsigned>(span - n));
        if (taken(base)) continue;
        asio::io_context io;
        std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
        std::error_code ec;
        for (int i = 0; i < n && !ec; ++i) {
            auto a = std::make_unique<asio::ip::tcp::acceptor>(io);
            asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(base + i));
            a->open(ep.protocol(), ec);
            if (!ec) a->bind(ep, ec);
            held.push_back(std::move(a));
        }
        if (ec) continue;
        for (int i = 0; i < n; ++i) given.insert(base + i);
        return base;
    }
    return kernelPickedPort();
}

inline int freePort() { return freePortRange(1); }

// Ports bound long after they are picked (tcp tunnels') come from here.
inline constexpr int kLateBound = 12000, kLateBoundSpan = 7000;

// Whether something takes connections on the loopback port now.
inline bool accepts(int port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

// Whether it does within `limit`: a helper server started by a test is
// ready only then, and how long its start takes depends on the machine's
// load.
inline bool acceptsConnections(int port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!accepts(port)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One relay process with its own ports and state for a test; it can be
// stopped and started again on the same ports and state.
struct Relay {
    explicit Relay(const TestEnv& env, std::vector<std::string> extra = {}, int tcpPorts = 1,
                   std::map<std::string, std::string> environment = {})
        : tcpPorts(tcpPorts), stateDir(env.home() + "/relay"), extra(std::move(extra)), environment(std::move(environment)) {
        // A port found free can still be taken by a parallel test before the
        // relay binds it; the first start then picks new ports.
        for (int attempt = 0; attempt < 5; ++attempt) {
            pickPorts();
            if (launch()) return;
            process->wait(5s);  // all it said before it stopped
            if (process->err().find("cannot listen on") == std::string::npos) break;
        }
        ADD_FAILURE() << process->err();
    }
    // Ports picked and nothing started: the test adds flags that name the
    // ports (another server that must know them first), then start()s it.
    struct Later {};
    Relay(const TestEnv& env, Later) : tcpPorts(1), stateDir(env.home() + "/relay") { pickPorts(); }
    void pickPorts() {
        api = freePort(), relay = freePort(), http = freePort(), tls = freePort();
        // The tcp tunnels' ports are bound only when a session takes them:
        // from a range of their own, which no helper server of a test
        // running meanwhile (pebble's, a local service's) is given.
        tcpBase = freePortRange(tcpPorts, kLateBound, kLateBoundSpan), tcpLast = tcpBase + tcpPorts - 1;
    }
    std::vector<std::string> argv() const {
        std::vector<std::string> argv = {testsupport::BinaryPath("relay/tarvello-relay"), "--state-dir", stateDir,
                                         "--api-port", std::to_string(api), "--relay-port", std::to_string(relay),
                                         "--http-port", std::to_string(http), "--tls-port", std::to_string(tls),
                                         "--tcp-port-min", std::to_string(tcpBase), "--tcp-port-max", std::to_string(tcpLast)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    // Starts the relay; whether it came up listening.
    bool launch() {
        process = std::make_unique<Process>(argv(), environment);
        return process->waitForOutput("Clients:", 10s);
    }
    void start() { ASSERT_TRUE(launch()) << process->err(); }
    std::string apiURL() const { return "http://127.0.0.1:" + std::to_string(api); }
    testsupport::Answer post(const std::string& path, const httplib::Params& form) const {
        httplib::Client c("127.0.0.1", api);
        return {c.Post(path.c_str(), form), "POST " + path};
    }
    // A guest token, or "" (and a failed test) when the API gives none.
    std::string guestToken() const {
        auto r = post("/auth/guest", {{"fingerprint", std::string(64, 'a')}});
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        if (j.is_object() && j.contains("api_token") && j["api_token"].is_string()) return j["api_token"];
        if (r) ADD_FAILURE() << "POST /auth/guest: no token in " << r->status << " " << r->body;
        return "";
    }
    int tcpPorts;
    int api = 0, relay = 0, http = 0, tls = 0, tcpBase = 0, tcpLast = 0;
    std::string stateDir;
    std::vector<std::string> extra;
    std::map<std::string, std::string> environment;  // added to the relay's own
    std::unique_ptr<Process> process;
};

inline std::map<std::string, std::string> clientEnv(const Relay& r, const TestEnv& env) {
    return {{"HOME", env.home()}, {"TARVELLO_API_URL", r.apiURL()}, {"TARVELLO_DOMAIN", "localhost"},
            {"TARVELLO_TLS_INSECURE", "1"}};
}

// Once the client says its URL answers: the first match of `pattern` in its
// output ("" when it never said so).
inline std::string readyMatch(Process& client, const std::string& pattern) {
    if (!client.waitForOutput("Network ready", 20s)) return "";
    std::smatch m;
    const std::string out = client.out();
    return std::regex_search(out, m, std::regex(pattern)) ? m.str(0) : "";
}

// What curl prints of `url`; "--max-time N" in `extra` bounds it instead of
// the 10 s it has otherwise.
inline std::string curl(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    // curl keeps the last --max-time it is given: it is waited for, and a
    // little more, before it is given up on.
    auto limit = 10s;
    for (std::size_t i = 1; i + 1 < argv.size(); ++i)
        if (argv[i] == "--max-time") limit = std::chrono::seconds(std::stoi(argv[i + 1]));
    Process p(argv);
    p.wait(limit + 5s);
    return p.out();
}

inline void localRoutes(httplib::Server& srv) {
    srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(kBig, 'z'), "application/octet-stream");
    });
    srv.Get("/forwarded", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("for=" + req.get_header_value("X-Forwarded-For") + " proto=" + req.get_header_value("X-Forwarded-Proto") +
                            " host=" + req.get_header_value("X-Forwarded-Host") +
                            " count=" + std::to_string(req.get_header_value_count("X-Forwarded-For")),
                        "text/plain");
    });
    srv.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("local " + req.path + " host=" + req.get_header_value("Host"), "text/plain");
    });
}

// Runs curl until its output starts with `want` or `limit` passes; the time
// it took, or nullopt.
inline std::optional<std::chrono::milliseconds> waitServing(const std::string& url, const std::string& want,
                                                            std::chrono::milliseconds limit,
                                                            const std::vector<std::string>& extra = {}) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args = {"--max-time", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    while (std::chrono::steady_clock::now() - start < limit) {
        if (curl(url, args).starts_with(want))
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// A session client written by the test: it sends a handshake line of its
// choosing, keeps the session up (answering pings) and answers every stream
// the relay opens with "raw\n".
class RawClient {
public:
    ~RawClient() {
        if (session_) asio::post(io_, [s = session_] { s->close(); });
        work_.reset();
        std::this_thread::sleep_for(100ms);
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // The relay's answer to `line` ("" when none came).
    std::string handshake(int relayPort, const std::string& line) {
        using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
        Tls stream(io_, ctx_);
        stream.lowest_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(relayPort)});
        stream.handshake(Tls::client);
        session_ = multiplexer::Session::client(io_.get_executor(), std::make_unique<multiplexer::StreamConn<Tls>>(std::move(stream)));
        auto answered = std::make_shared<std::promise<std::string>>();
        asio::co_spawn(io_, [this, line, answered]() -> asio::awaitable<void> {
            auto session = session_;
            auto [ec, st] = co_await session->open();
            if (ec) {
                answered->set_value("");
                co_return;
            }
            co_await st->writeAll(asio::buffer(line));
            char buf[512];
            auto [rec, n] = co_await st->readSome(asio::buffer(buf));
            answered->set_value(rec ? "" : std::string(buf, n));
            for (;;) {
                auto [aec, in] = co_await session->accept();
                if (aec) break;
                ++accepted;
                co_await in->writeAll(asio::buffer(std::string("raw\n")));
                co_await in->close();
            }
        }, asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        auto f = answered->get_future();
        if (f.wait_for(15s) != std::future_status::ready) return "";
        return f.get();
    }

    // Opens a stream of its own and writes to it: true when the relay
    // reset it (a read fails) rather than answering.
    bool openRefused() {
        auto refused = std::make_shared<std::promise<bool>>();
        asio::co_spawn(io_, [session = session_, refused]() -> asio::awaitable<void> {
            auto [ec, st] = co_await session->open();
            if (ec) {
                refused->set_value(true);
                co_return;
            }
            (void)co_await st->writeAll(asio::buffer(std::string("hello\n")));
            char buf[64];
            auto [rec, n] = co_await st->readSome(asio::buffer(buf));
            refused->set_value(rec && st->state() == multiplexer::StreamState::Reset);
        }, asio::detached);
        auto f = refused->get_future();
        return f.wait_for(15s) == std::future_status::ready && f.get();
    }

    // Ends the session from this side.
    void close() {
        asio::post(io_, [s = session_] { s->close(); });
    }

    std::atomic<int> accepted{0};

private:
    asio::io_context io_;
    asio::ssl::context ctx_{asio::ssl::context::tls_client};
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::shared_ptr<multiplexer::Session> session_;
    std::thread thread_;
};

}  // namespace relaytest
