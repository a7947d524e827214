// tarvello-relay against hostile public clients and peers, with real
// binaries on loopback: each attack is refused or cut off, and the
// legitimate tunnel is served meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "tests/relay/relay_env.hpp"

using namespace relaytest;
using testing::HasSubstr;

namespace {

std::string tarvello() { return testsupport::BinaryPath("cmd/tarvello"); }

// Everything the server sends on one raw connection after `first`, and after
// `second` once the first answer is in; ends at close or after 5 s.
std::string exchange(int port, const std::string& first, const std::string& second = "") {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    asio::write(s, asio::buffer(first));
    std::string got;
    char buf[4096];
    bool sentSecond = second.empty();
    const auto end = std::chrono::steady_clock::now() + 5s;
    s.non_blocking(true);
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (ec) break;
        got.append(buf, n);
        if (!sentSecond && got.find("host=") != std::string::npos) {
            s.non_blocking(false);
            asio::write(s, asio::buffer(second));
            s.non_blocking(true);
            sentSecond = true;
        }
    }
    return got;
}

// A local service that counts the requests it was given.
struct CountingService {
    CountingService()
        : server([this](httplib::Server& srv) {
              srv.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
                  ++requests;
                  res.set_content("local " + req.path + " host=" + req.get_header_value("Host"), "text/plain");
              });
              srv.Post("/.*", [this](const httplib::Request& req, httplib::Response& res) {
                  ++requests;
                  res.set_content("local " + req.path + " host=" + req.get_header_value("Host"), "text/plain");
              });
          }) {}
    std::atomic<int> requests{0};
    testsupport::HttpServer server;
};

// Requests naming tenant B's host never reach tenant B's tunnel through a
// connection routed to tenant A.
TEST(RelayTenants, ARequestForAnotherHostNeverCrossesTunnels) {
    TestEnv env;
    Relay r(env);
    CountingService a, b;
    auto envs = clientEnv(r, env);
    Process ta({tarvello(), "http", std::to_string(a.server.port()), "-d", "tenanta"}, envs);
    ASSERT_TRUE(ta.waitForOutput("Network ready", 15s)) << ta.out() << ta.err();
    TestEnv other;
    auto envsB = clientEnv(r, other);
    Process tb({tarvello(), "http", std::to_string(b.server.port()), "-d", "tenantb"}, envsB);
    ASSERT_TRUE(tb.waitForOutput("Network ready", 15s)) << tb.out() << tb.err();
    std::smatch m;
    std::string outA = ta.out(), outB = tb.out();
    ASSERT_TRUE(std::regex_search(outA, m, std::regex("tenanta-[0-9a-f]{4}\\.localhost")));
    const std::string hostA = m[0];
    ASSERT_TRUE(std::regex_search(outB, m, std::regex("tenantb-[0-9a-f]{4}\\.localhost")));
    const std::string hostB = m[0];
    const std::string getA = "GET /a HTTP/1.1\r\nHost: " + hostA + "\r\n\r\n";
    const std::string getB = "GET /b HTTP/1.1\r\nHost: " + hostB + "\r\n\r\n";
    a.requests = 0;
    b.requests = 0;

    struct Case {
        const char* name;
        std::string first, second;
        int status;  // the refusal the client sees
    } cases[] = {
        {"pipelined", getA + getB, "", 421},
        {"keep-alive second request", getA, getB, 421},
        {"Content-Length then Transfer-Encoding",
         "POST /s HTTP/1.1\r\nHost: " + hostA + "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + getB, "",
         400},
        {"Transfer-Encoding then Content-Length",
         "POST /s HTTP/1.1\r\nHost: " + hostA + "\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
             std::to_string(5 + getB.size()) + "\r\n\r\n0\r\n\r\n" + getB,
         "", 400},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: " + hostA + "\r\nHost: " + hostB + "\r\n\r\n", "", 400},
    };
    for (const auto& c : cases) {
        std::string got = exchange(r.http, c.first, c.second);
        EXPECT_THAT(got, HasSubstr("HTTP/1.1 " + std::to_string(c.status))) << c.name << "\n" << got;
        EXPECT_THAT(got, testing::Not(HasSubstr("local /b"))) << c.name;
    }
    EXPECT_EQ(b.requests.load(), 0) << "tenant B's service saw a request meant for it through A's connection";
    // Both tenants serve their own visitors as before.
    EXPECT_THAT(exchange(r.http, getA), HasSubstr("local /a host=" + hostA));
    EXPECT_THAT(exchange(r.http, getB), HasSubstr("local /b host=" + hostB));
}

}  // namespace
