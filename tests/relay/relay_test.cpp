// tarvello-relay with the real client binary, real local servers and real
// public clients on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include "multiplexer/session.hpp"
#include "internal/files.hpp"
#include "internal/tlscert.hpp"
#include "relay/server.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include "tests/relay/relay_env.hpp"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testsupport::Process;
using testsupport::TestEnv;

using namespace relaytest;

// The cases share one token and relay, so a refusal below can be put down to the one thing changed
// from a request that passed. Most refusals are recognised by an "error" field in the JSON body;
// the version refusal is checked by its status too.
TEST(RelayAPI, AssignmentRules) {
    TestEnv env;
    // The minimum gives the version check something to refuse: v0.3.7 passes and v0.2.9 does not.
    Relay r(env, {"--min-version", "v0.3.0"});
    const std::string token = r.guestToken();
    ASSERT_EQ(token.size(), 64u);
    auto assign = [&](const std::string& tok, const std::string& name, const std::string& type, const std::string& version) {
        return r.post("/tunnels/assign", {{"token", tok}, {"name", name}, {"type", type}, {"version", version}});
    };
    auto ok = assign(token, "myapp", "http", "v0.3.7");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto body = nlohmann::json::parse(ok->body);
    const std::string sub = body["subdomain"];
    // The relay appends a dash and four hex digits to the name, five characters in all, which is
    // what the length checks further down count with.
    EXPECT_THAT(sub, testing::MatchesRegex("myapp-[0-9a-f]{4}"));
    EXPECT_EQ(body["public_url"], "http://" + sub + ".localhost:" + std::to_string(r.http));
    // server_addr is where the client opens its session, a different port from the one visitors
    // use in public_url.
    EXPECT_EQ(body["server_addr"], "127.0.0.1:" + std::to_string(r.relay));
    // The same token and name keep their code; re-assignment by subdomain works.
    EXPECT_EQ(nlohmann::json::parse(assign(token, "myapp", "http", "v0.3.7")->body)["subdomain"], sub);
    // Asking with the full subdomain gives it back unchanged, without a second code appended. The
    // empty version also shows that a client that states none is let through although a minimum is
    // set.
    EXPECT_EQ(nlohmann::json::parse(assign(token, sub, "http", "")->body)["subdomain"], sub);

    // A second fingerprint yields a second user. The name itself is held: this user's "myapp" is
    // refused even though another code would have made a different address, and although no client
    // has connected for the first one.
    auto other = r.post("/auth/guest", {{"fingerprint", std::string(64, 'b')}});
    const std::string otherToken = nlohmann::json::parse(other->body)["api_token"];
    auto taken = assign(otherToken, "myapp", "http", "v0.3.7");
    EXPECT_THAT(nlohmann::json::parse(taken->body)["error"].get<std::string>(), HasSubstr("already in use"));

    // One rule per entry: empty, upper case, underscore, dot. The dash in "My-App" is not the
    // reason, since the generated subdomain above has one and was accepted as a name.
    for (const char* bad : {"", "My-App", "a_b", "x.y"}) {
        auto res = assign(token, bad, "http", "v0.3.7");
        EXPECT_TRUE(nlohmann::json::parse(res->body).contains("error")) << bad;
    }
    // A public name is a DNS label of at most 63 characters: the name and five more.
    const auto longest = nlohmann::json::parse(assign(token, std::string(58, 'a'), "http", "v0.3.7")->body);
    ASSERT_TRUE(longest.contains("subdomain"));
    // 58 letters, the dash and four hex digits make 63, so this is the longest name that fits.
    EXPECT_EQ(longest["subdomain"].get<std::string>().size(), 63u);
    // 59 letters would make 64. The 63 case matters because it is a valid label by itself: a check
    // of the bare name would let it pass and then build a public name of 68 characters.
    EXPECT_TRUE(nlohmann::json::parse(assign(token, std::string(59, 'a'), "http", "v0.3.7")->body).contains("error"));
    EXPECT_TRUE(nlohmann::json::parse(assign(token, std::string(63, 'a'), "http", "v0.3.7")->body).contains("error"));
    EXPECT_TRUE(nlohmann::json::parse(assign(token, std::string(64, 'a'), "http", "v0.3.7")->body).contains("error"));
    // The name is well formed and not taken, so the unknown token is the reason for the refusal.
    EXPECT_TRUE(nlohmann::json::parse(assign("nope", "free", "http", "v0.3.7")->body).contains("error"));

    // Same token, name and type as the first request, so the version alone causes the 426. The
    // body carries the minimum, so a client can say which version it needs.
    auto old = assign(token, "myapp", "http", "v0.2.9");
    EXPECT_EQ(old->status, 426);
    EXPECT_EQ(nlohmann::json::parse(old->body)["min_version"], "v0.3.0");

    // A tcp tunnel is told apart by its port, not by a name, so its URL has no subdomain. The
    // first one assigned gets the first port of the relay's range.
    auto tcp = nlohmann::json::parse(assign(token, "db", "tcp", "v0.3.7")->body);
    EXPECT_EQ(tcp["public_url"], "tcp://localhost:" + std::to_string(r.tcpBase));
    EXPECT_EQ(tcp["public_port"], r.tcpBase);
    auto tls = nlohmann::json::parse(assign(token, "sec", "tls", "v0.3.7")->body);
    EXPECT_THAT(tls["public_url"].get<std::string>(), HasSubstr(".localhost:" + std::to_string(r.tls)));

    // The dashboard shows the configured minimum, which ties the page to the flag given at the
    // start.
    httplib::Client c("127.0.0.1", r.api);
    auto dash = c.Get("/dashboard");
    EXPECT_THAT(dash->body, HasSubstr("v0.3.0"));
}

// Device-code sign-in with the real `tarvello login` and the link page.
TEST(RelayAPI, BrowserSignIn) {
    TestEnv env;
    Relay r(env);
    // The browser is a stand-in that links the device with an e-mail address.
    const std::string bin = env.home() + "/bin";
    std::filesystem::create_directories(bin);
    // The script cuts everything up to the last "device_code=" from its argument, so
    // "link?device_code=abc" leaves "abc". It then loads the page and posts the form as a person
    // would. The stream is a temporary, so the file is flushed and closed at the end of this
    // statement; a script still open for writing could not be executed.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\n"
                                        "code=${1##*device_code=}\n"
                                        "curl -s -o /dev/null \"$1\"\n"
                                        "curl -s -o /dev/null -d device_code=$code -d email=me@example.com http://127.0.0.1:"
                                     << r.api << "/auth/link\n";
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    auto envs = clientEnv(r, env);
    envs["PATH"] = bin + ":" + std::getenv("PATH");
    Process login({testsupport::BinaryPath("cmd/tarvello"), "login"}, envs);
    EXPECT_EQ(login.wait(30s), 0) << login.err();
    EXPECT_THAT(login.out(), HasSubstr("✅  Successfully signed in as me@example.com\n"));
    // Reading the file back shows that the sign-in was stored and not merely announced.
    auto stored = tarvello::internal::readFile(env.home() + "/.tarvello/config.json");
    ASSERT_TRUE(stored);
    EXPECT_THAT(*stored, HasSubstr("\"email\": \"me@example.com\""));

    // An unknown code is not found; a registered one is pending.
    EXPECT_EQ(r.post("/auth/device_token", {{"device_code", std::string(32, 'f')}})->status, 404);
    // The caller chooses the code and registers it, which gives 201. Nobody has linked this one to
    // an account, so asking for its token gives 202 instead of the token.
    EXPECT_EQ(r.post("/auth/device_code", {{"device_code", std::string(32, 'e')}})->status, 201);
    EXPECT_EQ(r.post("/auth/device_token", {{"device_code", std::string(32, 'e')}})->status, 202);
}

// The local service behind an http tunnel learns who asked and for which
// name from the relay's X-Forwarded-* headers, never from the client's own;
// --forwarded-headers=false leaves requests as they came.
TEST(RelayTunnels, ForwardedHeaders) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        TestEnv env;
        // The flag is given on the relay's command line, so each turn starts a relay and a home of
        // its own.
        Relay r(env, on ? std::vector<std::string>{} : std::vector<std::string>{"--forwarded-headers=false"});
        testsupport::HttpServer local(localRoutes);
        Process http({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web"},
                     clientEnv(r, env));
        ASSERT_TRUE(http.waitForOutput("Network ready", 15s)) << http.out() << http.err();
        std::smatch m;
        // The match below holds iterators into the searched string, so the output needs a named
        // copy that outlives it.
        const std::string out = http.out();
        // Group 0 is the whole URL to fetch. Group 1 is host and port without the scheme, the form
        // X-Forwarded-Host is expected to have.
        ASSERT_TRUE(std::regex_search(out, m, std::regex("http://(web-[0-9a-f]{4}\\.localhost:[0-9]+)")));
        // The client forges two headers, one in lower case, so a filter that compared names
        // case-sensitively would let the second through.
        const std::string seen = curl(m.str(0) + "/forwarded", {"-H", "X-Forwarded-For: 6.6.6.6", "-H", "x-forwarded-host: evil"});
        // With the feature on, the relay's values replace both forged ones. With it off the forged
        // values arrive untouched and proto is empty, because the client sent no such header.
        if (on) EXPECT_EQ(seen, "for=127.0.0.1 proto=http host=" + m.str(1) + " count=1");
        else EXPECT_EQ(seen, "for=6.6.6.6 proto= host=evil count=1");
    }
}

// HTTP, TCP and TLS tunnels carrying real traffic through the relay.
TEST(RelayTunnels, HttpTcpTls) {
    // The steps build on one another: three tunnels come up on one relay, the http client is
    // killed during a transfer, the other two are stopped with SIGINT, and then the http name is
    // asked for again. Moving a step changes what the later ones test.
    TestEnv env;
    Relay r(env);
    testsupport::HttpServer local(localRoutes);
    auto envs = clientEnv(r, env);

    Process http({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web"}, envs);
    ASSERT_TRUE(http.waitForOutput("Network ready", 15s)) << http.out() << http.err();
    std::smatch m;
    std::string out = http.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("http://web-[0-9a-f]{4}\\.localhost:[0-9]+")));
    // Copied out of the match because m refers into out, and out is assigned again for the tls
    // tunnel while url is needed to the end.
    const std::string url = m[0];
    EXPECT_THAT(curl(url + "/hello"), testing::StartsWith("local /hello host=web-"));
    EXPECT_EQ(curl(url + "/big").size(), kBig);
    // An unknown name gets the relay's 404 page, and the relay stays up.
    EXPECT_THAT(curl("http://127.0.0.1:" + std::to_string(r.http) + "/", {"-H", "Host: nobody.localhost"}), HasSubstr("404"));
    // The Host sent here is curl's default, the loopback address, which names no tunnel. The
    // answer is still 431 and not 404, so the oversized head is refused before the name is looked
    // up.
    EXPECT_THAT(curl("http://127.0.0.1:" + std::to_string(r.http) + "/", {"-H", "X-Big: " + std::string(20000, 'h')}),
                HasSubstr("431"));

    // TCP: an echo-ish local server reached through tcp://localhost:PORT.
    Process tcp({testsupport::BinaryPath("cmd/tarvello"), "tcp", std::to_string(local.port()), "-d", "db"}, envs);
    ASSERT_TRUE(tcp.waitForOutput("Network ready", 15s)) << tcp.out() << tcp.err();
    EXPECT_THAT(tcp.out(), HasSubstr("connect: localhost:" + std::to_string(r.tcpBase)));
    // The port alone picks the tunnel, so the request needs no tunnel name in its Host header and
    // reaches the same local server as the http tunnel.
    EXPECT_THAT(curl("http://127.0.0.1:" + std::to_string(r.tcpBase) + "/raw"), testing::StartsWith("local /raw"));

    // TLS: passed through by SNI to a local TLS server (openssl s_server).
    const int tlsLocal = freePort();
    // The certificate names local.test and not the public name. It belongs to the local server,
    // because the relay passes the TLS bytes on without ending the connection itself.
    auto pem = tarvello::internal::generateSelfSigned({"local.test"});
    std::ofstream(env.home() + "/c.pem") << pem->certificate;
    std::ofstream(env.home() + "/k.pem") << pem->privateKey;
    // With -www the server answers a request with a status page that mentions s_server, the word
    // looked for below.
    Process server({"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(tlsLocal), "-cert",
                    env.home() + "/c.pem", "-key", env.home() + "/k.pem", "-www"});
    // With -quiet the server prints no line that says it is listening, so there is nothing to wait
    // for but time.
    std::this_thread::sleep_for(300ms);
    Process tls({testsupport::BinaryPath("cmd/tarvello"), "tls", std::to_string(tlsLocal), "-d", "sec"}, envs);
    ASSERT_TRUE(tls.waitForOutput("tls://sec-", 15s)) << tls.out() << tls.err();
    out = tls.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("sec-[0-9a-f]{4}\\.localhost")));
    const std::string name = m[0];
    // --resolve sends the connection to loopback while the tunnel's name still goes out as SNI,
    // which is what the relay routes by. -k is needed because the certificate is self-signed for
    // another name.
    auto page = curl("https://" + name + ":" + std::to_string(r.tls) + "/",
                     {"-k", "--resolve", name + ":" + std::to_string(r.tls) + ":127.0.0.1"});
    EXPECT_THAT(page, HasSubstr("s_server"));

    // A session dropping mid-transfer ends the public connection; nothing hangs.
    Process slow({"/usr/bin/curl", "-s", "--max-time", "30", "--limit-rate", "2M", "-o", "/dev/null", "-w", "%{size_download}",
                  url + "/big"});
    std::this_thread::sleep_for(500ms);
    // SIGKILL leaves the client no chance to say goodbye, so the relay has to notice the broken
    // connection by itself.
    http.signal(SIGKILL);
    auto start = std::chrono::steady_clock::now();
    EXPECT_GE(slow.wait(30s), 0);
    // The bound is half of curl's own limit of 30 s, so passing means that the connection was
    // ended and not that curl ran out of time. Its exit status may be an error, as a cut transfer
    // is one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_LT(std::stoll(slow.out().empty() ? "0" : slow.out()), static_cast<long long>(kBig));  // cut short, not completed
    // Ctrl-C: one line says so, the relay is told goodbye in TLS (its session
    // ends at a clean end of stream, not a truncated one), exit 130.
    for (auto* p : {&tcp, &tls}) {
        p->signal(SIGINT);
        // 130 is the shell's convention for a process ended by a signal: 128 plus 2 for SIGINT.
        EXPECT_EQ(p->wait(5s), 130);
        // The escape sequence erases the current terminal line and the carriage return goes back
        // to its start, so the message does not follow leftovers on that line.
        EXPECT_TRUE(p->out().ends_with("\x1b[2K\rTunnel stopped.\n")) << p->out();
        EXPECT_THAT(p->out(), Not(HasSubstr("If the problem persists")));
    }
    // The relay logs the bare subdomain, so the name is cut at its first dot: "sec-12ab.localhost"
    // gives "sec-12ab". "EOF" is the clean end that the goodbye above should produce.
    EXPECT_TRUE(r.process->waitForStderr("tunnel " + name.substr(0, name.find('.')) + " down: EOF", 5s)) << r.process->err();

    // The same user asking for the same name again gets the same address back.
    Process again({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web"}, envs);
    ASSERT_TRUE(again.waitForOutput("Network ready", 15s)) << again.out() << again.err();
    EXPECT_THAT(again.out(), HasSubstr(url));
    EXPECT_THAT(curl(url + "/again"), testing::StartsWith("local /again"));
}

TEST(RelayAPI, HttpsWhenGivenACertificate) {
    TestEnv env;
    auto pem = tarvello::internal::generateSelfSigned({"api.test"});
    std::ofstream(env.home() + "/api-cert.pem") << pem->certificate;
    std::ofstream(env.home() + "/api-key.pem") << pem->privateKey;
    // Both files have to exist before this line, since the relay gets their paths when it starts.
    // The certificate is self-signed and names api.test, hence the -k for a request to the
    // loopback address.
    Relay r(env, {"--api-cert", env.home() + "/api-cert.pem", "--api-key", env.home() + "/api-key.pem"});
    EXPECT_THAT(curl("https://127.0.0.1:" + std::to_string(r.api) + "/dashboard", {"-k"}), HasSubstr("Tarvello relay"));
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(r.api) + "/dashboard"), "");  // plain HTTP is not spoken
}

// The start banner tells clients what they need for this relay: not to skip
// verifying its certificate when it was given one.
TEST(RelayAPI, TheBannerSaysWhatAClientNeeds) {
    TestEnv env;
    auto pem = tarvello::internal::generateSelfSigned({"*.localhost", "localhost"});
    std::ofstream(env.home() + "/cert.pem") << pem->certificate;
    std::ofstream(env.home() + "/key.pem") << pem->privateKey;
    // Pairs the relay's flags with whether the banner has to tell clients to skip verification.
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        bool insecure;
    } cases[] = {
        {"a certificate made by the relay", {}, true},
        {"a certificate given", {"--cert", env.home() + "/cert.pem", "--key", env.home() + "/key.pem"}, false},
    };
    for (const auto& c : cases) {
        Relay r(env, c.flags);
        const std::string out = r.process->out();
        // Keeps everything from "Clients:" to the end of the output. If the word is missing, find
        // gives npos and substr throws, which fails the test as well.
        const auto line = out.substr(out.find("Clients:"));
        EXPECT_THAT(line, testing::StartsWith("Clients: TARVELLO_API_URL=http://127.0.0.1:" + std::to_string(r.api))) << c.name;
        // Comparing two booleans checks both directions: the setting must be there for the relay's
        // own certificate and must be absent for a given one.
        EXPECT_EQ(line.find("TARVELLO_TLS_INSECURE=1") != std::string::npos, c.insecure) << c.name << ": " << line;
    }
}

// Every flag is a key of --config's TOML file; a flag given as well wins; a
// file with a key that names no flag, or a value of the wrong kind, is
// refused with the file named.
TEST(RelayConfig, FlagsComeFromATomlFile) {
    TestEnv env;
    const std::string file = env.home() + "/relay.toml";
    Relay r(env, Relay::Later{});
    std::ofstream(file) << "# the relay's settings\n"
                        << "domain = \"tun.localhost\"\n"
                        << "api-port = " << r.api << "\nhttp-port = " << r.http << "\n"
                        << "lease-grace = \"5m\"\n"
                        << "acme-name = [\"a.tun.localhost\", \"b.tun.localhost\"]\n"
                        << "tls-port = 1\n";  // given as a flag as well: the flag wins
    r.extra = {"--config", file};
    r.start();
    EXPECT_THAT(r.process->out(), HasSubstr("public HTTP   http://SUBDOMAIN.tun.localhost:" + std::to_string(r.http)));
    EXPECT_THAT(r.process->out(), HasSubstr("API           http://127.0.0.1:" + std::to_string(r.api)));
    EXPECT_THAT(r.process->out(), HasSubstr("public TLS    SUBDOMAIN.tun.localhost:" + std::to_string(r.tls)));

    struct Bad {
        const char* text;
        std::string said;
    };
    const Bad bad[] = {
        {"domian = \"x\"\n", "relay: --config " + file + ": no flag is named domian\n"},
        {"api-port = \"many\"\n", "Could not convert: --api-port = many"},
        {"lease-grace = \"soon\"\n", "relay: --lease-grace: \"soon\" is not a duration such as 600s or 10m\n"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        std::ofstream(file) << b.text;
        Process p({testsupport::BinaryPath("relay/tarvello-relay"), "--config", file, "--state-dir", env.home() + "/bad"});
        EXPECT_NE(p.wait(10s), 0);
        EXPECT_THAT(p.err(), HasSubstr(b.said));
    }
    Process missing({testsupport::BinaryPath("relay/tarvello-relay"), "--config", env.home() + "/none.toml"});
    EXPECT_NE(missing.wait(10s), 0);
    EXPECT_THAT(missing.err(), HasSubstr("none.toml"));
}

// Malformed handshakes are answered with an error and the relay goes on.
TEST(RelayTunnels, MalformedHandshakes) {
    TestEnv env;
    Relay r(env);
    // Three stages of failure: no line end at all, a complete line with fields missing, and a line
    // with all five fields whose token this relay did not issue.
    for (const std::string line : {"garbage without newline", "token=x\n", "token=x subdomain=y type=http local_port=1 public_port=0\n"}) {
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
        // No verify mode is set, and an OpenSSL client then accepts the relay's certificate
        // whatever it is. The handshake line is what is tested here.
        Tls stream(io, ctx);
        stream.lowest_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(r.relay)});
        stream.handshake(Tls::client);
        auto session = multiplexer::Session::client(io.get_executor(), std::make_unique<multiplexer::StreamConn<Tls>>(std::move(stream)));
        std::string answer;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto [ec, st] = co_await session->open();
            if (ec) co_return;
            co_await st->writeAll(asio::buffer(line));
            // Without a newline the relay can tell that the line is over only from the end of the
            // stream. close() must end just the sending side, since the answer is read from the
            // same stream afterwards.
            if (line.find('\n') == std::string::npos) co_await st->close();
            char buf[256];
            auto [rec, n] = co_await st->readSome(asio::buffer(buf));
            if (!rec) answer.assign(buf, n);
            // Ending the session lets the loop run out of work, so run_for can return well before
            // its 15 s.
            session->close();
        }, asio::detached);
        io.run_for(15s);
        // If opening or reading fails, answer stays empty and this check reports it with the line
        // that was sent.
        EXPECT_TRUE(answer.starts_with("error: ")) << line << " -> " << answer;
    }
    // Still serving.
    EXPECT_EQ(r.guestToken().size(), 64u);
}

TEST(RelaySNI, ParsesClientHello) {
    // A ClientHello as openssl writes it, captured from `openssl s_client -servername app.localhost`.
    asio::io_context io;
    // Port 0 lets the system pick one. The acceptor listens before openssl starts, so its
    // connection waits in the queue until accept() takes it.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const int port = acceptor.local_endpoint().port();
    Process client({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
                    "app.localhost"});
    auto sock = acceptor.accept();
    std::string hello;
    char buf[4096];
    // A TLS record starts with five bytes, the last two being the length, high byte first: 0x01
    // 0x2c means 300, so 305 bytes are awaited. The size test comes first so that hello[3] and
    // hello[4] exist, and the casts keep bytes from 0x80 up from turning negative where char is
    // signed.
    while (hello.size() < 5 || hello.size() < 5u + (static_cast<unsigned char>(hello[3]) << 8 | static_cast<unsigned char>(hello[4]))) {
        std::size_t n = sock.read_some(asio::buffer(buf));
        hello.append(buf, n);
    }
    EXPECT_EQ(tarvello::relay::parseSNI(hello), "app.localhost");
    // 40 bytes end inside the client random: 5 of record header, 4 of handshake header and 2 of
    // version put it at bytes 11 to 42. A cut hello has to give no name.
    EXPECT_FALSE(tarvello::relay::parseSNI(hello.substr(0, 40)));
    // Input that is not TLS gives no name either.
    EXPECT_FALSE(tarvello::relay::parseSNI("GET / HTTP/1.1\r\n\r\n"));
}
