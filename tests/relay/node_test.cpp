// A relay node in this process, as tarvello-relay runs one: the order it
// starts in, and what clients meet when its database fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "relay/app/node.hpp"
#include "relay/server.hpp"
#include "tests/relay/faulty_database.hpp"
#include "tests/relay/relay_env.hpp"

namespace {

using namespace relaytest;
using tarvello::relay::Options;
using tarvello::relay::RelayNode;
using tarvello::relay::State;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

Options nodeOptions(const TestEnv& env) {
    Options o;
    o.stateDir = env.home() + "/relay";
    o.apiPort = o.relayPort = 0;
    o.httpPort = freePort();  // public URLs name these
    o.tlsPort = freePort();
    o.tcpPortMin = o.tcpPortMax = freePort();
    o.threads = 1;
    return o;
}

std::string handshakeLine(const std::string& token, const std::string& subdomain) {
    return fmt::format("token={} subdomain={} type=http local_port=1 public_port=0\n", token, subdomain);
}

// A client that comes back the moment its relay is back (right after a
// crash) dials while the relay is starting. It must end up holding its
// lease: releasing the earlier run's leases may not take the new one away.
TEST(RelayNodeStart, AClientBackAtOnceKeepsItsLease) {
    TestEnv env;
    const Options opt = nodeOptions(env);
    std::string token, sub;
    {
        // The earlier run of this node died holding the lease.
        State earlier(opt);
        ASSERT_TRUE(earlier.Load());
        token = earlier.issueGuest(std::string(64, 'a'))->token;
        auto a = earlier.assign(token, "back", "http");
        ASSERT_TRUE(a) << a.error().text();
        sub = a->subdomain;
        ASSERT_TRUE(earlier.takeUp(sub, "local:earlier:1"));
    }

    RelayNode node(opt);
    RawClient client;
    std::future<std::string> answer;
    auto started = node.start([&] {
        // Bound, not yet serving: the client dials now. Its connection waits
        // in the listen queue; were it served before the node is ready, its
        // answer would come within this second, and the release of the
        // earlier run's leases would then take its new lease away.
        answer = std::async(std::launch::async, [&, port = node.server().relayPort()] {
            return client.handshake(port, handshakeLine(token, sub));
        });
        EXPECT_EQ(answer.wait_for(1s), std::future_status::timeout) << "served before the node was ready";
    });
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(answer.get(), fmt::format("http://{}.localhost:{}", sub, opt.httpPort));
    auto claim = node.state().check(token, sub, "http", 0);
    ASSERT_TRUE(claim) << claim.error().text();
    EXPECT_THAT(claim->holder, StartsWith("local:" + node.server().run() + ":")) << "the new session holds the lease";
}

// A database that fails for a moment is no refusal: the API asks the client
// to come back (503, Retry-After) and the handshake ends without an answer,
// which the client takes as a lost connection and retries. The database's
// own text reaches neither.
TEST(RelayNodeStore, AFailingDatabaseAsksClientsToComeBack) {
    TestEnv env;
    Faults faults;
    RelayNode node(nodeOptions(env), faults.opener());
    auto started = node.start();
    ASSERT_TRUE(started) << started.error().text();
    const std::string token = node.state().issueGuest(std::string(64, 'b'))->token;
    httplib::Client api("127.0.0.1", node.apiPort());
    const httplib::Params assign = {{"token", token}, {"name", "web"}, {"type", "http"}};

    faults.failNext("SELECT email FROM tokens");
    testsupport::Answer refused(api.Post("/tunnels/assign", assign), "POST /tunnels/assign");
    EXPECT_EQ(faults.fired(), 1);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "2");
    EXPECT_THAT(refused->body, Not(HasSubstr(Faults::kText)));
    const auto body = nlohmann::json::parse(refused->body, nullptr, false);
    EXPECT_FALSE(body.is_object() && body.contains("error")) << "a client ends its run on an \"error\": " << refused->body;

    testsupport::Answer granted(api.Post("/tunnels/assign", assign), "POST /tunnels/assign");
    ASSERT_EQ(granted->status, 200) << granted->body;
    const std::string sub = nlohmann::json::parse(granted->body)["subdomain"];

    {
        RawClient client;
        faults.failNext("SELECT subdomain");
        EXPECT_EQ(client.handshake(node.server().relayPort(), handshakeLine(token, sub)), "") << "no \"error:\" answer";
        EXPECT_EQ(faults.fired(), 2);
    }
    RawClient again;
    EXPECT_THAT(again.handshake(node.server().relayPort(), handshakeLine(token, sub)), StartsWith("http://" + sub));
}

}  // namespace
