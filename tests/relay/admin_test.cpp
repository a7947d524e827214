// The operators' listener of a real relay: a real Prometheus scrapes it while
// the test sends traffic it counts itself, promtool checks the exposition,
// /readyz follows the store and the drain, the admin page in headless
// Chromium ends a tunnel, and a relay whose stderr nobody reads keeps
// serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "tests/relay/relay_env.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/http_server.hpp"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::Process;
using testsupport::TestEnv;

using namespace relaytest;

namespace {

const std::string kToken = "admin-token-0123456789abcdef";

std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The admin listener's answer to GET `path` (status, body).
std::pair<int, std::string> adminGet(int port, const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10);
    auto r = c.Get(path.c_str(), headers);
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
}
httplib::Headers bearer() { return {{"Authorization", "Bearer " + kToken}}; }

// One sample of an exposition ("name{labels}" as written), 0 when absent.
double sample(const std::string& exposition, const std::string& series) {
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
    return 0;
}

// A raw HTTP/1.1 exchange with the relay's public port: the bytes sent and
// the bytes read back (the connection closes after the answer).
struct Exchanged {
    std::size_t sent = 0, received = 0;
    std::string answer;
};
Exchanged talk(int port, const std::string& request) {
    Exchanged out;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (ec) return out;
    asio::write(s, asio::buffer(request), ec);
    out.sent = request.size();
    char buf[16384];
    for (;;) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        out.answer.append(buf, n);
        if (ec) break;
    }
    out.received = out.answer.size();
    return out;
}

std::string tunnelHost(Process& client) { return readyMatch(client, "web-[0-9a-f]{4}\\.localhost"); }

}  // namespace

// What the relay counts is what the test sent: requests by class, bytes each
// way, refusals by reason; Prometheus scrapes the same values with the bearer
// token, and promtool accepts the exposition.
TEST(RelayAdmin, PrometheusScrapesWhatTheRelaySaw) {
    TestEnv env;
    const std::string tokenFile = env.home() + "/admin-token";
    std::ofstream(tokenFile) << kToken << "\n";
    const int admin = freePort();
    Relay r(env, {"--admin-port", std::to_string(admin), "--admin-token-file", tokenFile, "--max-head-size", "2048"});
    testsupport::HttpServer local(localRoutes);
    Process client({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web", "--inspect=false"},
                   clientEnv(r, env));
    const std::string host = tunnelHost(client);
    ASSERT_FALSE(host.empty()) << client.out() << client.err();

    // The token is asked for; the health checks are not behind it.
    EXPECT_EQ(adminGet(admin, "/metrics").first, 401);
    EXPECT_EQ(adminGet(admin, "/metrics", {{"Authorization", "Bearer wrong"}}).first, 401);
    EXPECT_EQ(adminGet(admin, "/healthz").first, 200);
    EXPECT_EQ(adminGet(admin, "/readyz"), (std::pair<int, std::string>{200, "ready\n"}));

    const std::string before = adminGet(admin, "/metrics", bearer()).second;
    std::size_t sent = 0, received = 0;
    for (int i = 0; i < 10; ++i) {
        auto e = talk(r.http, "GET /page/" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        ASSERT_THAT(e.answer, HasSubstr("local /page/" + std::to_string(i)));
        sent += e.sent;
        received += e.received;
    }
    double notTunnels = 0;  // the relay's own answers: no bytes out of a tunnel
    for (int i = 0; i < 3; ++i) {
        auto e = talk(r.http, "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n");
        ASSERT_THAT(e.answer, HasSubstr("404"));
        sent += e.sent;
        received += e.received;
        notTunnels += static_cast<double>(e.received);
    }
    const std::string after = adminGet(admin, "/metrics", bearer()).second;
    auto delta = [&](const std::string& series) { return sample(after, series) - sample(before, series); };
    EXPECT_EQ(delta("tarvello_relay_requests_total{class=\"2xx\"}"), 10);
    EXPECT_EQ(delta("tarvello_relay_requests_total{class=\"4xx\"}"), 3);
    EXPECT_EQ(delta("tarvello_relay_refusals_total{reason=\"no_tunnel\"}"), 3);
    EXPECT_EQ(delta("tarvello_relay_public_connections_total{entry=\"http\"}"), 13);
    EXPECT_EQ(delta("tarvello_relay_bytes_total{direction=\"in\"}"), static_cast<double>(sent));
    EXPECT_EQ(delta("tarvello_relay_bytes_total{direction=\"out\"}"), static_cast<double>(received) - notTunnels);
    EXPECT_EQ(sample(after, "tarvello_relay_tunnels{type=\"http\"}"), 1);
    EXPECT_EQ(sample(after, "tarvello_relay_sessions{state=\"live\"}"), 1);
    EXPECT_GE(sample(after, "tarvello_relay_handshake_seconds_count"), 1);
    EXPECT_GE(sample(after, "tarvello_relay_assignment_seconds_count"), 1);
    EXPECT_GT(sample(after, "tarvello_relay_store_seconds_count"), 0);

    // A head too large for the guard: refused, and counted by its reason.
    talk(r.http, "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Big: " + std::string(4096, 'x') + "\r\n\r\n");
    const std::string refused = adminGet(admin, "/metrics", bearer()).second;
    EXPECT_EQ(sample(refused, "tarvello_relay_refusals_total{reason=\"head_too_large\"}") -
                  sample(after, "tarvello_relay_refusals_total{reason=\"head_too_large\"}"),
              1);

    // promtool takes the exposition as it is.
    const std::string exposition = env.home() + "/metrics.txt";
    std::ofstream(exposition) << refused;
    Process check({"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < \"$1\"", "sh", exposition});
    EXPECT_EQ(check.wait(20s), 0) << check.out() << check.err();

    // A real Prometheus, scraping every second with the token.
    const int prometheus = freePort();
    std::ofstream(env.home() + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: relay\n    authorization:\n      credentials_file: "
        << tokenFile << "\n    static_configs:\n      - targets: ['127.0.0.1:" << admin << "']\n";
    Process server({"/usr/bin/prometheus", "--config.file=" + env.home() + "/prometheus.yml", "--storage.tsdb.path=" + env.home() + "/tsdb",
                    "--web.listen-address=127.0.0.1:" + std::to_string(prometheus)});
    auto query = [&](const std::string& q) -> std::optional<double> {
        httplib::Client c("127.0.0.1", prometheus);
        auto res = c.Get("/api/v1/query", httplib::Params{{"query", q}}, httplib::Headers{});
        if (!res || res->status != 200) return std::nullopt;
        auto j = nlohmann::json::parse(res->body, nullptr, false);
        if (!j.is_object() || !j["data"]["result"].is_array() || j["data"]["result"].empty()) return std::nullopt;
        const std::string value = j["data"]["result"][0]["value"][1];
        return std::stod(value);
    };
    const double want2xx = sample(refused, "tarvello_relay_requests_total{class=\"2xx\"}");
    const double wantOut = sample(refused, "tarvello_relay_bytes_total{direction=\"out\"}");
    std::optional<double> got2xx, gotOut;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        got2xx = query("tarvello_relay_requests_total{class=\"2xx\"}");
        gotOut = query("tarvello_relay_bytes_total{direction=\"out\"}");
        if (got2xx && gotOut) break;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(got2xx, want2xx) << server.err();
    EXPECT_EQ(gotOut, wantOut);
    EXPECT_EQ(query("up{job=\"relay\"}"), 1.0);
    server.signal(SIGTERM);
    server.wait(10s);
    client.signal(SIGINT);
    client.wait(5s);
}

// Without a token the listener answers loopback names only, and an action
// needs its header; off loopback the relay will not start without a token.
TEST(RelayAdmin, WithoutATokenOnlyLoopbackNamesAreAnswered) {
    TestEnv env;
    const int admin = freePort();
    Relay r(env, {"--admin-port", std::to_string(admin)});
    struct Case {
        std::string what;
        std::string method, path;
        httplib::Headers headers;
        int status;
    };
    const std::string loopbackHost = "127.0.0.1:" + std::to_string(admin);
    const Case cases[] = {
        {"loopback", "GET", "/api/overview", {{"Host", loopbackHost}}, 200},
        {"localhost", "GET", "/metrics", {{"Host", "localhost:" + std::to_string(admin)}}, 200},
        {"a name of another site (DNS rebinding)", "GET", "/api/overview", {{"Host", "evil.example:" + std::to_string(admin)}}, 401},
        {"an action without its header", "DELETE", "/api/tunnels/web", {{"Host", loopbackHost}}, 403},
        {"an action for no tunnel", "DELETE", "/api/tunnels/web", {{"Host", loopbackHost}, {"X-Tarvello-Admin", "1"}}, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Client client("127.0.0.1", admin);
        auto res = c.method == "GET" ? client.Get(c.path.c_str(), c.headers) : client.Delete(c.path.c_str(), c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
    }
    Process open({testsupport::BinaryPath("relay/tarvello-relay"), "--state-dir", env.home() + "/other", "--admin-port", "1",
                  "--admin-listen", "0.0.0.0"});
    EXPECT_EQ(open.wait(10s), 1);
    EXPECT_THAT(open.err(), HasSubstr("relay: --admin-listen 0.0.0.0 is not loopback: give --admin-token-file too"));
}

// /readyz says 503 while the store does not answer and while the node
// drains, and 200 otherwise.
TEST(RelayAdmin, ReadyzFollowsTheStoreAndTheDrain) {
    const char* script = std::getenv("TARVELLO_TEST_POSTGRES_SCRIPT");
    if (!script) GTEST_SKIP() << "no PostgreSQL script (run through ctest)";
    TestEnv env;
    const std::string state = env.home() + "/pg.state";
    auto postgres = [&](const std::string& what) {
        Process p({script, what, state});
        return p.wait(60s) == 0;
    };
    ASSERT_TRUE(postgres("start"));
    std::smatch m;
    const std::string text = readWhole(state);
    ASSERT_TRUE(std::regex_search(text, m, std::regex("url=(\\S+)")));
    const int admin = freePort();
    Relay r(env, {"--admin-port", std::to_string(admin), "--database", m[1].str(), "--drain-timeout", "6s"});
    auto readyz = [&] { return adminGet(admin, "/readyz"); };
    auto waitFor = [&](int status) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (readyz().first != status && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
        return readyz();
    };
    EXPECT_EQ(waitFor(200), (std::pair<int, std::string>{200, "ready\n"}));
    ASSERT_TRUE(postgres("halt"));
    EXPECT_EQ(waitFor(503).first, 503);
    EXPECT_THAT(readyz().second, testing::AnyOf(HasSubstr("the store does not answer"), HasSubstr("no recent heartbeat"),
                                                HasSubstr("fenced")));
    EXPECT_EQ(adminGet(admin, "/healthz").first, 200) << "the process is up all the same";
    ASSERT_TRUE(postgres("resume"));
    EXPECT_EQ(waitFor(200).first, 200);

    // A visitor still downloading keeps the drain open for a moment.
    testsupport::HttpServer local(localRoutes);
    Process client({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web", "--inspect=false"},
                   clientEnv(r, env));
    const std::string host = tunnelHost(client);
    ASSERT_FALSE(host.empty()) << client.out() << client.err();
    r.process->signal(SIGTERM);
    EXPECT_EQ(waitFor(503), (std::pair<int, std::string>{503, "draining\n"}));
    r.process->wait(20s);
    client.signal(SIGINT);
    client.wait(5s);
    postgres("stop");
}

// The admin page in a real browser lists the live tunnel and ends it; the
// client comes back by itself and the page lists it again.
TEST(RelayAdmin, ThePageListsATunnelAndEndsIt) {
    TestEnv env;
    const int admin = freePort();
    Relay r(env, {"--admin-port", std::to_string(admin)});
    testsupport::HttpServer local(localRoutes);
    Process client({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web", "--inspect=false"},
                   clientEnv(r, env));
    const std::string host = tunnelHost(client);
    ASSERT_FALSE(host.empty()) << client.out() << client.err();
    const std::string sub = host.substr(0, host.find('.'));

    testsupport::Browser browser;
    ASSERT_TRUE(browser.ready());
    browser.open("http://127.0.0.1:" + std::to_string(admin) + "/");
    const std::string listed = "return document.getElementById('tunnels').textContent.includes('" + sub + "')";
    ASSERT_TRUE(browser.waitFor(listed)) << browser.run("return document.body.innerText");
    EXPECT_TRUE(browser.waitFor("return document.getElementById('nodes').textContent.includes('local (this one)')"));
    browser.run("document.querySelector('button[data-end=\"" + sub + "\"]').click(); return true;");
    EXPECT_TRUE(client.waitForOutput("Reconnected", 20s)) << client.out();
    EXPECT_TRUE(browser.waitFor(listed, 15s));
    EXPECT_TRUE(r.process->waitForStderr("admin: ended tunnel " + sub, 5s)) << r.process->err();
    // An invitation from the page: its code shown, the address listed.
    browser.run("document.getElementById('invite-email').value = 'new@example.com'; document.getElementById('invite').click(); return true;");
    EXPECT_TRUE(browser.waitFor("return /invitation code for new@example.com: [a-z0-9-]{23}/.test(document.getElementById('invited').textContent)"))
        << browser.run("return document.body.innerText");
    EXPECT_TRUE(browser.waitFor("return document.getElementById('invitations').textContent.includes('new@example.com')"));
    // For a look at the page: TARVELLO_SCREENSHOTS=DIR keeps a picture of it.
    if (const char* dir = std::getenv("TARVELLO_SCREENSHOTS")) std::ofstream(std::string(dir) + "/admin-page.png") << browser.screenshot();
    client.signal(SIGINT);
    client.wait(5s);
}

// A relay whose stderr is a pipe nobody reads: the log's queue fills and its
// lines are dropped and counted, while tunnels still come up (their sessions
// log from the event loops) and serve.
TEST(RelayAdmin, AStderrNobodyReadsStallsNothing) {
    TestEnv env;
    Relay ports(env, Relay::Later{});
    const int admin = freePort();
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    auto argv = ports.argv();
    argv.insert(argv.end(), {"--admin-port", std::to_string(admin), "--verbose"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // pipeFds[0] stays open and unread.
    const auto up = std::chrono::steady_clock::now() + 10s;
    while (adminGet(admin, "/healthz").first != 200 && std::chrono::steady_clock::now() < up) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(adminGet(admin, "/healthz").first, 200);

    // Client records the relay prints (it was told --verbose): far more
    // than the pipe and the queue hold.
    httplib::Client api("127.0.0.1", ports.api);
    const std::string record = "{\"message\":\"" + std::string(8000, 'x') + "\"}";
    for (int i = 0; i < 1500; ++i) api.Post("/log", record, "application/json");
    const std::string metrics = adminGet(admin, "/metrics", {{"Host", "127.0.0.1"}}).second;
    EXPECT_GT(sample(metrics, "tarvello_relay_log_lines_dropped_total"), 0) << metrics.substr(0, 400);

    testsupport::HttpServer local(localRoutes);
    Process client({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web", "--inspect=false"},
                   clientEnv(ports, env));
    const std::string host = tunnelHost(client);
    ASSERT_FALSE(host.empty()) << client.out() << client.err();
    for (int i = 0; i < 50; ++i) {
        auto e = talk(ports.http, "GET /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        ASSERT_THAT(e.answer, HasSubstr("local /n/" + std::to_string(i)));
    }
    client.signal(SIGINT);
    client.wait(5s);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipeFds[0]);
}
