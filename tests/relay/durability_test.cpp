// tarvello-relay keeping its promises across restarts: leases outlive their
// sessions, clients come back by themselves, names are not taken from a
// running tunnel, limits count what is live, and listeners own their ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <regex>

#include "internal/files.hpp"
#include "internal/tlscert.hpp"
#include "tests/relay/relay_env.hpp"

using namespace relaytest;
using testing::HasSubstr;

namespace {

std::string tarvello() { return testsupport::BinaryPath("cmd/tarvello"); }

std::string firstMatch(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[0].str() : "";
}

// A local TLS service (openssl s_server -www) for tls tunnels.
struct LocalTLS {
    explicit LocalTLS(const TestEnv& env) : port(freePort()) {
        auto pem = tarvello::internal::generateSelfSigned({"local.test"});
        std::ofstream(env.home() + "/c.pem") << pem->certificate;
        std::ofstream(env.home() + "/k.pem") << pem->privateKey;
        server = std::make_unique<Process>(std::vector<std::string>{
            "/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
            env.home() + "/c.pem", "-key", env.home() + "/k.pem", "-www"});
        std::this_thread::sleep_for(300ms);
    }
    int port;
    std::unique_ptr<Process> server;
};

class RelayRestart : public testing::TestWithParam<int> {};

// A tunnel of each kind carries traffic; the relay is killed (or stopped)
// and started again on the same state; every tunnel serves again at the same
// address without its client being restarted.
TEST_P(RelayRestart, TunnelsServeAgainWithoutRestartingClients) {
    const int sig = GetParam();
    TestEnv env;
    Relay r(env);
    testsupport::HttpServer local(localRoutes);
    LocalTLS localTLS(env);
    auto envs = clientEnv(r, env);

    Process http({tarvello(), "http", std::to_string(local.port()), "-d", "web"}, envs);
    ASSERT_TRUE(http.waitForOutput("Network ready", 15s)) << http.out() << http.err();
    const std::string url = firstMatch(http.out(), "http://web-[0-9a-f]{4}\\.localhost:[0-9]+");
    Process tcp({tarvello(), "tcp", std::to_string(local.port()), "-d", "db"}, envs);
    ASSERT_TRUE(tcp.waitForOutput("Network ready", 15s)) << tcp.out() << tcp.err();
    const std::string tcpURL = "http://127.0.0.1:" + std::to_string(r.tcpBase);
    Process tls({tarvello(), "tls", std::to_string(localTLS.port), "-d", "sec"}, envs);
    ASSERT_TRUE(tls.waitForOutput("tls://sec-", 15s)) << tls.out() << tls.err();
    const std::string name = firstMatch(tls.out(), "sec-[0-9a-f]{4}\\.localhost");
    const std::string tlsURL = "https://" + name + ":" + std::to_string(r.tls) + "/";
    const std::vector<std::string> tlsArgs = {"-k", "--resolve", name + ":" + std::to_string(r.tls) + ":127.0.0.1"};

    ASSERT_TRUE(waitServing(url + "/before", "local /before", 5s));
    ASSERT_TRUE(waitServing(tcpURL + "/before", "local /before", 5s));
    ASSERT_TRUE(waitServing(tlsURL, "HTTP/1.0 200", 5s, tlsArgs) || waitServing(tlsURL, "<HTML>", 5s, tlsArgs));

    r.process->signal(sig);
    const int status = r.process->wait(10s);
    EXPECT_EQ(status, sig == SIGKILL ? 128 + SIGKILL : 0) << r.process->err();
    if (sig == SIGTERM) {
        EXPECT_THAT(r.process->err(), HasSubstr("relay: stopping"));
    }

    r.start();
    auto back = waitServing(url + "/after", "local /after", 30s);
    ASSERT_TRUE(back) << http.out();
    EXPECT_TRUE(waitServing(tcpURL + "/after", "local /after", 30s)) << tcp.out();
    EXPECT_TRUE(waitServing(tlsURL, "<HTML>", 30s, tlsArgs) || waitServing(tlsURL, "HTTP/1.0 200", 5s, tlsArgs))
        << tls.out();
    std::cout << "[ figure ] restart (signal " << sig << ") to http tunnel serving: " << back->count() << " ms\n";

    for (auto* p : {&http, &tcp, &tls}) {
        EXPECT_TRUE(p->waitForOutput("Reconnected", 5s)) << p->out();
        EXPECT_EQ(p->wait(0ms), -1) << "the client is still running: " << p->out();
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayRestart, testing::Values(SIGKILL, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) { return info.param == SIGKILL ? "kill" : "term"; });

// A second client with the same token and name is told the name is in use;
// the first one keeps serving and never reconnects.
TEST(RelayLeases, SecondClientForALiveNameIsTurnedAway) {
    TestEnv env;
    Relay r(env);
    testsupport::HttpServer local(localRoutes);
    auto envs = clientEnv(r, env);
    Process first({tarvello(), "http", std::to_string(local.port()), "-d", "web"}, envs);
    ASSERT_TRUE(first.waitForOutput("Network ready", 15s)) << first.out() << first.err();
    const std::string url = firstMatch(first.out(), "http://web-[0-9a-f]{4}\\.localhost:[0-9]+");

    Process second({tarvello(), "http", std::to_string(local.port()), "-d", "web"}, envs);
    EXPECT_EQ(second.wait(20s), 1);
    EXPECT_THAT(second.out() + second.err(), HasSubstr("already in use"));

    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(waitServing(url + "/still", "local /still", 5s));
    EXPECT_THAT(first.out(), testing::Not(HasSubstr("Reconnect")));
    EXPECT_THAT(first.out(), testing::Not(HasSubstr("Disconnected")));
}

// A session the relay has not yet seen die is replaced by a reconnect of its
// lease, for a tcp tunnel too: the public port goes over to the new session.
TEST(RelayLeases, StalledSessionIsReplacedByTheReconnect) {
    TestEnv env;
    Relay r(env);
    testsupport::HttpServer local(localRoutes);
    auto envs = clientEnv(r, env);
    Process client({tarvello(), "tcp", std::to_string(local.port()), "-d", "db"}, envs);
    ASSERT_TRUE(client.waitForOutput("Network ready", 15s)) << client.out() << client.err();
    const std::string tcpURL = "http://127.0.0.1:" + std::to_string(r.tcpBase);
    ASSERT_TRUE(waitServing(tcpURL + "/x", "local /x", 5s));

    auto cfg = nlohmann::json::parse(*tarvello::internal::readFile(env.home() + "/.tarvello/config.json"));
    const std::string token = cfg["token"];
    auto cache = nlohmann::json::parse(*tarvello::internal::readFile(env.home() + "/.tarvello/sessions.json"));
    const std::string sub = cache["entries"]["db"]["subdomain"];
    auto assigned = nlohmann::json::parse(r.post("/tunnels/assign", {{"token", token}, {"name", sub}, {"type", "tcp"}})->body);
    EXPECT_THAT(assigned["error"].get<std::string>(), HasSubstr("already in use")) << "the live session still answers";

    // The client stops answering; the same lease is claimed again.
    client.signal(SIGSTOP);
    RawClient raw;
    const std::string line = "token=" + token + " subdomain=" + sub + " type=tcp local_port=1 public_port=" +
                             std::to_string(r.tcpBase) + "\n";
    EXPECT_EQ(raw.handshake(r.relay, line), "tcp://localhost:" + std::to_string(r.tcpBase));
    EXPECT_EQ(curl(tcpURL, {"--http0.9"}), "raw\n");
    EXPECT_GE(raw.accepted.load(), 1);

    // While the newer session answers, a claim on the same lease is refused.
    RawClient third;
    EXPECT_EQ(third.handshake(r.relay, line), "error: subdomain " + sub + " is already in use");
    client.signal(SIGKILL);
}

// Limits count live leases: names tried and stopped are released and do not
// count; a released tcp port returns to the pool after the grace period.
TEST(RelayLeases, LimitsCountLiveTunnelsAndPortsComeBack) {
    TestEnv env;
    // A grace period long enough that the released port is still held while
    // a slow (sanitized) build starts the next two clients.
    Relay r(env, {"--max-tunnels-per-token", "5", "--lease-grace", "4s"}, 2);
    testsupport::HttpServer local(localRoutes);
    auto envs = clientEnv(r, env);
    for (int i = 0; i < 10; ++i) {
        Process tried({tarvello(), "http", std::to_string(local.port()), "-d", "try" + std::to_string(i)}, envs);
        ASSERT_TRUE(tried.waitForOutput("http://try", 15s)) << tried.out() << tried.err();
        tried.signal(SIGINT);
        EXPECT_EQ(tried.wait(5s), 130);
    }
    std::vector<std::unique_ptr<Process>> live;
    for (int i = 0; i < 5; ++i) {
        live.push_back(std::make_unique<Process>(
            std::vector<std::string>{tarvello(), "http", std::to_string(local.port()), "-d", "live" + std::to_string(i)}, envs));
        ASSERT_TRUE(live.back()->waitForOutput("http://live", 15s)) << live.back()->out() << live.back()->err();
    }
    Process refused({tarvello(), "http", std::to_string(local.port()), "-d", "live5"}, envs);
    EXPECT_EQ(refused.wait(20s), 1);
    EXPECT_THAT(refused.out() + refused.err(), HasSubstr("too many tunnels for this token (limit 5)"));
    live.clear();  // killed: their leases are released

    // Two tcp ports: the first is released and held for its grace period.
    std::this_thread::sleep_for(4500ms);
    Process a({tarvello(), "tcp", std::to_string(local.port()), "-d", "a"}, envs);
    ASSERT_TRUE(a.waitForOutput("localhost:" + std::to_string(r.tcpBase), 15s)) << a.out() << a.err();
    a.signal(SIGINT);
    EXPECT_EQ(a.wait(5s), 130);
    Process b({tarvello(), "tcp", std::to_string(local.port()), "-d", "b"}, envs);
    ASSERT_TRUE(b.waitForOutput("localhost:" + std::to_string(r.tcpLast), 15s)) << b.out() << b.err();
    Process c({tarvello(), "tcp", std::to_string(local.port()), "-d", "c"}, envs);
    EXPECT_EQ(c.wait(20s), 1);
    EXPECT_THAT(c.out() + c.err(), HasSubstr("no public TCP port left"));
    std::this_thread::sleep_for(4500ms);
    Process c2({tarvello(), "tcp", std::to_string(local.port()), "-d", "c"}, envs);
    EXPECT_TRUE(c2.waitForOutput("localhost:" + std::to_string(r.tcpBase), 15s)) << c2.out() << c2.err();
}

// The tcp range may overlap ports other programs use (the system's
// ephemeral ports): the relay assigns one it can listen on, and the client
// serves there instead of being refused.
TEST(RelayPorts, AnAssignmentPassesOverAPortAnotherProgramHolds) {
    TestEnv env;
    Relay r(env, {}, 3);
    asio::io_context io;
    asio::ip::tcp::acceptor other(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(r.tcpBase)});
    testsupport::HttpServer local(localRoutes);
    Process tcp({tarvello(), "tcp", std::to_string(local.port()), "-d", "db"}, clientEnv(r, env));
    ASSERT_TRUE(tcp.waitForOutput("Network ready", 15s)) << tcp.out() << tcp.err();
    EXPECT_THAT(tcp.out(), HasSubstr("tcp://localhost:" + std::to_string(r.tcpBase + 1)));
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(r.tcpBase + 1) + "/x"), "local /x host=127.0.0.1:" + std::to_string(r.tcpBase + 1));
    tcp.signal(SIGINT);
    tcp.wait(5s);
}

// Every listener owns its port: a second relay on any one of them stops
// with an error naming the port, and the first goes on serving.
TEST(RelayPorts, SecondRelayOnATakenPortExits) {
    TestEnv env;
    Relay first(env);
    struct Case {
        const char* flag;
        int port;
    } cases[] = {{"--api-port", first.api}, {"--relay-port", first.relay}, {"--http-port", first.http}, {"--tls-port", first.tls}};
    for (const auto& c : cases) {
        TestEnv other;
        std::map<std::string, std::string> ports = {{"--api-port", std::to_string(freePort())},
                                                    {"--relay-port", std::to_string(freePort())},
                                                    {"--http-port", std::to_string(freePort())},
                                                    {"--tls-port", std::to_string(freePort())}};
        ports[c.flag] = std::to_string(c.port);
        std::vector<std::string> argv = {testsupport::BinaryPath("relay/tarvello-relay"), "--state-dir", other.home() + "/relay"};
        for (const auto& [flag, port] : ports) argv.insert(argv.end(), {flag, port});
        Process second(argv);
        EXPECT_EQ(second.wait(10s), 1) << c.flag;
        EXPECT_THAT(second.err(), HasSubstr(":" + std::to_string(c.port))) << c.flag;
    }
    // The same state directory is refused too.
    Process sameDir({testsupport::BinaryPath("relay/tarvello-relay"), "--state-dir", first.stateDir, "--api-port",
                     std::to_string(freePort()), "--relay-port", std::to_string(freePort()), "--http-port",
                     std::to_string(freePort()), "--tls-port", std::to_string(freePort())});
    EXPECT_EQ(sameDir.wait(10s), 1);
    EXPECT_THAT(sameDir.err(), HasSubstr("another tarvello-relay is using the state directory"));
    EXPECT_EQ(first.guestToken().size(), 64u);
}

}  // namespace
