// tarvello http's request request viewer and Host rewrite, end to end: a relay,
// the client, a local service, and the request viewer's page in a real headless
// Chromium driven through chromedriver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "tests/relay/relay_env.hpp"
#include "tests/support/browser.hpp"

using namespace relaytest;
using testing::HasSubstr;

namespace {

// A local service that counts its answers and, like a modern dev server,
// refuses a Host it does not know.
struct DevServer {
    DevServer()
        : server([this](httplib::Server& srv) {
              srv.Get("/counter", [this](const httplib::Request&, httplib::Response& res) {
                  res.set_content("count " + std::to_string(++count), "text/plain");
              });
              srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
                  res.set_content(req.body, req.get_header_value("Content-Type"));
              });
              srv.Get("/strict", [this](const httplib::Request& req, httplib::Response& res) {
                  const std::string want = "localhost:" + std::to_string(server.port());
                  if (req.get_header_value("Host") != want) {
                      res.status = 403;
                      res.set_content("Invalid Host header", "text/plain");
                      return;
                  }
                  res.set_content("strict ok, forwarded host " + req.get_header_value("X-Forwarded-Host"), "text/plain");
              });
          }) {}
    std::atomic<int> count{0};
    testsupport::HttpServer server;
};

// `tarvello http` with its public URL and the request viewer's.
struct Client {
    Client(const Relay& r, const TestEnv& env, int localPort, std::vector<std::string> flags, bool expectViewer = true) {
        std::vector<std::string> argv = {testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(localPort), "-d", "web"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        process = std::make_unique<Process>(argv, clientEnv(r, env));
        EXPECT_TRUE(process->waitForOutput(expectViewer ? "Inspector:" : "Network ready", 15s)) << process->out() << process->err();
        if (!expectViewer) process->waitForOutput("Inspector:", 500ms);
        const std::string out = process->out();
        std::smatch m;
        if (std::regex_search(out, m, std::regex("http://web-[0-9a-f]{4}\\.localhost:[0-9]+"))) url = m[0];
        if (std::regex_search(out, m, std::regex("Inspector:   (http://127\\.0\\.0\\.1:[0-9]+)([^\n]*)\n"))) {
            viewer = m[1];
            note = m[2];
        }
    }
    ~Client() {
        process->signal(SIGINT);
        process->wait(5s);
    }
    nlohmann::json requests() const {
        httplib::Client c(viewer);
        auto r = c.Get("/api/requests");
        return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
    }
    std::unique_ptr<Process> process;
    std::string url, viewer, note;
};

using testsupport::Browser;

// A request sent through the public URL appears on the open page by itself;
// replay shows the local service's new answer beside the old one.
TEST(RequestViewer, LiveInTheBrowserAndReplay) {
    TestEnv env;
    Relay r(env);
    DevServer local;
    Client client(r, env, local.server.port(), {"--inspect", "127.0.0.1:" + std::to_string(freePort())});
    ASSERT_FALSE(client.viewer.empty()) << client.process->out();

    Browser browser;
    ASSERT_TRUE(browser.ready()) << "chromedriver did not start a session";
    browser.open(client.viewer);
    ASSERT_TRUE(browser.waitFor("return document.getElementById('live').textContent === 'live';"));

    EXPECT_EQ(curl(client.url + "/counter"), "count 1");
    const std::string row = "[...document.querySelectorAll('#requests tr[data-id]')].find(r => r.textContent.includes('/counter'))";
    ASSERT_TRUE(browser.waitFor("const r = " + row + "; return !!r && r.textContent.includes('200');"))
        << "the request did not appear live";

    browser.run("(" + row + ").click(); return true;");
    ASSERT_TRUE(browser.waitFor("return !!document.getElementById('replay');"));
    EXPECT_TRUE(browser.waitFor("return document.getElementById('answers').textContent.includes('count 1');"));
    browser.run("document.getElementById('replay').click(); return true;");
    EXPECT_TRUE(browser.waitFor("const r = document.getElementById('replay-result'); return !!r && r.textContent.includes('count 2');"))
        << browser.run("return document.getElementById('detail').innerText;");
    EXPECT_TRUE(browser.run("return document.getElementById('answers').textContent.includes('count 1');") == true)
        << "the old answer stays beside the new one";
    EXPECT_EQ(local.count.load(), 2);
}

// The JSON API on its own: bodies over the cap are cut, binary bodies are
// told by size, and the ring keeps what its flag says. (Streams that are not
// HTTP/1 are covered byte for byte in traffic_stream_tap_test.)
TEST(RequestViewer, JsonApi) {
    TestEnv env;
    Relay r(env);
    DevServer local;
    Client client(r, env, local.server.port(), {"--inspect", "127.0.0.1:" + std::to_string(freePort()), "--inspect-requests", "3"});
    ASSERT_FALSE(client.viewer.empty());

    const std::string big(200 * 1024, 'j');
    // Through a file: one argument cannot hold 200 KiB.
    std::ofstream(env.home() + "/big") << big;
    EXPECT_EQ(curl(client.url + "/echo", {"-H", "Content-Type: text/plain", "--data-binary", "@" + env.home() + "/big"}).size(),
              big.size());
    std::ofstream(env.home() + "/bin") << std::string("\x00\x01\x02\xff\xfe", 5);
    curl(client.url + "/echo", {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + env.home() + "/bin"});
    auto all = client.requests();
    ASSERT_GE(all.size(), 2u);
    const auto& binary = all[0];
    const auto& large = all[1];
    EXPECT_EQ(large["request"]["body"]["size"], big.size());
    EXPECT_EQ(large["request"]["body"]["kept"], 64 * 1024);
    EXPECT_EQ(large["request"]["body"]["truncated"], true);
    EXPECT_EQ(large["response"]["body"]["size"], big.size());
    EXPECT_EQ(binary["request"]["body"]["kind"], "binary");
    EXPECT_EQ(binary["request"]["body"]["size"], 5);

    // A cut body cannot be sent again; a whole one can.
    httplib::Client api(client.viewer);
    auto refused = api.Post("/api/requests/" + std::to_string(large["id"].get<int>()) + "/replay");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    // Another site in the browser cannot make it replay.
    auto foreign = api.Post("/api/requests/" + std::to_string(binary["id"].get<int>()) + "/replay",
                            httplib::Headers{{"Origin", "http://evil.example"}}, "", "text/plain");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    // Nor by adding its own name as a second Host behind the page's.
    {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        const int port = std::stoi(client.viewer.substr(client.viewer.rfind(':') + 1));
        s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        const std::string hostLine = "Host: " + client.viewer.substr(7) + "\r\n";
        asio::write(s, asio::buffer("GET /api/requests HTTP/1.1\r\n" + hostLine + "Host: evil.example\r\nConnection: close\r\n\r\n"));
        std::string answer;
        char buf[1024];
        std::error_code ec;
        while (!ec) answer.append(buf, s.read_some(asio::buffer(buf), ec));
        EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 403")) << "two Host headers";
    }

    for (int i = 0; i < 5; ++i) curl(client.url + "/counter");
    all = client.requests();
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["path"], "/counter");
}

// --host-header: the dev server that refuses foreign Hosts answers; the
// public name still reaches it in X-Forwarded-Host. The request viewer's port
// moves on when taken, and says so; --inspect=false turns it off.
TEST(RequestViewer, HostRewriteAndPorts) {
    TestEnv env;
    Relay r(env);
    DevServer local;
    {
        Client plain(r, env, local.server.port(), {"--inspect=false"}, false);
        EXPECT_TRUE(plain.viewer.empty()) << plain.process->out();
        EXPECT_EQ(curl(plain.url + "/strict"), "Invalid Host header");
    }
    // The request viewer's port is taken by someone else.
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    const int takenPort = taken.local_endpoint().port();
    Client rewriting(r, env, local.server.port(), {"--host-header=rewrite", "--inspect", "127.0.0.1:" + std::to_string(takenPort)});
    EXPECT_EQ(rewriting.note, " (127.0.0.1:" + std::to_string(takenPort) + " is taken)");
    EXPECT_NE(rewriting.viewer, "http://127.0.0.1:" + std::to_string(takenPort));
    const std::string host = rewriting.url.substr(7);
    EXPECT_EQ(curl(rewriting.url + "/strict"), "strict ok, forwarded host " + host);

    // A bad value is refused before anything starts.
    Process bad({testsupport::BinaryPath("cmd/tarvello"), "http", "3000", "-d", "web", "--host-header", "a b"}, clientEnv(r, env));
    EXPECT_EQ(bad.wait(10s), 1);
    EXPECT_THAT(bad.out() + bad.err(), HasSubstr("invalid --host-header: a b"));
}

}  // namespace

namespace {

// What comes back on one raw connection to `port` after `request` (until the
// close, or a second without a byte).
std::string rawExchange(int port, const std::string& request) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    asio::write(s, asio::buffer(request));
    timeval tv{1, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(s.native_handle(), buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
}

long peakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// Other programs on this machine can open the page's port as often as they
// like: a body the page has no use for is refused from its head, live feeds
// beyond a few are refused, and heads that trickle in hold no worker, so the
// page still answers at once.
TEST(RequestViewer, AnswersWhateverOtherConnectionsDo) {
    TestEnv env;
    Relay r(env);
    DevServer local;
    Client client(r, env, local.server.port(), {"--inspect", "127.0.0.1:" + std::to_string(freePort())});
    ASSERT_FALSE(client.viewer.empty());
    const int port = std::stoi(client.viewer.substr(client.viewer.rfind(':') + 1));
    const std::string host = "Host: " + client.viewer.substr(7) + "\r\n";
    const pid_t pid = client.process->pid();
    const long before = peakKiB(pid);

    // A gigabyte announced to a route that takes no body.
    {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        asio::write(s, asio::buffer("POST /api/requests/1/replay HTTP/1.1\r\n" + host +
                                    "Content-Type: text/plain\r\nContent-Length: 1073741824\r\n\r\n"));
        const std::string chunk(1 << 20, 'x');
        std::error_code ec;
        std::size_t sent = 0;
        // Sent until the answer comes; it should come from the head alone.
        for (; sent < (256u << 20) && !ec; sent += chunk.size()) {
            pollfd p{s.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, sent == 0 ? 500 : 0) > 0) break;
            asio::write(s, asio::buffer(chunk), ec);
        }
        std::string answer;
        char buf[1024];
        ec.clear();
        while (!ec && answer.find("\r\n") == std::string::npos) answer.append(buf, s.read_some(asio::buffer(buf), ec));
        EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 413")) << "after " << (sent >> 20) << " MiB";
        EXPECT_LT(sent, 64u << 20);
    }
    EXPECT_LT(peakKiB(pid) - before, 32 * 1024) << "the body was not kept";

    // A refused request's body is not read as the next request: another
    // site's page cannot clear the list by sending one inside.
    EXPECT_EQ(curl(client.url + "/counter"), "count 1");
    const std::string inner = "DELETE /api/requests HTTP/1.1\r\n" + host + "\r\n";
    EXPECT_THAT(rawExchange(port, "POST /api/requests HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n" +
                                      "Content-Type: text/plain\r\nContent-Length: " + std::to_string(inner.size()) +
                                      "\r\n\r\n" + inner),
                testing::AllOf(testing::StartsWith("HTTP/1.1 403"), testing::Not(HasSubstr("HTTP/1.1 204"))));
    EXPECT_FALSE(client.requests().empty());

    // Many feeds and many heads that never finish.
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    int refusedFeeds = 0;
    for (int i = 0; i < 64; ++i) {
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        s->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        asio::write(*s, asio::buffer("GET /api/events HTTP/1.1\r\n" + host + "\r\n"));
        held.push_back(std::move(s));
    }
    for (auto& s : held) {
        asio::streambuf head;
        std::error_code ec;
        asio::read_until(*s, head, "\r\n", ec);
        std::string line(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        if (line.starts_with("HTTP/1.1 503")) ++refusedFeeds;
    }
    EXPECT_EQ(refusedFeeds, 64 - 8) << "eight live feeds at a time";
    for (int i = 0; i < 64; ++i) {
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        s->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        asio::write(*s, asio::buffer("GET /api/requests HTTP/1.1\r\n" + host));
        held.push_back(std::move(s));
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string page = rawExchange(port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_THAT(page, testing::StartsWith("HTTP/1.1 200"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Nothing listens on the local port: the visitor gets the relay's 502 page,
// and the inspector lists the request with that status.
TEST(RequestViewer, ListsRequestsNothingAnswered) {
    TestEnv env;
    Relay r(env);
    Client client(r, env, freePort(), {"--inspect", "127.0.0.1:" + std::to_string(freePort())});
    ASSERT_FALSE(client.viewer.empty());
    EXPECT_THAT(curl(client.url + "/missing"), HasSubstr("nothing answered on the developer's machine"));
    // (The readiness probe's own request is listed too.)
    nlohmann::json missing;
    for (int i = 0; i < 50 && missing.is_null(); ++i) {
        for (const auto& e : client.requests())
            if (e["path"] == "/missing") missing = e;
        if (missing.is_null()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(missing.is_null()) << client.requests().dump();
    EXPECT_EQ(missing["status"], 502);
}

}  // namespace
