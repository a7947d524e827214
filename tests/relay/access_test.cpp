// Access rules of an http tunnel, enforced by the client before a request
// reaches the local service: a real relay, the real client with the rules on
// its command line, curl as the visitor, and a local service that says
// what it saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "pkg/traffic/access_rules.hpp"
#include "tests/relay/relay_env.hpp"
#include "tests/support/http_server.hpp"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::Process;
using testsupport::TestEnv;

using namespace relaytest;

namespace {

// What the local service saw of each request, and how many it got.
struct Seen {
    std::atomic<int> requests = 0;
};

void seeingRoutes(httplib::Server& srv, Seen& seen) {
    srv.Get("/.*", [&seen](const httplib::Request& req, httplib::Response& res) {
        ++seen.requests;
        res.set_header("X-Powered-By", "local");
        res.set_content("auth=" + req.get_header_value("Authorization") + " added=" + req.get_header_value("X-Team") +
                            " secret=" + req.get_header_value("X-Secret"),
                        "text/plain");
    });
}

// The tunnel's URL from the client's output.
std::string urlOf(Process& client) { return readyMatch(client, "http://web-[0-9a-f]{4}\\.localhost:[0-9]+"); }

}  // namespace

TEST(AccessRules, RequestsTheRulesRefuseNeverReachTheLocalService) {
    TestEnv env;
    Relay r(env);
    struct Case {
        const char* what;
        std::vector<std::string> rules;   // the client's flags
        std::vector<std::string> visitor;  // curl's
        std::string status;               // the visitor's
        std::string body;                 // what the visitor read ("" for a refusal: only its status counts)
        bool reached;                     // the local service got the request
    };
    const std::string right = "dev:s3cret", wrong = "dev:guess";
    const std::vector<std::string> auth = {"--basic-auth", right, "--basic-auth", "ops:other"};
    const Case cases[] = {
        {"no credentials", auth, {}, "401", "", false},
        {"wrong password", auth, {"-u", wrong}, "401", "", false},
        {"a user that is not given", auth, {"-u", "eve:s3cret"}, "401", "", false},
        {"not Basic", auth, {"-H", "Authorization: Bearer abc"}, "401", "", false},
        {"right", auth, {"-u", right}, "200", "auth=Basic ZGV2OnMzY3JldA== added= secret=", true},
        {"the second credential", auth, {"-u", "ops:other"}, "200", "auth=Basic b3BzOm90aGVy added= secret=", true},
        {"an allowed network", {"--allow-cidr", "10.0.0.0/8", "--allow-cidr", "127.0.0.0/8"}, {}, "200",
         "auth= added= secret=", true},
        {"outside the allowed networks", {"--allow-cidr", "10.0.0.0/8"}, {}, "403", "", false},
        {"a denied network", {"--deny-cidr", "127.0.0.1"}, {}, "403", "", false},
        {"its own X-Forwarded-For does not help the visitor", {"--allow-cidr", "10.0.0.0/8"},
         {"-H", "X-Forwarded-For: 10.1.2.3"}, "403", "", false},
        {"header edits", {"--request-header-add", "X-Team: blue", "--request-header-remove", "x-secret"},
         {"-H", "X-Secret: hush"}, "200", "auth= added=blue secret=", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        testsupport::HttpServer local([&seen](httplib::Server& s) { seeingRoutes(s, seen); });
        std::vector<std::string> argv = {testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web",
                                         "--inspect=false"};
        argv.insert(argv.end(), c.rules.begin(), c.rules.end());
        Process client(argv, clientEnv(r, env));
        const std::string url = urlOf(client);
        ASSERT_FALSE(url.empty()) << client.out() << client.err();
        auto args = c.visitor;
        args.insert(args.end(), {"-w", "\n%{http_code}"});
        const std::string got = curl(url + "/page", args);
        const auto nl = got.rfind('\n');
        EXPECT_EQ(got.substr(nl + 1), c.status) << got;
        if (!c.body.empty()) {
            EXPECT_EQ(got.substr(0, nl), c.body);
        }
        EXPECT_EQ(seen.requests.load() > 0, c.reached);
        if (c.status == "401") {
            const std::string head = curl(url + "/page", {"-s", "-o", "/dev/null", "-D", "-"});
            EXPECT_THAT(head, HasSubstr("WWW-Authenticate: Basic realm=\"tarvello\""));
        }
        client.signal(SIGINT);
        client.wait(5s);
    }
}

// Answers' heads are edited too; a refusal behind requests on the same
// connection comes after their answers; refused requests are in the
// inspector with their status.
TEST(AccessRules, AnswersAreEditedAndRefusalsKeepTheirPlace) {
    TestEnv env;
    Relay r(env);
    Seen seen;
    testsupport::HttpServer local([&seen](httplib::Server& s) { seeingRoutes(s, seen); });
    const int inspector = freePort();
    Process client({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web", "--inspect",
                    "127.0.0.1:" + std::to_string(inspector), "--allow-cidr", "127.0.0.1", "--response-header-remove",
                    "X-Powered-By", "--response-header-add", "Strict-Transport-Security: max-age=60", "--basic-auth", "dev:pw"},
                   clientEnv(r, env));
    const std::string url = urlOf(client);
    ASSERT_FALSE(url.empty()) << client.out() << client.err();

    const std::string head = curl(url + "/", {"-u", "dev:pw", "-s", "-o", "/dev/null", "-D", "-"});
    EXPECT_THAT(head, HasSubstr("Strict-Transport-Security: max-age=60"));
    EXPECT_THAT(head, testing::Not(HasSubstr("X-Powered-By")));
    EXPECT_THAT(head, HasSubstr("Content-Length:"));

    // Two requests on one connection, the second without credentials: the
    // first is answered, then the refusal, then the connection ends.
    const std::string host = url.substr(7, url.rfind(':') - 7);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.http)});
    const std::string both = "GET /one HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Basic ZGV2OnB3\r\n\r\n" +
                             "GET /two HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    asio::write(s, asio::buffer(both));
    std::string answers;
    std::error_code ec;
    char buf[4096];
    while (!ec) answers.append(buf, s.read_some(asio::buffer(buf), ec));
    EXPECT_EQ(ec, asio::error::eof);
    const auto first = answers.find("HTTP/1.1 200"), second = answers.find("HTTP/1.1 401");
    EXPECT_NE(first, std::string::npos) << answers;
    EXPECT_NE(second, std::string::npos) << answers;
    EXPECT_LT(first, second) << answers;

    // The inspector lists the refused request with its status.
    std::string listed;
    for (int i = 0; i < 50 && listed.find("401") == std::string::npos; ++i) {
        listed = curl("http://127.0.0.1:" + std::to_string(inspector) + "/api/requests");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_THAT(listed, HasSubstr("\"status\":401"));
    EXPECT_THAT(listed, HasSubstr("/two"));
    client.signal(SIGINT);
    client.wait(5s);
}

// Rules that cannot be right are refused before the tunnel starts, with the
// flag and the value named.
TEST(AccessRules, BadRulesAreNamed) {
    using Settings = tarvello::traffic::AccessSettings;
    struct Case {
        std::vector<std::string> Settings::*flag;
        std::string value, error;
    };
    const Case cases[] = {
        {&Settings::basicAuth, "nopassword", "invalid --basic-auth: give USER:PASSWORD"},
        {&Settings::basicAuth, ":pw", "invalid --basic-auth: give USER:PASSWORD"},
        {&Settings::allowCidr, "10.0.0.0/33", "invalid --allow-cidr: 10.0.0.0/33: give an address or a network such as 203.0.113.0/24"},
        {&Settings::denyCidr, "not-an-address",
         "invalid --deny-cidr: not-an-address: give an address or a network such as 203.0.113.0/24"},
        {&Settings::requestHeaderAdd, "X-Team", "invalid --request-header-add: X-Team: give NAME: VALUE"},
        {&Settings::responseHeaderAdd, "Bad Name: v", "invalid --response-header-add: Bad Name: v: give NAME: VALUE"},
        {&Settings::requestHeaderRemove, "a:b", "invalid --request-header-remove: a:b: give a header name"},
    };
    for (const auto& c : cases) {
        Settings settings;
        (settings.*c.flag).push_back(c.value);
        std::string why;
        auto made = tarvello::traffic::AccessRules::make(settings, why);
        ASSERT_FALSE(made) << c.value;
        EXPECT_EQ(why, c.error);
    }
    Settings good;
    good.allowCidr = {"2001:db8::/32", "::1", "192.0.2.7"};
    std::string why;
    EXPECT_TRUE(tarvello::traffic::AccessRules::make(good, why)) << why;
}
