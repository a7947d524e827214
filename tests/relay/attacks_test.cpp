// tarvello-relay against hostile public clients and peers, with real
// binaries on loopback: each attack is refused or cut off, and the
// legitimate tunnel is served meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include <fmt/format.h>

#include "internal/tlscert.hpp"
#include "relay/app/node.hpp"
#include "tests/relay/relay_env.hpp"

using namespace relaytest;
using testing::HasSubstr;

namespace {

std::string tarvello() { return testsupport::BinaryPath("cmd/tarvello"); }

long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}
long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

long openDescriptors(pid_t pid) {
    long fds = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++fds;
    return fds;
}

// The relay's peak memory and open descriptors, for the record of an attack.
void figure(const std::string& attack, const Relay& r) {
    const long fds = openDescriptors(r.process->pid());
    std::cout << "[ figure ] " << attack << ": relay peak RSS " << statusKiB(r.process->pid(), "VmHWM") / 1024
              << " MiB, now " << rssKiB(r.process->pid()) / 1024 << " MiB, " << fds << " descriptors open\n";
}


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
        // The request let through before the refused one is answered first.
        if (c.status == 421) {
            EXPECT_THAT(got, testing::StartsWith("HTTP/1.1 200")) << c.name << "\n" << got;
            EXPECT_THAT(got, HasSubstr("local /a host=")) << c.name;
        }
    }
    EXPECT_EQ(b.requests.load(), 0) << "tenant B's service saw a request meant for it through A's connection";
    figure("five request-smuggling shapes", r);
    // Both tenants serve their own visitors as before.
    EXPECT_THAT(exchange(r.http, getA), HasSubstr("local /a host=" + hostA));
    EXPECT_THAT(exchange(r.http, getB), HasSubstr("local /b host=" + hostB));
}

// Text a database would not keep whole (a NUL, where PostgreSQL cuts it, or
// bytes that are not UTF-8) is refused where it comes in, on the API and in
// the session handshake, whatever the store behind.
TEST(RelayTenants, NulAndInvalidUtf8AreRefusedAtTheEdge) {
    TestEnv env;
    Relay r(env);
    const std::string token = r.guestToken();
    EXPECT_EQ(r.post("/auth/link", {{"device_code", std::string(32, 'a')}, {"email", std::string("me@example.com\0evil", 19)}})->status, 400);
    EXPECT_EQ(r.post("/tunnels/assign", {{"token", token}, {"name", std::string("web\0x", 5)}, {"type", "http"}})->status, 400);

    auto assigned = r.post("/tunnels/assign", {{"token", token}, {"name", "web"}, {"type", "http"}});
    ASSERT_EQ(assigned->status, 200) << assigned->body;
    const std::string sub = nlohmann::json::parse(assigned->body)["subdomain"];
    RawClient holder;
    ASSERT_THAT(holder.handshake(r.relay, fmt::format("token={} subdomain={} type=http local_port=1 public_port=0\n", token, sub)),
                testing::StartsWith("http://"));
    for (const std::string& bad : {sub + std::string(1, '\0'), sub + "\xff"}) {
        RawClient other;
        EXPECT_EQ(other.handshake(r.relay, fmt::format("token={} subdomain={} type=http local_port=1 public_port=0\n", token, bad)),
                  "error: malformed handshake");
    }
    // The tunnel's own session is still the one routed.
    (void)curl("http://" + sub + ".localhost:" + std::to_string(r.http) + "/");
    EXPECT_EQ(holder.accepted, 1);
}

// Each public entry serves only the tunnels it exists for: a tcp tunnel is
// not reachable by name on the HTTP port, and a TLS hello naming an http
// tunnel never reaches its plain-HTTP service.
TEST(RelayTenants, EachEntryServesOnlyItsOwnTunnelTypes) {
    TestEnv env;
    Relay r(env);
    // A tcp and an http tunnel, each held by a session client of the
    // test's that counts the streams the relay opens to it.
    const std::string token = r.guestToken();
    struct Held {
        std::string subdomain;
        RawClient client;
    };
    auto hold = [&](const char* name, const char* type, Held& held) {
        auto assigned = r.post("/tunnels/assign", {{"token", token}, {"name", name}, {"type", type}});
        ASSERT_EQ(assigned->status, 200) << assigned->body;
        const auto a = nlohmann::json::parse(assigned->body);
        held.subdomain = a["subdomain"];
        const std::string line = fmt::format("token={} subdomain={} type={} local_port=1 public_port={}\n", token,
                                             held.subdomain, type, a["public_port"].get<int>());
        ASSERT_THAT(held.client.handshake(r.relay, line), testing::StartsWith(std::string(type) + "://"));
    };
    Held rawdb, web;
    hold("rawdb", "tcp", rawdb);
    hold("web", "http", web);

    EXPECT_THAT(curl("http://" + rawdb.subdomain + ".localhost:" + std::to_string(r.http) + "/"),
                HasSubstr("No tunnel is serving this address right now."));
    {
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
        const std::string name = web.subdomain + ".localhost";
        SSL_set_tlsext_host_name(tls.native_handle(), name.c_str());
        tls.lowest_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.tls)});
        std::error_code ec;
        tls.handshake(asio::ssl::stream_base::client, ec);
        EXPECT_TRUE(ec) << "a TLS hello for an http tunnel completed a handshake";
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rawdb.client.accepted, 0) << "the tcp tunnel was reached through the HTTP port";
    EXPECT_EQ(web.client.accepted, 0) << "the http tunnel was given a TLS hello";
    // Each is still reached where it was opened.
    (void)curl("http://" + web.subdomain + ".localhost:" + std::to_string(r.http) + "/");
    EXPECT_EQ(web.client.accepted, 1);
}

}  // namespace

namespace {

// A session frame built by hand: version 0, type, flags, stream, length.
std::string frame(std::uint8_t type, std::uint16_t flags, std::uint32_t stream, std::uint32_t length) {
    std::string f(12, '\0');
    f[1] = static_cast<char>(type);
    f[2] = static_cast<char>(flags >> 8), f[3] = static_cast<char>(flags);
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>(stream >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<char>(length >> (24 - 8 * i));
    return f;
}

using Tls = asio::ssl::stream<asio::ip::tcp::socket>;

// Writes `chunk` over and over for at most `limit`; the time until the relay
// cut the connection, or nullopt if it never did.
std::optional<std::chrono::milliseconds> floodUntilCut(int port, const std::string& chunk, std::chrono::seconds limit) {
    std::signal(SIGPIPE, SIG_IGN);  // the relay closes connections we still write to
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    Tls tls(io, ctx);
    tls.lowest_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    tls.handshake(Tls::client);
    // Writes must not block for ever once the relay stops reading.
    timeval tv{1, 0};
    ::setsockopt(tls.lowest_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
        std::error_code ec;
        asio::write(tls, asio::buffer(chunk), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    return std::nullopt;
}

// A tunnel that keeps serving while it is attacked.
struct Victim {
    explicit Victim(Relay& r, const TestEnv& env) : client({tarvello(), "http", std::to_string(local.port()), "-d", "victim"}, clientEnv(r, env)) {
        EXPECT_TRUE(client.waitForOutput("Network ready", 15s)) << client.out() << client.err();
        std::smatch m;
        std::string out = client.out();
        if (std::regex_search(out, m, std::regex("http://victim-[0-9a-f]{4}\\.localhost:[0-9]+"))) url = m[0];
    }
    bool serves() { return curl(url + "/ok").starts_with("local /ok"); }
    testsupport::HttpServer local{localRoutes};
    Process client;
    std::string url;
};

}  // namespace

// A peer that floods pings and never reads is cut off; the relay's memory
// stays small and the tunnel next to it keeps serving.
TEST(RelayPeers, PingFloodIsCutOff) {
    TestEnv env;
    Relay r(env);
    Victim victim(r, env);
    std::string pings;
    for (std::uint32_t i = 0; i < 8192; ++i) pings += frame(2, 1, 0, i);
    auto cut = floodUntilCut(r.relay, pings, 20s);
    ASSERT_TRUE(cut) << "the relay kept taking pings for 20 s";
    const long rss = rssKiB(r.process->pid());
    std::cout << "[ figure ] ping flood cut after " << cut->count() << " ms; relay RSS " << rss / 1024 << " MiB\n";
    EXPECT_LT(rss, 200 * 1024);
    EXPECT_TRUE(victim.serves());
    figure("ping flood", r);
    r.process->wait(300ms);
    EXPECT_THAT(r.process->err(), HasSubstr("too many unsent control replies"));
}

// Frames for streams that do not exist, by the thousand: a handful of log
// lines, not one each.
// Anyone who knows a tunnel's public name and holds a token of their own
// keeps sending handshakes for that name. The tunnel's client, coming back
// after a relay restart, is let in all the same: a handshake with the wrong
// token never delays or refuses the rightful one.
TEST(RelayPeers, WrongTokenHandshakesNeverLockTheRightfulClientOut) {
    TestEnv env;
    Relay r(env);
    Victim victim(r, env);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(victim.url, m, std::regex("victim-[0-9a-f]{4}")));
    const std::string line = fmt::format("token={} subdomain={} type=http local_port=1 public_port=0\n", r.guestToken(), m[0].str());

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < 4; ++i)
        attackers.emplace_back([&] {
            while (!stop) {
                try {
                    RawClient attacker;
                    if (attacker.handshake(r.relay, line).starts_with("error:")) ++refused;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(20ms);  // the relay is restarting
                }
            }
        });
    std::this_thread::sleep_for(500ms);
    r.process->signal(SIGTERM);
    ASSERT_EQ(r.process->wait(10s), 0);
    r.start();
    const bool back = victim.client.waitForOutput("Reconnected", 20s);
    stop = true;
    for (auto& t : attackers) t.join();
    EXPECT_TRUE(back) << victim.client.out() << victim.client.err();
    EXPECT_THAT(victim.client.out(), testing::Not(HasSubstr("already in use")));
    EXPECT_GT(refused.load(), 0) << "the attack ran";
    EXPECT_TRUE(victim.serves());
}

TEST(RelayPeers, RepeatedLinesAreCounted) {
    TestEnv env;
    Relay r(env);
    std::string strays;
    for (std::uint32_t id = 101; id < 5101; id += 2) strays += frame(1, 0, id, 0);  // window updates
    (void)floodUntilCut(r.relay, strays, 2s);
    r.process->wait(500ms);
    const std::string log = r.process->err();
    std::size_t lines = std::count(log.begin(), log.end(), '\n');
    EXPECT_LT(lines, 50u) << log.substr(0, 2000);
    std::cout << "[ figure ] 2,500 frames for missing streams: " << lines << " log lines\n";
    EXPECT_THAT(log, HasSubstr("frame for missing stream"));
}

// A client may open no streams of its own once its tunnel is up: each it
// opens is reset, the tunnel serves on beside them, and it goes down with
// its session, so that the name is free for the next one.
TEST(RelayPeers, StreamsAClientOpensAfterItsHandshakeAreRefused) {
    TestEnv env;
    Relay r(env);
    const std::string token = r.guestToken();
    auto assigned = r.post("/tunnels/assign", {{"token", token}, {"name", "strays"}, {"type", "http"}});
    ASSERT_EQ(assigned->status, 200) << assigned->body;
    const std::string sub = nlohmann::json::parse(assigned->body)["subdomain"];
    const std::string line = fmt::format("token={} subdomain={} type=http local_port=1 public_port=0\n", token, sub);
    const std::string url = "http://" + sub + ".localhost:" + std::to_string(r.http) + "/";
    auto client = std::make_unique<RawClient>();
    ASSERT_THAT(client->handshake(r.relay, line), testing::StartsWith("http://"));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(client->openRefused()) << "stream " << i;
    EXPECT_EQ(curl(url, {"--http0.9"}), "raw\n");
    EXPECT_EQ(client->accepted, 1);

    client->close();
    EXPECT_TRUE(r.process->waitForStderr("tunnel " + sub + " down", 10s)) << r.process->err();
    client = std::make_unique<RawClient>();
    EXPECT_THAT(client->handshake(r.relay, line), testing::StartsWith("http://")) << "the name was let go";
}

// Sessions that never finish their handshake are capped per address; when
// they go, a real client gets in.
TEST(RelayPeers, UnprovenSessionsAreCapped) {
    TestEnv env;
    Relay r(env, {"--max-pending-sessions-per-address", "4"});
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        idle.back()->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.relay)});
    }
    std::this_thread::sleep_for(200ms);
    asio::ip::tcp::socket extra(io);
    extra.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.relay)});
    char c;
    std::error_code ec;
    extra.read_some(asio::buffer(&c, 1), ec);  // closed at once, without a TLS handshake
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    idle.clear();
    std::this_thread::sleep_for(200ms);
    Victim victim(r, env);
    EXPECT_TRUE(victim.serves());
    figure("unproven sessions over the cap", r);
}

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default), so
// its builds are held to a looser bound; either way far below the 3.3 GiB
// such sessions once cost.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBulkBoundKiB = 768 * 1024;
#else
constexpr long kBulkBoundKiB = 256 * 1024;
#endif

// Many sessions that never send a handshake line but push bulk data: only
// the capped number is admitted, each with one stream window at most.
TEST(RelayPeers, UnprovenBulkSessionsStayBounded) {
    std::signal(SIGPIPE, SIG_IGN);  // the relay closes connections we still write to
    TestEnv env;
    Relay r(env, {"--max-pending-sessions-per-address", "64"});
    Victim victim(r, env);
    std::string bulk = frame(1, 1, 1, 0);  // open stream 1 (the control stream)
    for (int i = 0; i < 4; ++i) bulk += frame(0, 0, 1, 65536) + std::string(65536, 'x');
    for (std::uint32_t id = 3; id < 3 + 2 * 16; id += 2) bulk += frame(1, 1, id, 0) + frame(0, 0, id, 1024) + std::string(1024, 'y');
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    std::vector<std::unique_ptr<Tls>> sessions;
    int admitted = 0;
    for (int i = 0; i < 300; ++i) {
        auto tls = std::make_unique<Tls>(io, ctx);
        std::error_code ec;
        tls->lowest_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.relay)}, ec);
        if (!ec) tls->handshake(Tls::client, ec);
        if (ec) continue;
        ++admitted;
        // As much as the relay takes right away; a refusal shows as an error.
        tls->lowest_layer().non_blocking(true);
        asio::write(*tls, asio::buffer(bulk), ec);
        sessions.push_back(std::move(tls));
    }
    std::this_thread::sleep_for(500ms);
    // How many got through the TLS handshake depends on how fast the relay
    // drops the ones it refused; what is bounded is what they can make it hold.
    EXPECT_LT(rssKiB(r.process->pid()), kBulkBoundKiB);
    EXPECT_TRUE(victim.serves());
    figure("300 sessions sending bulk data without a handshake (" + std::to_string(admitted) + " through TLS)", r);
}

// The API at the edge: bodies are bounded, text is UTF-8, token and sign-in
// requests are rate limited, guests can be turned off.
TEST(RelayAPIEdges, RefusedAtTheEdge) {
    TestEnv env;
    Relay r(env, {"--rate-limit", "3"});
    httplib::Client c("127.0.0.1", r.api);
    EXPECT_EQ(c.Post("/log", std::string(1 << 20, 'x'), "application/json")->status, 413);
    const std::string token = r.guestToken();
    auto bad = r.post("/tunnels/assign", {{"token", token}, {"name", "\xff\xfe"}, {"type", "http"}});
    EXPECT_EQ(bad->status, 400);
    EXPECT_THAT(bad->body, HasSubstr("UTF-8"));
    auto badLink = r.post("/auth/link", {{"device_code", std::string(32, 'a')}, {"email", "%FF@x\xff"}});
    EXPECT_EQ(badLink->status, 400);
    EXPECT_EQ(r.guestToken().size(), 64u) << "the state is not poisoned";

    // Three a minute: the guest requests above used two.
    EXPECT_EQ(r.post("/auth/guest", {{"fingerprint", std::string(64, 'c')}})->status, 201);
    auto limited = r.post("/auth/guest", {{"fingerprint", std::string(64, 'c')}});
    EXPECT_EQ(limited->status, 429);
    EXPECT_FALSE(limited->get_header_value("Retry-After").empty());

    TestEnv other;
    Relay closed(other, {"--guests", "off"});
    auto refused = closed.post("/auth/guest", {{"fingerprint", std::string(64, 'a')}});
    EXPECT_EQ(refused->status, 403);
}

// Free guest tokens cannot take the public ports without opening sessions:
// the leases an address was assigned and no session took up are capped,
// whichever tokens asked. Each token here would be allowed ten.
TEST(RelayAPIEdges, PortsWithoutSessionsAreCappedPerAddress) {
    TestEnv env;
    Relay r(env, {"--max-pending-tunnels-per-address", "3", "--rate-limit", "0"}, 8);
    std::vector<int> statuses;
    std::string refusal;
    for (char c : std::string("abcde")) {
        auto issued = r.post("/auth/guest", {{"fingerprint", std::string(64, c)}});
        ASSERT_EQ(issued->status, 201);
        const std::string token = nlohmann::json::parse(issued->body)["api_token"];
        auto assigned = r.post("/tunnels/assign", {{"token", token}, {"name", std::string("port") + c}, {"type", "tcp"}});
        statuses.push_back(assigned->status);
        if (assigned->status != 200) refusal = assigned->body;
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 409, 409}));
    EXPECT_THAT(refusal, HasSubstr("too many tunnels waiting for their sessions from this address (limit 3)"));
}

// --signin=invite links an invited address only with its invitation's code,
// which `accounts add` prints: typing the address proves nothing, and a code
// signs in one device. Removing an invitation ends that account's tokens.
TEST(RelayAPIEdges, SignInByInvitation) {
    TestEnv env;
    Relay r(env, {"--signin", "invite", "--guests", "off"});
    auto accounts = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {testsupport::BinaryPath("relay/tarvello-relay"), "--state-dir", r.stateDir, "accounts"};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(argv);
        int status = p.wait(10s);
        return std::pair{status, p.out() + p.err()};
    };
    auto invitationCode = [](const std::string& added) {
        const std::string label = "invitation code: ";
        const auto at = added.find(label);
        return at == std::string::npos ? std::string() : added.substr(at + label.size(), 23);
    };
    auto signIn = [&](const std::string& code, const std::string& email, const std::string& invitation) {
        EXPECT_EQ(r.post("/auth/device_code", {{"device_code", code}})->status, 201);
        return r.post("/auth/link", {{"device_code", code}, {"email", email}, {"invitation", invitation}})->status;
    };
    EXPECT_EQ(accounts({"add", "not-an-email"}).first, 1);
    EXPECT_EQ(signIn(std::string(32, 'a'), "me@example.com", ""), 403);
    auto added = accounts({"add", "me@example.com"});
    EXPECT_EQ(added.first, 0);
    EXPECT_THAT(added.second, testing::StartsWith("invited me@example.com\ninvitation code: "));
    const std::string invitation = invitationCode(added.second);
    ASSERT_EQ(invitation.size(), 23u) << added.second;
    EXPECT_EQ(accounts({"list"}).second, "me@example.com\n");

    EXPECT_EQ(signIn(std::string(32, 'b'), "me@example.com", ""), 403) << "the address alone";
    EXPECT_EQ(signIn(std::string(32, 'b'), "me@example.com", "00000-00000-00000-00000"), 403) << "a wrong code";
    EXPECT_EQ(signIn(std::string(32, 'b'), "other@example.com", invitation), 403) << "the code of another address";
    EXPECT_EQ(signIn(std::string(32, 'b'), "me@example.com", invitation), 200);
    auto linked = r.post("/auth/device_token", {{"device_code", std::string(32, 'b')}});
    ASSERT_EQ(linked->status, 200);
    const std::string token = nlohmann::json::parse(linked->body)["api_token"];
    EXPECT_EQ(r.post("/tunnels/assign", {{"token", token}, {"name", "mine"}, {"type", "http"}})->status, 200);
    EXPECT_EQ(signIn(std::string(32, 'c'), "me@example.com", invitation), 403) << "a code signs in one device";

    // A new invitation for a second device.
    const std::string again = invitationCode(accounts({"add", "me@example.com"}).second);
    EXPECT_NE(again, invitation);
    EXPECT_EQ(signIn(std::string(32, 'd'), "me@example.com", again), 200);

    EXPECT_EQ(accounts({"remove", "me@example.com"}).first, 0);
    EXPECT_EQ(r.post("/tunnels/assign", {{"token", token}, {"name", "mine"}, {"type", "http"}})->status, 401);
    EXPECT_EQ(accounts({"remove", "me@example.com"}).first, 1);
}

// Answered public connections that stay open are capped per address and cut
// when idle, so they cannot hold a tunnel's streams for ever.
TEST(RelayPublic, HeldConnectionsAreCappedAndCutWhenIdle) {
    TestEnv env;
    Relay r(env, {"--max-public-per-address", "3", "--public-idle-timeout", "1500ms"});
    Victim victim(r, env);
    const std::string host = victim.url.substr(7, victim.url.rfind(':') - 7);
    const std::string request = "GET /held HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        held.back()->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.http)});
        asio::write(*held.back(), asio::buffer(request));
        std::string answer;
        char buf[512];
        while (answer.find("local /held") == std::string::npos) {
            std::error_code rec;
            std::size_t n = held.back()->read_some(asio::buffer(buf), rec);
            if (rec) break;
            answer.append(buf, n);
        }
        EXPECT_THAT(answer, HasSubstr("local /held"));
    }
    // A fourth from the same address is closed without an answer.
    asio::ip::tcp::socket fourth(io);
    fourth.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.http)});
    asio::write(fourth, asio::buffer(request));
    char c;
    std::error_code ec;
    fourth.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

    // Idle, the held ones are cut; then visitors are served again.
    const auto start = std::chrono::steady_clock::now();
    for (auto& s : held) {
        s->read_some(asio::buffer(&c, 1), ec);
        EXPECT_TRUE(ec) << "still open";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(victim.serves());
}

// --signin=email: the link goes by mail (through a real SMTP server on
// loopback, with and without STARTTLS) and links only the device it was
// asked for, to the address it was sent to.
class SignInByEmail : public testing::TestWithParam<bool> {};

TEST_P(SignInByEmail, TheMailedLinkLinksTheDevice) {
    const bool starttls = GetParam();
    TestEnv env;
    const int smtpPort = freePort();
    std::vector<std::string> smtpArgs = {"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(smtpPort)};
    std::vector<std::string> relayArgs = {"--signin", "email", "--smtp", "smtp://localhost:" + std::to_string(smtpPort)};
    if (starttls) {
        auto pem = tarvello::internal::generateSelfSigned({"localhost"});
        std::ofstream(env.home() + "/smtp-cert.pem") << pem->certificate;
        std::ofstream(env.home() + "/smtp-key.pem") << pem->privateKey;
        smtpArgs.insert(smtpArgs.end(), {"--tlscert", env.home() + "/smtp-cert.pem", "--tlskey", env.home() + "/smtp-key.pem"});
        relayArgs.insert(relayArgs.end(), {"--smtp-ca", env.home() + "/smtp-cert.pem"});
    }
    Process smtp(smtpArgs, {{"PYTHONUNBUFFERED", "1"}});
    ASSERT_TRUE(acceptsConnections(smtpPort, 20s)) << smtp.out() << smtp.err();
    Relay r(env, relayArgs);

    auto ask = [&](const std::string& code, const std::string& email) {
        EXPECT_EQ(r.post("/auth/device_code", {{"device_code", code}})->status, 201);
        auto page = r.post("/auth/link", {{"device_code", code}, {"email", email}});
        EXPECT_EQ(page->status, 200) << page->body;
        EXPECT_THAT(page->body, HasSubstr("Check your mail"));
        // The link arrives in the mail to that address.
        EXPECT_TRUE(smtp.waitForOutput("To: <" + email + ">", 10s)) << smtp.out() << smtp.err();
        EXPECT_TRUE(smtp.waitForOutput("/auth/confirm?token=", 10s));
        std::smatch m;
        const std::string all = smtp.out();
        const auto to = all.find("To: <" + email + ">");
        if (to == std::string::npos) return std::string();  // failed above
        std::string out = all.substr(to);
        EXPECT_TRUE(std::regex_search(out, m, std::regex("/auth/confirm\\?token=[0-9a-f]{64}")));
        return m[0].str();
    };
    auto poll = [&](const std::string& code) { return r.post("/auth/device_token", {{"device_code", code}}); };
    auto open = [&](const std::string& link) {
        httplib::Client c("127.0.0.1", r.api);
        return c.Get(link.c_str())->status;
    };
    const std::string mine(32, 'a'), theirs(32, 'b');
    const std::string myLink = ask(mine, "me@example.com");
    const std::string theirLink = ask(theirs, "other@example.com");
    EXPECT_EQ(poll(mine)->status, 202) << "nothing is linked before the link is opened";

    EXPECT_EQ(open(theirLink), 200);
    EXPECT_EQ(poll(mine)->status, 202) << "a link for another address does not link this device";
    auto theirToken = poll(theirs);
    ASSERT_EQ(theirToken->status, 200);
    EXPECT_EQ(nlohmann::json::parse(theirToken->body)["email"], "other@example.com");

    EXPECT_EQ(open(myLink), 200);
    auto myToken = poll(mine);
    ASSERT_EQ(myToken->status, 200);
    EXPECT_EQ(nlohmann::json::parse(myToken->body)["email"], "me@example.com");
    EXPECT_EQ(open(myLink), 410) << "a link works once";
    EXPECT_EQ(open("/auth/confirm?token=" + std::string(64, '0')), 410);
}

INSTANTIATE_TEST_SUITE_P(Mail, SignInByEmail, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "starttls" : "plain"; });

// Slow clients on the API: one address holds only its share of the workers,
// and a request that trickles in a byte at a time is cut at its deadline;
// sign-in and assignment keep answering for everyone else meanwhile.
TEST(RelayAPIEdges, SlowClientsDoNotHoldTheAPI) {
    TestEnv env;
    Relay r(env, {"--max-api-per-address", "4", "--api-request-timeout", "3s"});
    asio::io_context io;
    // More slow connections than there are workers, all from 127.0.0.2.
    const auto attacker = asio::ip::make_address_v4("127.0.0.2");
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> slow;
    for (int i = 0; i < 80; ++i) {
        auto s = std::make_unique<asio::ip::tcp::socket>(io, asio::ip::tcp::v4());
        s->bind({attacker, 0});
        std::error_code ec;
        s->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.api)}, ec);
        if (!ec) asio::write(*s, asio::buffer(std::string("POST /auth/guest HTTP/1.1\r\n")), ec);
        slow.push_back(std::move(s));
    }
    const auto open = [&] {
        int n = 0;
        for (auto& s : slow) {
            pollfd p{s->native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) ++n;  // nothing to read and not closed
        }
        return n;
    };
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(open(), 4) << "one address holds no more than its cap";

    const auto attackStart = std::chrono::steady_clock::now();
    for (int round = 0; round < 6 && open() > 0; ++round) {
        for (auto& s : slow) {
            std::error_code ignored;
            asio::write(*s, asio::buffer(std::string("X")), ignored);
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(r.guestToken().size(), 64u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // far below the slow clients' hold
        std::this_thread::sleep_for(1s);
    }
    // Trickling bytes did not keep them: each was cut at its deadline.
    EXPECT_EQ(open(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - attackStart, 6s);
    figure("80 slow API connections from one address", r);
}

// Holding a tunnel hostage with answered connections kept open: one address
// gets only its share of the tunnel's connections (the rest are answered 503
// while everyone else is served), and a connection that was answered and is
// still afterwards is closed at the keep-alive limit, while one in the middle
// of its request stays.
TEST(RelayPublic, AnsweredConnectionsDoNotHoldATunnel) {
    TestEnv env;
    Relay r(env, {"--max-tunnel-connections-per-address", "8", "--public-keepalive-timeout", "1s"});
    CountingService local;
    Process client({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.server.port()), "-d", "hostage"}, clientEnv(r, env));
    ASSERT_TRUE(client.waitForOutput("Network ready", 15s)) << client.out() << client.err();
    std::smatch m;
    const std::string out = client.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("hostage-[0-9a-f]{4}\\.localhost")));
    const std::string host = m[0];
    asio::io_context io;
    const auto connectFrom = [&](const char* address) {
        auto s = std::make_unique<asio::ip::tcp::socket>(io, asio::ip::tcp::v4());
        s->bind({asio::ip::make_address_v4(address), 0});
        s->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.http)});
        return s;
    };
    // What arrives on `s` within `wait` (and in the 50 ms after the first
    // bytes); "closed" at its end.
    const auto arrived = [](asio::ip::tcp::socket& s, std::chrono::milliseconds wait) {
        std::string got;
        pollfd p{s.native_handle(), POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(got.empty() ? wait.count() : 50)) > 0) {
            char buf[4096];
            const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
            if (n <= 0) return got + "closed";
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    };
    const std::string get = "GET /held HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    int served = 0, refused = 0;
    for (int i = 0; i < 20; ++i) {
        auto s = connectFrom("127.0.0.2");
        asio::write(*s, asio::buffer(get));
        const std::string answer = arrived(*s, 500ms);
        if (answer.starts_with("HTTP/1.1 200")) ++served;
        if (answer.starts_with("HTTP/1.1 503")) ++refused;
        // The start of a next request: held open for as long as the
        // attacker likes, not cut at the keep-alive limit.
        std::error_code ignored;
        asio::write(*s, asio::buffer(std::string("GET /next HTTP/1.1\r\n")), ignored);
        held.push_back(std::move(s));
    }
    EXPECT_EQ(served, 8);
    EXPECT_EQ(refused, 12);
    EXPECT_THAT(curl("http://" + host + ":" + std::to_string(r.http) + "/other"), HasSubstr("local /other"))
        << "another address is served meanwhile";

    // One of the address's places again, in the middle of a request.
    held.clear();
    std::this_thread::sleep_for(200ms);
    auto answered = connectFrom("127.0.0.3");
    asio::write(*answered, asio::buffer(get));
    EXPECT_THAT(arrived(*answered, 500ms), testing::StartsWith("HTTP/1.1 200"));
    auto midway = connectFrom("127.0.0.3");
    asio::write(*midway, asio::buffer("POST /slow HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 10\r\n\r\nhalf"));
    const std::string later = arrived(*answered, 2500ms);
    EXPECT_EQ(later, "closed") << "answered and still for the keep-alive limit";
    EXPECT_EQ(arrived(*midway, 0ms), "") << "a request under way is not cut by it";
    figure("20 answered connections kept open from one address", r);
}

// Visitors that ask for a download and never read it: what the relay holds
// for them stays within the tunnel's memory budget (the one waiting longest
// is cut), and a visitor who reads gets the whole download meanwhile.
TEST(RelayPublic, ReadersThatNeverReadStayWithinTheTunnelsMemory) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    const int readers = static_cast<int>(std::min<rlim_t>(300, own.rlim_cur / 4));
    if (readers < 100) GTEST_SKIP() << "too few descriptors for the readers: " << own.rlim_cur;
    TestEnv env;
    Relay r(env, {"--tunnel-memory", "16", "--max-tunnel-connections-per-address", "0"});
    // The local service answers every connection at once, however many;
    // the downloads are larger than the kernel buffers all of them.
    const std::string download(32u << 20, 'd');
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n" + download;
    asio::io_context serving;
    asio::ip::tcp::acceptor acceptor(serving, {asio::ip::address_v4::loopback(), 0});
    const auto serveOne = [&](asio::ip::tcp::socket c) -> asio::awaitable<void> {
        asio::streambuf head;
        auto [rec, n] = co_await asio::async_read_until(c, head, "\r\n\r\n", multiplexer::as_tuple(asio::use_awaitable));
        if (!rec) (void)co_await asio::async_write(c, asio::buffer(answer), multiplexer::as_tuple(asio::use_awaitable));
    };
    asio::co_spawn(serving, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto [ec, c] = co_await acceptor.async_accept(multiplexer::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(serving, serveOne(std::move(c)), asio::detached);
        }
    }, asio::detached);
    std::thread servingThread([&] { serving.run(); });
    struct Stop {
        asio::io_context& io;
        std::thread& t;
        ~Stop() {
            io.stop();
            t.join();
        }
    } stopServing{serving, servingThread};
    Process client({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(acceptor.local_endpoint().port()), "-d",
                    "downloads"}, clientEnv(r, env));
    ASSERT_TRUE(client.waitForOutput("Network ready", 15s)) << client.out() << client.err();
    std::smatch m;
    const std::string out = client.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("downloads-[0-9a-f]{4}\\.localhost")));
    const std::string host = m[0];
    const long before = statusKiB(r.process->pid(), "VmHWM");

    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> stalled;
    for (int i = 0; i < readers; ++i) {
        auto s = std::make_unique<asio::ip::tcp::socket>(io, asio::ip::tcp::v4());
        s->set_option(asio::socket_base::receive_buffer_size(4096));
        s->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.http)});
        asio::write(*s, asio::buffer("GET /big HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        stalled.push_back(std::move(s));
    }
    // The tunnel sends what the windows let it, a share to each. For some
    // seconds the kernel's send buffers for the readers that never read keep
    // growing, so that each of them takes a little now and then; they stall
    // for good one by one, and the relay cuts the ones that stalled first.
    // The one who reads comes after all of that, however slow the machine:
    // every reader has bytes waiting and none has been cut for a while.
    // Before, a reader who reads but waits for a core could be stalled from
    // an earlier moment than every one of them, and the rule cuts it then.
    struct Seen {
        int waiting = 0, cut = 0;
    };
    const auto look = [&] {
        Seen seen;
        for (auto& s : stalled) {
            pollfd p{s->native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) continue;
            ++seen.waiting;
            if (p.revents & (POLLERR | POLLHUP)) ++seen.cut;
        }
        return seen;
    };
    {
        int lastCut = -1;
        auto still = std::chrono::steady_clock::now();
        for (const auto until = still + 60s; std::chrono::steady_clock::now() < until;) {
            const Seen seen = look();
            const int cut = seen.waiting == readers ? seen.cut : -1;
            if (cut != lastCut) {
                lastCut = cut;
                still = std::chrono::steady_clock::now();
            } else if (cut > 0 && std::chrono::steady_clock::now() - still >= 2s) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    // The others' windows are full by now; the bound is only against a hang.
    const std::string whole = curl("http://" + host + ":" + std::to_string(r.http) + "/big", {"--max-time", "60"});
    EXPECT_EQ(whole.size(), download.size()) << "a visitor who reads gets the whole download";
    const long peak = (statusKiB(r.process->pid(), "VmHWM") - before) / 1024;
    const int cut = look().cut;
    EXPECT_GT(cut, 0) << "the readers waiting longest are cut";
    // What the relay holds while they stay: the budget, and the windows of
    // streams on their way (the allocator gives back what it no longer uses
    // within its decay time).
    // (AddressSanitizer keeps freed memory in quarantine: its builds check
    // the cuts only.)
    long held = 0;
#if !defined(__SANITIZE_ADDRESS__)
    for (int i = 0; i < 150; ++i) {
        held = (rssKiB(r.process->pid()) - before) / 1024;
        if (held < 16 + 16) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(held, 16 + 16) << "MiB the relay holds for " << readers - cut << " readers that never read";
#endif
    std::cout << "[ figure ] " << readers << " readers that never read: relay peak grew " << peak << " MiB, holds " << held
              << " MiB; " << cut << " of them cut\n";
    stalled.clear();
#if !defined(__SANITIZE_ADDRESS__)
    for (int i = 0; i < 150 && (rssKiB(r.process->pid()) - before) / 1024 > 8; ++i) std::this_thread::sleep_for(100ms);
#endif
    figure("readers that never read, after they left", r);
}

// More connections than the API has workers (it has 64 at most), from eight
// addresses each at its cap: half drip a byte every second, half send a whole request now and then
// and keep the connection between them. Neither kind holds a worker while it
// waits, so everyone else is answered at once; the drips are cut at the
// deadline counted from their first byte.
TEST(RelayAPIEdges, WaitingConnectionsHoldNoWorker) {
    TestEnv env;
    Relay r(env, {"--max-api-per-address", "16", "--api-request-timeout", "3s", "--rate-limit", "0"});
    asio::io_context io;
    const auto connectFrom = [&](const char* address) {
        auto s = std::make_unique<asio::ip::tcp::socket>(io, asio::ip::tcp::v4());
        s->bind({asio::ip::make_address_v4(address), 0});
        std::error_code ec;
        s->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.api)}, ec);
        EXPECT_FALSE(ec) << address << ": " << ec.message();
        return s;
    };
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> drips, keepers;
    for (const char* a : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        for (int i = 0; i < 16; ++i) drips.push_back(connectFrom(a));
    for (const char* a : {"127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"})
        for (int i = 0; i < 16; ++i) keepers.push_back(connectFrom(a));
    const std::string request = "HEAD /dashboard HTTP/1.1\r\nHost: relay\r\n\r\n";
    const auto openDrips = [&] {
        int n = 0;
        for (auto& s : drips) {
            pollfd p{s->native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) ++n;  // nothing to read and not closed
        }
        return n;
    };
    const auto attackStart = std::chrono::steady_clock::now();
    for (auto& s : drips) {
        std::error_code ignored;
        asio::write(*s, asio::buffer(std::string("POST /auth/guest HTTP/1.1\r\n")), ignored);
    }
    int slowAnswers = 0, keptAnswers = 0, rounds = 0;
    while (openDrips() > 0 && std::chrono::steady_clock::now() - attackStart < 6s) {
        ++rounds;
        for (auto& s : drips) {
            std::error_code ignored;
            asio::write(*s, asio::buffer(std::string("X")), ignored);
        }
        // Each keeper asks again on its open connection and reads its answer.
        for (auto& s : keepers) {
            std::error_code ec;
            asio::write(*s, asio::buffer(request), ec);
            asio::streambuf answer;
            if (!ec) asio::read_until(*s, answer, "\r\n\r\n", ec);
            if (!ec) ++keptAnswers;
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(r.guestToken().size(), 64u);
        if (std::chrono::steady_clock::now() - start > 1s) ++slowAnswers;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(slowAnswers, 0) << "of " << rounds << " rounds, a legitimate request waited over a second";
    EXPECT_EQ(keptAnswers, rounds * static_cast<int>(keepers.size())) << "kept-alive connections answered every time";
    EXPECT_EQ(openDrips(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - attackStart, 5s) << "drips are cut at 3 s from their first byte";
    figure("64 dripping and 64 kept-alive API connections from eight addresses", r);
}

// Out of descriptors: a flood of public connections takes only what is left
// after the reserve; the API and the established tunnel's session go on, and
// visitors are served again once the flood ends.
// More slow public heads than the relay has descriptors: the API still
// answers within a second and the established tunnel keeps its session,
// whatever the limit, with one event loop and with as many as the machine
// has (where the limit has room for what they hold at idle).
struct FloodCase {
    long limit;
    int threads;
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << "limit " << c.limit << ", --threads " << c.threads; }
class DescriptorFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(DescriptorFlood, LeavesTheReserve) {
    const auto [limit, threads] = GetParam();
    const long flood = limit + 60;
    // This process holds the flood's sockets itself.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < own.rlim_max) {
        own.rlim_cur = own.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &own);
    }
    if (own.rlim_cur != RLIM_INFINITY && static_cast<long>(own.rlim_cur) < flood + 256)
        GTEST_SKIP() << "this process may open " << own.rlim_cur << " descriptors; the flood needs " << flood + 256;

    TestEnv env;
    Relay r(env, {"--max-public-per-address", "0", "--threads", std::to_string(threads)});
    Victim victim(r, env);
    // The same relay again under the limit, with the same state.
    r.process->signal(SIGTERM);
    ASSERT_EQ(r.process->wait(10s), 0);
    auto argv = r.argv();
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    argv.insert(argv.begin(), {"/usr/bin/prlimit", nofile, "--"});
    r.process = std::make_unique<Process>(argv);
    ASSERT_TRUE(r.process->waitForOutput("Clients:", 10s)) << r.process->err();
    ASSERT_TRUE(victim.client.waitForOutput("Reconnected", 20s)) << victim.client.out();
    figure(fmt::format("idle, --threads {}, limit {}", threads, limit), r);

    const std::size_t seen = victim.client.out().size();
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
    for (long i = 0; i < flood; ++i) {
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        std::error_code ec;
        s->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.http)}, ec);
        if (!ec) asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\n")), ec);  // and never the rest
        sockets.push_back(std::move(s));
    }
    std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.guestToken().size(), 64u) << "the API is served during the flood";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    figure(fmt::format("{} slow-header connections at a limit of {} descriptors, --threads {}", flood, limit, threads), r);
    // What the loops, the database and the listeners hold at idle is not
    // taken out of the reserve. Counted once the relay has turned away what
    // it turns away: on a loaded machine, connections it accepted may wait a
    // moment on their loop before they are refused and closed.
    long inUse = openDescriptors(r.process->pid());
    for (int settled = 0, i = 0; settled < 3 && i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        const long now = openDescriptors(r.process->pid());
        settled = now >= inUse ? settled + 1 : 0;
        inUse = std::min(inUse, now);
    }
    EXPECT_GE(limit - inUse, std::max(64L, limit / 5) - 4) << "descriptors left free during the flood";
    victim.client.waitForOutput("Disconnected", 300ms);  // reads what the client printed meanwhile
    EXPECT_THAT(victim.client.out().substr(seen), testing::Not(HasSubstr("Disconnected"))) << "the session was not dropped";
    sockets.clear();
    EXPECT_TRUE(waitServing(victim.url + "/after", "local /after", 10s));
}

std::vector<FloodCase> floodCases() {
    const int cores = tarvello::relay::availableCores();  // as the relay counts them for its loops
    std::vector<FloodCase> cases;
    for (long limit : {200L, 1024L, 4096L}) {
        cases.push_back({limit, 1});
        // As many loops as the machine has, up to what the limit has room
        // for: each loop holds descriptors at idle, and a relay whose idle
        // loops take what the reserve does not has none left for public
        // connections or new sessions (it says so as it starts).
        if (const int loops = static_cast<int>(std::min<long>(cores, limit / 8)); loops > 1) cases.push_back({limit, loops});
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(RelayPublic, DescriptorFlood, testing::ValuesIn(floodCases()),
                         [](const testing::TestParamInfo<FloodCase>& info) {
                             return fmt::format("limit{}_threads{}", info.param.limit, info.param.threads);
                         });
