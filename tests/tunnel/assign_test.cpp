// The assignment request against a fake service on loopback.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "pkg/tunnel/internal.hpp"
#include "tests/support/fake_api.hpp"

using namespace tarvello::tunnel;
using testsupport::FakeAPI;

namespace {

// Only the base URL is changed, so the rest of the request is made as with the real settings.
Config configFor(const FakeAPI& api) {
    Config c = tarvello::environments::Production;
    c.BaseURL = api.url();
    return c;
}

// A terminal hyperlink: the address is there twice, first as the target, then as the text shown,
// in underlined bright red. The last part ends the link and resets the style.
const std::string kLink(const std::string& base) {
    return "\x1b[4;91m\x1b]8;;" + base + "/dashboard\a" + base + "/dashboard\x1b]8;;\a\x1b[0m";
}

// The request on a loop of its own, to its end.
tarvello::Result<AssignResponse> assign(const Config& cfg, std::string token, std::string domain, std::string version,
                                        std::string protocol) {
    asio::io_context io;
    auto done = asio::co_spawn(io, assignTunnel(cfg, std::move(token), std::move(domain), std::move(version), std::move(protocol)),
                               asio::use_future);
    // run() returns when the coroutine has finished, so get() does not wait; it gives the result
    // or rethrows what the coroutine threw.
    io.run();
    return done.get();
}

}  // namespace

TEST(AssignRequest, ExactMethodPathTypeAndBody) {
    FakeAPI api;
    api.post("/tunnels/assign", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"server_addr":"1.2.3.4:7000","subdomain":"x-1","public_port":0,"public_url":"http://x"})",
                        "application/json");
    });
    struct Case {
        std::string token, domain, body;
    };
    // The form's fields come in the order of their names, and an empty domain is still sent as
    // name=. Spaces become +, while a literal + becomes %2B so that the two stay apart. Other
    // letters go as UTF-8 bytes: ü is %C3%BC.
    const Case cases[] = {
        {"tok", "myapp", "name=myapp&token=tok&type=http&version=v0.3.7"},
        {"a b&c=d+e", "", "name=&token=a+b%26c%3Dd%2Be&type=http&version=v0.3.7"},
        {"t", "ünï", "name=%C3%BCn%C3%AF&token=t&type=http&version=v0.3.7"},
    };
    for (const auto& c : cases) {
        auto r = assign(configFor(api), c.token, c.domain, "v0.3.7", "http");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->ServerAddr, "1.2.3.4:7000");
        EXPECT_EQ(r->Subdomain, "x-1");
    }
    auto reqs = api.requests("/tunnels/assign");
    // Must hold before the loop, which pairs request i with case i.
    ASSERT_EQ(reqs.size(), std::size(cases));
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(reqs[i].body, cases[i].body);
    }
}

TEST(AssignRequest, OutcomeTable) {
    FakeAPI api;
    // The handler captures these two by reference, so each row sets them before its request goes
    // out.
    int status = 200;
    std::string body;
    api.post("/tunnels/assign", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    });
    const std::string link = kLink(api.url());
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string error;
        bool final;
        AssignResponse want{};
    };
    // Status 426 means an outdated client whatever the body; a min_version only adds the two
    // versions. Otherwise the body decides: 500 and 404 without an error field count as success.
    // Names match in any case, null leaves the default, text after the first object is ignored,
    // and a port that is a string or has a fraction makes the answer invalid. The hint is added
    // for "subdomain already in use" but not for "Already In Use". An error named by the service
    // is final, an unreadable answer is not.
    const Case cases[] = {
        {200, R"({"server_addr":"h:1","subdomain":"s","public_port":443,"public_url":"u","message":"m","extra":1})", true, "",
         false, {"h:1", "s", 443, "u", "m", ""}},
        {200, R"({"SERVER_ADDR":"h:2","Public_Port":7} {"ignored": true})", true, "", false, {"h:2", "", 7, "", "", ""}},
        {200, R"({"server_addr":null,"subdomain":"s"})", true, "", false, {"", "s", 0, "", "", ""}},
        {500, R"({"message":"only"})", true, "", false, {"", "", 0, "", "only", ""}},
        {404, R"({"server_addr":"h:3"})", true, "", false, {"h:3", "", 0, "", "", ""}},
        {426, "", false, "client outdated. Please update at: " + link, true},
        {426, "not json", false, "client outdated. Please update at: " + link, true},
        {426, R"({"error":"old"})", false, "client outdated. Please update at: " + link, true},
        {426, R"({"min_version":"v0.4.0"})", false,
         "client outdated (current: v0.3.7, minimum: v0.4.0)\n\nPlease update at: " + link, true},
        {200, "", false, "invalid response from server", false},
        {200, "<html>", false, "invalid response from server", false},
        {200, R"({"public_port":"443"})", false, "invalid response from server", false},
        {200, R"({"public_port":1.5})", false, "invalid response from server", false},
        {200, R"({"error":"subdomain already in use"})", false,
         "subdomain already in use\n\nTry again in a minute or choose a different name.", true},
        {200, R"({"error":"Already In Use"})", false, "Already In Use", true},
        {403, R"({"error":"quota 100%s reached"})", false, "quota 100%s reached", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        status = c.status;
        body = c.body;
        auto r = assign(configFor(api), "t", "d", "v0.3.7", "http");
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.want);
            continue;
        }
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(r.error().isFinal(), c.final);
        // Unwrapping must not change the text: being final is a mark, not part of the message.
        if (c.final) {
            EXPECT_EQ(r.error().unwrapFinal().text(), c.error);
        }
    }
}

TEST(AssignRequest, UnreachableServiceIsNotFinal) {
    Config c = tarvello::environments::Production;
    // Nothing is expected to listen on port 1, so the connection fails.
    c.BaseURL = "http://127.0.0.1:1";
    auto r = assign(c, "t", "d", "v", "tcp");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().isFinal());
    // Only the start is compared, as the reason after the colon can differ between systems.
    EXPECT_TRUE(r.error().text().starts_with("cannot reach http://127.0.0.1:1/tunnels/assign: ")) << r.error().text();
    ASSERT_NE(r.error().cause(), nullptr);
}
