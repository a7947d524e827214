// HTTPS for http tunnels at the relay's public TLS port: a certificate the
// operator gives (from a private authority made here with openssl), and
// certificates the relay orders itself from a real ACME server (pebble, with
// pebble-challtestsrv answering its DNS), with the real client, curl and
// openssl s_client as visitors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "internal/tlscert.hpp"
#include "relay/store/sql/database.hpp"
#include "relay/store/store.hpp"
#include "tests/relay/relay_env.hpp"
#include "tests/support/http_server.hpp"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testsupport::Process;
using testsupport::TestEnv;

using namespace relaytest;

namespace {

constexpr const char* kDomain = "tun.localhost";

std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sh(const std::string& script, std::chrono::milliseconds limit = 20s) {
    Process p({"/bin/sh", "-c", script});
    p.wait(limit);
    return p.out();
}

// An authority of our own and the certificates it signs, as files in `dir`.
struct Authority {
    explicit Authority(std::string dir) : dir(std::move(dir)) {
        std::filesystem::create_directories(this->dir);
        sh("cd '" + this->dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
           "-days 2 -subj /CN=tarvello-test-authority 2>/dev/null");
    }
    // NAME.pem and NAME.key for `names` (DNS or IP: entries).
    std::string issue(const std::string& name, const std::string& alt) const {
        sh("cd '" + dir + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
           ".csr -subj /CN=" + name + " 2>/dev/null && printf 'subjectAltName=" + alt + "\\n' > " + name +
           ".ext && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out " + name +
           ".pem -extfile " + name + ".ext 2>/dev/null");
        return dir + "/" + name;
    }
    std::string root() const { return dir + "/ca.pem"; }
    std::string dir;
};

// The SHA-256 fingerprint of the certificate served for `name` at the port, or "".
std::string servedFingerprint(int port, const std::string& name) {
    return sh("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + name +
              " 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null");
}
std::string fingerprintOf(const std::string& pemFile) {
    return sh("openssl x509 -in '" + pemFile + "' -noout -fingerprint -sha256");
}
std::string servedIssuer(int port, const std::string& name) {
    return sh("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + name +
              " 2>/dev/null | openssl x509 -noout -issuer 2>/dev/null");
}

// Waits until the certificate served for `name` is not `than`.
bool servesAnother(int port, const std::string& name, const std::string& than, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const std::string now = servedFingerprint(port, name);
        if (!now.empty() && now != than) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

std::string httpsURLIn(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("https://web-[0-9a-f]{4}\\.tun\\.localhost:[0-9]+")) ? m.str(0) : "";
}

std::string hostOf(const std::string& url) {
    const auto start = url.find("://") + 3;
    return url.substr(start, url.rfind(':') - start);
}

}  // namespace

// A team with its own authority: the relay's sessions, its API and its web
// tunnels all carry certificates from it, and the client trusts it through
// SSL_CERT_FILE alone (no TARVELLO_TLS_INSECURE): it connects and its probe
// of the https URL is answered. Visitors reach the local service over HTTPS
// with X-Forwarded-Proto: https; plain HTTP is redirected.
TEST(RelayHttps, WebTunnelsServeHttpsWithAGivenCertificate) {
    TestEnv env;
    Authority ca(env.home() + "/ca");
    const std::string wild = ca.issue("wild", std::string("DNS:*.") + kDomain);
    Relay r(env, {"--domain", kDomain, "--cert", wild + ".pem", "--key", wild + ".key", "--public-cert", wild + ".pem",
                  "--public-key", wild + ".key", "--api-public-cert", "--http-redirect"});
    EXPECT_THAT(r.process->out(), HasSubstr("public HTTPS  https://SUBDOMAIN.tun.localhost:" + std::to_string(r.tls)));
    testsupport::HttpServer local(localRoutes);
    const std::map<std::string, std::string> envs = {{"HOME", env.home()},
                                                     {"TARVELLO_API_URL", "https://api.tun.localhost:" + std::to_string(r.api)},
                                                     {"TARVELLO_DOMAIN", kDomain},
                                                     {"SSL_CERT_FILE", ca.root()}};
    Process http({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web"}, envs);
    ASSERT_TRUE(http.waitForOutput("Network ready", 30s)) << http.out() << http.err();
    const std::string url = httpsURLIn(http.out());
    ASSERT_EQ(url, "https://" + hostOf(url) + ":" + std::to_string(r.tls)) << http.out();
    const std::string host = hostOf(url);

    const std::vector<std::string> trust = {"--cacert", ca.root()};
    EXPECT_EQ(curl(url + "/forwarded", trust), "for=127.0.0.1 proto=https host=" + host + ":" + std::to_string(r.tls) + " count=1");
    // HTTP/1.1 through ALPN; a large answer arrives whole.
    auto tail = trust;
    tail.insert(tail.end(), {"-o", "/dev/null", "-w", "%{http_version} %{size_download}"});
    EXPECT_EQ(curl(url + "/big", tail), "1.1 " + std::to_string(kBig));
    // Keep-alive on one connection: both requests answered (curl takes the
    // URL given last, /a, second).
    EXPECT_EQ(curl(url + "/a", {"--cacert", ca.root(), url + "/b", "--next", "--cacert", ca.root()}),
              "local /b host=" + host + ":" + std::to_string(r.tls) + "local /a host=" + host + ":" + std::to_string(r.tls));

    struct Case {
        const char* what;
        std::string url;
        std::vector<std::string> args;
        std::string want;
    };
    const std::string plain = "http://" + host + ":" + std::to_string(r.http);
    const Case cases[] = {
        {"plain HTTP is sent to https, path and query kept", plain + "/a/b?c=1", {"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}"},
         "308 " + url + "/a/b?c=1"},
        {"a name without a tunnel is told so over TLS", "https://nobody.tun.localhost:" + std::to_string(r.tls) + "/", trust,
         "<h1>404</h1><p>No tunnel is serving this address right now.</p>"},
        {"a Host other than the certificate's name is refused", url + "/", {"--cacert", ca.root(), "-H", "Host: other.tun.localhost"},
         "<h1>421</h1><p>This connection serves another host; open a new one.</p>"},
        {"the relay's request guard applies", url + "/", {"--cacert", ca.root(), "-H", "X-Big: " + std::string(20000, 'h')},
         "<h1>431</h1><p>Request head too large.</p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(curl(c.url, c.args), c.want) << c.what;
    http.signal(SIGINT);
    EXPECT_EQ(http.wait(5s), 130);
}

// One public TLS port serves both kinds: a tls tunnel's visitors still get
// the local server's own certificate, passed through undecrypted; the
// http tunnel beside it is decrypted with the relay's.
TEST(RelayHttps, TlsTunnelsPassThroughBesideDecryptedOnes) {
    TestEnv env;
    Authority ca(env.home() + "/ca");
    const std::string wild = ca.issue("wild", std::string("DNS:*.") + kDomain);
    Relay r(env, {"--domain", kDomain, "--public-cert", wild + ".pem", "--public-key", wild + ".key"});
    auto envs = clientEnv(r, env);
    envs["TARVELLO_DOMAIN"] = kDomain;

    const int tlsLocal = freePort();
    const std::string own = ca.issue("local", "DNS:local.test");
    Process server({"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(tlsLocal), "-cert", own + ".pem",
                    "-key", own + ".key", "-www"});
    ASSERT_TRUE(acceptsConnections(tlsLocal, 10s));
    Process tls({testsupport::BinaryPath("cmd/tarvello"), "tls", std::to_string(tlsLocal), "-d", "sec"}, envs);
    ASSERT_TRUE(tls.waitForOutput("tls://sec-", 15s)) << tls.out() << tls.err();
    std::smatch m;
    const std::string out = tls.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("sec-[0-9a-f]{4}\\.tun\\.localhost")));
    const std::string name = m.str(0);
    EXPECT_EQ(servedFingerprint(r.tls, name), fingerprintOf(own + ".pem"));
    EXPECT_THAT(curl("https://" + name + ":" + std::to_string(r.tls) + "/", {"-k"}), HasSubstr("s_server"));
    // A web tunnel's name on the same port gets the relay's certificate.
    EXPECT_EQ(servedFingerprint(r.tls, "web-0000.tun.localhost"), fingerprintOf(wild + ".pem"));
}

// The given files are read again when they change and on SIGHUP; files that
// do not make a certificate (garbage, a key of another certificate) are
// logged and never replace the one in use; connections keep their own.
TEST(RelayHttps, AGivenCertificateIsReadAgainAndBrokenFilesNeverReplaceIt) {
    TestEnv env;
    Authority ca(env.home() + "/ca");
    const std::string first = ca.issue("first", std::string("DNS:*.") + kDomain);
    const std::string second = ca.issue("second", std::string("DNS:*.") + kDomain);
    const std::string third = ca.issue("third", std::string("DNS:*.") + kDomain);
    const std::string cert = env.home() + "/public.pem", key = env.home() + "/public.key";
    std::filesystem::copy_file(first + ".pem", cert);
    std::filesystem::copy_file(first + ".key", key);
    Relay r(env, {"--domain", kDomain, "--public-cert", cert, "--public-key", key});
    const std::string name = "web-0000.tun.localhost";
    ASSERT_EQ(servedFingerprint(r.tls, name), fingerprintOf(first + ".pem"));

    auto replace = [](const std::string& from, const std::string& to) {
        const std::string tmp = to + ".new";
        std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(tmp, to);
    };
    // Changed on disk: served within a few seconds.
    replace(second + ".key", key);
    replace(second + ".pem", cert);
    EXPECT_TRUE(servesAnother(r.tls, name, fingerprintOf(first + ".pem"), 8s));
    EXPECT_EQ(servedFingerprint(r.tls, name), fingerprintOf(second + ".pem"));

    struct Broken {
        const char* what;
        std::string certText, keyText;
    };
    const Broken broken[] = {
        {"garbage", "not a certificate\n", readWhole(second + ".key")},
        {"a key of another certificate", readWhole(second + ".pem"), readWhole(third + ".key")},
        {"an empty key", readWhole(second + ".pem"), ""},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.what);
        std::ofstream(cert + ".new") << b.certText;
        std::filesystem::rename(cert + ".new", cert);
        std::ofstream(key + ".new") << b.keyText;
        std::filesystem::rename(key + ".new", key);
        r.process->signal(SIGHUP);
        EXPECT_TRUE(r.process->waitForStderr("the one in use stays", 5s)) << r.process->err();
        EXPECT_EQ(servedFingerprint(r.tls, name), fingerprintOf(second + ".pem"));
    }
    // SIGHUP reads the files at once.
    replace(third + ".key", key);
    replace(third + ".pem", cert);
    r.process->signal(SIGHUP);
    EXPECT_TRUE(servesAnother(r.tls, name, fingerprintOf(second + ".pem"), 3s));
    EXPECT_EQ(servedFingerprint(r.tls, name), fingerprintOf(third + ".pem"));
    EXPECT_EQ(r.process->wait(0ms), -1) << "the relay stays up";
}

// ---- ACME against pebble ------------------------------------------------------

namespace {

// pebble (an RFC 8555 server) with pebble-challtestsrv as its DNS: TXT
// records the relay's hook sets there, and every name resolves to
// 127.0.0.1, so HTTP-01 comes to the relay's public HTTP port.
class Pebble {
public:
    // `httpPort`: where pebble validates HTTP-01; `lifetime`: of the certificates it issues.
    Pebble(const std::string& dir, int httpPort, std::chrono::seconds lifetime = std::chrono::hours(1))
        : dir_(dir), authority_(dir + "/listener") {
        std::filesystem::create_directories(dir);
        const std::string listener = authority_.issue("pebble", "IP:127.0.0.1,DNS:localhost");
        acme_ = freePort(), management_ = freePort(), dns_ = freePort(), dnsManagement_ = freePort();
        std::ofstream(dir + "/pebble.json") << nlohmann::json{
            {"pebble",
             {{"listenAddress", "127.0.0.1:" + std::to_string(acme_)},
              {"managementListenAddress", "127.0.0.1:" + std::to_string(management_)},
              {"certificate", listener + ".pem"},
              {"privateKey", listener + ".key"},
              {"httpPort", httpPort},
              {"tlsPort", freePort()},
              {"ocspResponderURL", ""},
              {"externalAccountBindingRequired", false},
              {"certificateValidityPeriod", lifetime.count()}}}}.dump();
        // The operator's hook: set|clear NAME VALUE, through challtestsrv's API.
        std::ofstream(hook()) << "#!/bin/sh\n"
                                 "if [ \"$1\" = set ]; then path=set-txt; body=\"{\\\"host\\\":\\\"$2.\\\",\\\"value\\\":\\\"$3\\\"}\"\n"
                                 "else path=clear-txt; body=\"{\\\"host\\\":\\\"$2.\\\"}\"; fi\n"
                                 "echo \"$1 $2\" >> \"$(dirname \"$0\")/hook.log\"\n"
                                 "exec curl -sf -d \"$body\" http://127.0.0.1:" +
                                     std::to_string(dnsManagement_) + "/$path\n";
        std::filesystem::permissions(hook(), std::filesystem::perms::owner_all);
        std::ofstream(failingHook()) << "#!/bin/sh\necho 'no DNS provider credentials' >&2\nexit 3\n";
        std::filesystem::permissions(failingHook(), std::filesystem::perms::owner_all);
        dnsServer_ = std::make_unique<Process>(std::vector<std::string>{
            "/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns_), "-http01", "", "-https01", "", "-tlsalpn01",
            "", "-management", "127.0.0.1:" + std::to_string(dnsManagement_), "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""});
        start();
    }

    void start() {
        // No random pauses before validation; nonces rejected now and then
        // as pebble does by default (the client must cope).
        server_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/pebble", "-config", dir_ + "/pebble.json", "-dnsserver", "127.0.0.1:" + std::to_string(dns_)},
            std::map<std::string, std::string>{{"PEBBLE_VA_NOSLEEP", "1"}});
        EXPECT_TRUE(server_->waitForOutput("ACME directory available", 15s)) << server_->out() << server_->err();
        EXPECT_TRUE(acceptsConnections(dnsManagement_, 10s));
    }
    void stop() {
        server_->signal(SIGTERM);
        server_->wait(5s);
    }

    std::string directory() const { return "https://127.0.0.1:" + std::to_string(acme_) + "/dir"; }
    // What the relay needs to trust pebble's own listener.
    std::string listenerRoot() const { return authority_.root(); }
    // The root pebble's certificates chain to (it makes a new one each start).
    std::string issuingRoot() const {
        const std::string file = dir_ + "/issuing-root.pem";
        std::ofstream(file) << curl("https://127.0.0.1:" + std::to_string(management_) + "/roots/0", {"--cacert", listenerRoot()});
        return file;
    }
    std::string hook() const { return dir_ + "/dns-hook"; }
    std::string failingHook() const { return dir_ + "/failing-hook"; }
    std::string hookLog() const { return readWhole(dir_ + "/hook.log"); }

private:
    std::string dir_;
    Authority authority_;
    int acme_ = 0, management_ = 0, dns_ = 0, dnsManagement_ = 0;
    std::unique_ptr<Process> dnsServer_, server_;
};

std::vector<std::string> acmeFlags(const Pebble& pebble, const std::string& hook) {
    return {"--domain", kDomain, "--acme-directory", pebble.directory(), "--acme-accept-terms", "--acme-email", "ops@example.com",
            "--acme-dns-hook", hook, "--acme-name", "api.tun.localhost"};
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

}  // namespace

// The relay orders *.DOMAIN through DNS-01 (its hook sets and clears the TXT
// record) and an exact name through HTTP-01 (answered on its public HTTP
// port), and serves them: a visitor trusting pebble's root reaches the
// local service over HTTPS.
TEST(RelayAcme, OrdersTheWildcardThroughDns01AndAnExactNameThroughHttp01) {
    TestEnv env;
    Relay r(env, Relay::Later{});
    Pebble pebble(env.home() + "/pebble", r.http);
    r.extra = acmeFlags(pebble, pebble.hook());
    r.environment = {{"SSL_CERT_FILE", pebble.listenerRoot()}};
    const auto started = std::chrono::steady_clock::now();
    r.start();
    ASSERT_TRUE(r.process->waitForStderr("ACME: issued a certificate for *.tun.localhost", 60s)) << r.process->err();
    ASSERT_TRUE(r.process->waitForStderr("ACME: issued a certificate for api.tun.localhost", 60s)) << r.process->err();
    std::printf("[ figures ] start to both certificates: %lld ms\n", static_cast<long long>(since(started).count()));
    EXPECT_EQ(pebble.hookLog(), "set _acme-challenge.tun.localhost\nclear _acme-challenge.tun.localhost\n");

    testsupport::HttpServer local(localRoutes);
    auto envs = clientEnv(r, env);
    envs["TARVELLO_DOMAIN"] = kDomain;
    envs["SSL_CERT_FILE"] = pebble.issuingRoot();
    Process http({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web"}, envs);
    ASSERT_TRUE(http.waitForOutput("Network ready", 30s)) << http.out() << http.err();
    const std::string url = httpsURLIn(http.out());
    ASSERT_FALSE(url.empty()) << http.out();
    const std::vector<std::string> trust = {"--cacert", pebble.issuingRoot()};
    EXPECT_EQ(curl(url + "/forwarded", trust),
              "for=127.0.0.1 proto=https host=" + hostOf(url) + ":" + std::to_string(r.tls) + " count=1");
    EXPECT_THAT(servedIssuer(r.tls, hostOf(url)), HasSubstr("Pebble"));
    EXPECT_THAT(servedIssuer(r.tls, "api.tun.localhost"), HasSubstr("Pebble"));
    EXPECT_NE(servedFingerprint(r.tls, "api.tun.localhost"), servedFingerprint(r.tls, hostOf(url)));
    http.signal(SIGINT);
    http.wait(5s);
}

// With a short lifetime the relay renews once two thirds of it have passed
// and serves the new certificate; a download under way on the old one runs
// to its end.
TEST(RelayAcme, RenewsInTimeWithoutDroppingAConnection) {
    TestEnv env;
    Relay r(env, Relay::Later{});
    Pebble pebble(env.home() + "/pebble", r.http, 15s);
    r.extra = acmeFlags(pebble, pebble.hook());
    r.environment = {{"SSL_CERT_FILE", pebble.listenerRoot()}};
    r.start();
    ASSERT_TRUE(r.process->waitForStderr("ACME: issued a certificate for *.tun.localhost", 60s)) << r.process->err();
    testsupport::HttpServer local(localRoutes);
    auto envs = clientEnv(r, env);
    envs["TARVELLO_DOMAIN"] = kDomain;
    Process http({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web"}, envs);
    ASSERT_TRUE(http.waitForOutput("https://web-", 30s)) << http.out() << http.err();
    const std::string url = httpsURLIn(http.out());
    const std::string name = hostOf(url);
    const std::string before = servedFingerprint(r.tls, name);
    ASSERT_FALSE(before.empty());
    // 48 MiB at 3 MiB/s: about 16 s, across the renewal at 10 s.
    Process slow({"/usr/bin/curl", "-s", "--max-time", "60", "--limit-rate", "3M", "-k", "-o", "/dev/null", "-w", "%{size_download}",
                  url + "/big"});
    EXPECT_TRUE(servesAnother(r.tls, name, before, 20s)) << r.process->err();
    EXPECT_EQ(slow.wait(0ms), -1) << "the download outlasts the renewal";
    EXPECT_EQ(slow.wait(60s), 0);
    EXPECT_EQ(slow.out(), std::to_string(kBig));
    http.signal(SIGINT);
    http.wait(5s);
}

// What goes wrong around an order: the ACME server down at the first start
// (HTTPS stays off, said once, retried with back-off until it is back), a
// hook that fails (logged with its status, nothing issued), and a restart
// with the server down (the stored certificate serves at once).
TEST(RelayAcme, FailuresLeaveTheCertificateInUse) {
    TestEnv env;
    {
        SCOPED_TRACE("a hook that fails");
        Relay r(env, Relay::Later{});
        Pebble pebble(env.home() + "/pebble-hook", r.http);
        r.stateDir = env.home() + "/relay-hook";
        r.extra = acmeFlags(pebble, pebble.failingHook());
        r.environment = {{"SSL_CERT_FILE", pebble.listenerRoot()}};
        r.start();
        EXPECT_TRUE(r.process->waitForStderr("failing-hook set exited with status 3", 30s)) << r.process->err();
        EXPECT_THAT(r.process->err(), HasSubstr("HTTPS for *.tun.localhost stays off until one is issued"));
        // The exact name does not depend on the hook.
        EXPECT_TRUE(r.process->waitForStderr("ACME: issued a certificate for api.tun.localhost", 30s)) << r.process->err();
    }
    Relay r(env, Relay::Later{});
    Pebble pebble(env.home() + "/pebble", r.http);
    r.extra = acmeFlags(pebble, pebble.hook());
    r.environment = {{"SSL_CERT_FILE", pebble.listenerRoot()}};
    pebble.stop();
    r.start();
    EXPECT_TRUE(r.process->waitForStderr("HTTPS for *.tun.localhost stays off until one is issued; trying again in 5 s", 30s))
        << r.process->err();
    EXPECT_EQ(servedFingerprint(r.tls, "web-0000.tun.localhost"), "");  // no certificate, no HTTPS
    pebble.start();
    EXPECT_TRUE(r.process->waitForStderr("ACME: issued a certificate for *.tun.localhost", 40s)) << r.process->err();
    const std::string issued = servedFingerprint(r.tls, "web-0000.tun.localhost");
    EXPECT_FALSE(issued.empty());

    // Restarted while the server is away: the certificate in the store serves.
    r.process->signal(SIGINT);
    r.process->wait(10s);
    pebble.stop();
    r.start();
    EXPECT_EQ(servedFingerprint(r.tls, "web-0000.tun.localhost"), issued);
    EXPECT_TRUE(r.process->waitForStderr("public certificate for *.tun.localhost from ACME", 5s)) << r.process->err();
    EXPECT_THAT(r.process->err(), Not(HasSubstr("cannot order")));
}

// The CPU time a process has used so far (all its threads).
std::chrono::milliseconds cpuTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text(std::istreambuf_iterator<char>(in), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stoll(field);  // utime, stime
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// With nothing to do, the relay's certificates wait without costing a core:
// the thread that keeps them sleeps between its looks, whichever of the two
// sources (given files, ACME) it has and however long it has run.
TEST(RelayHttps, AnIdleRelaySpendsNoTimeOnItsCertificates) {
    TestEnv env;
    Authority ca(env.home() + "/ca");
    const std::string wild = ca.issue("wild", std::string("DNS:*.") + kDomain);
    Relay r(env, Relay::Later{});
    Pebble pebble(env.home() + "/pebble", r.http);
    struct Case {
        const char* source;
        std::vector<std::string> flags;
        const char* ready;
    };
    const Case cases[] = {
        {"given files", {"--domain", kDomain, "--public-cert", wild + ".pem", "--public-key", wild + ".key"}, "public certificate "},
        {"ACME", acmeFlags(pebble, pebble.hook()), "ACME: issued a certificate for api.tun.localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        r.stateDir = env.home() + "/relay-" + std::string(c.source).substr(0, 4);
        r.extra = c.flags;
        r.environment = {{"SSL_CERT_FILE", pebble.listenerRoot()}};
        const auto started = std::chrono::steady_clock::now();
        r.start();
        ASSERT_TRUE(r.process->waitForStderr(c.ready, 60s)) << r.process->err();
        // Past the first looks at the files and the store (every 2 s).
        std::this_thread::sleep_until(started + 3s);
        const auto before = cpuTimeOf(r.process->pid());
        std::this_thread::sleep_for(2s);
        const auto spent = cpuTimeOf(r.process->pid()) - before;
        // A thread that spins takes all of the 2 s; a sleeping relay almost none.
        EXPECT_LT(spent, 500ms) << "CPU time in 2 s of idling: " << spent.count() << " ms";
        r.process->signal(SIGINT);
        r.process->wait(10s);
    }
}

// Two nodes over one PostgreSQL database: one orders (the other waits for
// its claim), both serve the same certificates from the store.
TEST(RelayAcme, EveryNodeOfAClusterServesWhatOneOrdered) {
    const char* file = std::getenv("TARVELLO_TEST_POSTGRES_FILE");
    std::smatch m;
    const std::string text = file ? readWhole(file) : "";
    if (!std::regex_search(text, m, std::regex("url=(\\S+)"))) GTEST_SKIP() << "no test PostgreSQL (run through ctest)";
    const std::string server = m[1].str();
    auto db = tarvello::relay::Database::open(server, 1);
    ASSERT_TRUE(db);
    (void)(*db)->query("DROP DATABASE IF EXISTS acme_cluster WITH (FORCE)");
    ASSERT_TRUE((*db)->query("CREATE DATABASE acme_cluster"));
    const std::string url = server.substr(0, server.rfind('/') + 1) + "acme_cluster";

    TestEnv env;
    const std::string secret = env.home() + "/store-secret";
    std::ofstream(secret) << std::string(64, 'a') << "\n";
    Relay a(env, Relay::Later{}), b(env, Relay::Later{});
    Pebble pebble(env.home() + "/pebble", a.http);
    a.stateDir = env.home() + "/node-a";
    b.stateDir = env.home() + "/node-b";
    for (auto [node, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
        node->extra = acmeFlags(pebble, pebble.hook());
        node->extra.insert(node->extra.end(), {"--database", url, "--node", name, "--store-secret-file", secret});
        node->environment = {{"SSL_CERT_FILE", pebble.listenerRoot()}};
    }
    a.start();
    b.start();
    for (const char* name : {"web-0000.tun.localhost", "api.tun.localhost"}) {
        SCOPED_TRACE(name);
        std::string atA, atB;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end && (atA.empty() || atA != atB)) {
            atA = servedFingerprint(a.tls, name), atB = servedFingerprint(b.tls, name);
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_FALSE(atA.empty());
        EXPECT_EQ(atA, atB);
    }
    auto issued = [](const std::string& log) {
        int n = 0;
        for (std::size_t at = log.find("ACME: issued"); at != std::string::npos; at = log.find("ACME: issued", at + 1)) ++n;
        return n;
    };
    // (Their logs are read while waiting for a line that never comes.)
    a.process->waitForStderr("\x01", 2s), b.process->waitForStderr("\x01", 2s);
    EXPECT_EQ(issued(a.process->err()) + issued(b.process->err()), 2) << a.process->err() << b.process->err();
    // The keys in the store are sealed, never the PEM.
    auto rows = tarvello::relay::Database::open(url, 1);
    ASSERT_TRUE(rows);
    auto keys = (*rows)->query("SELECT sealed_key FROM certificates UNION ALL SELECT sealed_key FROM acme_accounts");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 3u);
    for (const auto& row : *keys) EXPECT_THAT(*row[0], Not(HasSubstr("PRIVATE KEY")));
}

namespace {

// tarvello-relay domains ... on the relay's store; its exit status and output.
std::pair<int, std::string> domainsCommand(const Relay& r, std::vector<std::string> args) {
    std::vector<std::string> argv = {testsupport::BinaryPath("relay/tarvello-relay"), "--state-dir", r.stateDir, "--domain", kDomain,
                                     "domains"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    const int status = p.wait(10s);
    return {status, p.out() + p.err()};
}

const std::string kAccount = "dev@example.com";  // an account of the relay's

// A token of the account `email`, issued by the relay's store itself (as a
// sign-in would).
std::string accountToken(const Relay& r, const std::string& email) {
    tarvello::relay::Options options;
    options.stateDir = r.stateDir;
    options.domain = kDomain;
    tarvello::relay::State store(options);
    if (auto loaded = store.Load(); !loaded) return "";
    auto issued = store.issueAccount(email);
    return issued ? issued->token : "";
}

}  // namespace

// A host name of the user's own serves one account's tunnel: plain HTTP
// requests and TLS connections for it (curl --resolve, as a CNAME would
// bring them) reach that tunnel; a name nobody mapped is not served, and a
// removed one stops being served.
TEST(CustomDomains, AHostOfTheUsersOwnServesTheAccountsTunnel) {
    TestEnv env;
    Relay r(env, {"--domain", kDomain});
    const std::string token = accountToken(r, kAccount);
    ASSERT_FALSE(token.empty());
    auto added = domainsCommand(r, {"add", "App.Example.test", "--account", kAccount, "--subdomain", "web"});
    EXPECT_EQ(added.first, 0) << added.second;
    EXPECT_THAT(added.second, HasSubstr("app.example.test serves the tunnel web of " + kAccount));
    EXPECT_EQ(domainsCommand(r, {"add", "secure.example.test", "--account", kAccount, "--subdomain", "sec"}).first, 0);

    struct Refused {
        std::vector<std::string> args;
        std::string error;
    };
    const Refused refused[] = {
        {{"add", "app.example.test", "--account", kAccount, "--subdomain", "other"}, "app.example.test serves web of " + kAccount + " already"},
        {{"add", "x.tun.localhost", "--account", kAccount, "--subdomain", "web"}, "x.tun.localhost is under tun.localhost"},
        {{"add", "bad_host.test", "--account", kAccount, "--subdomain", "web"}, "\"bad_host.test\" is not a host name"},
        {{"add", "localhost", "--account", kAccount, "--subdomain", "web"}, "\"localhost\" is not a host name"},
        {{"add", "b.example.test", "--account", "guest_1234@guest.tun.localhost", "--subdomain", "web"}, "\"guest_1234@guest.tun.localhost\" is not an e-mail address"},
        {{"add", "b.example.test", "--account", kAccount, "--subdomain", "Web!"}, "invalid subdomain \"Web!\""},
        {{"remove", "none.example.test"}, "none.example.test is not a custom domain here"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args[1]);
        auto [status, out] = domainsCommand(r, c.args);
        EXPECT_EQ(status, 1);
        EXPECT_THAT(out, HasSubstr("relay: " + c.error));
    }
    EXPECT_EQ(domainsCommand(r, {"list"}).second,
              "app.example.test  " + kAccount + "  web\nsecure.example.test  " + kAccount + "  sec\n");

    testsupport::HttpServer local(localRoutes);
    auto envs = clientEnv(r, env);
    envs["TARVELLO_DOMAIN"] = kDomain;
    Process http({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web", "--token", token,
                  "--inspect=false"},
                 envs);
    ASSERT_TRUE(http.waitForOutput("Network ready", 20s)) << http.out() << http.err();
    auto resolve = [](const std::string& host, int port) {
        return std::vector<std::string>{"--resolve", host + ":" + std::to_string(port) + ":127.0.0.1"};
    };
    const std::string app = "app.example.test:" + std::to_string(r.http);
    EXPECT_EQ(curl("http://" + app + "/page", resolve("app.example.test", r.http)), "local /page host=" + app);
    EXPECT_EQ(curl("http://" + app + "/forwarded", resolve("app.example.test", r.http)), "for=127.0.0.1 proto=http host=" + app + " count=1");
    auto unmapped = resolve("other.example.test", r.http);
    unmapped.insert(unmapped.end(), {"-o", "/dev/null", "-w", "%{http_code}"});
    EXPECT_EQ(curl("http://other.example.test:" + std::to_string(r.http) + "/", unmapped), "404");

    // A tls tunnel under a custom host: passed through by its TLS name.
    Authority ca(env.home() + "/ca");
    const std::string own = ca.issue("local", "DNS:secure.example.test");
    const int tlsLocal = freePort();
    Process server({"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(tlsLocal), "-cert", own + ".pem",
                    "-key", own + ".key", "-www"});
    ASSERT_TRUE(acceptsConnections(tlsLocal, 10s));
    Process tls({testsupport::BinaryPath("cmd/tarvello"), "tls", std::to_string(tlsLocal), "-d", "sec", "--token", token}, envs);
    ASSERT_TRUE(tls.waitForOutput("tls://sec-", 15s)) << tls.out() << tls.err();
    auto trusted = resolve("secure.example.test", r.tls);
    trusted.insert(trusted.end(), {"--cacert", ca.root()});
    EXPECT_THAT(curl("https://secure.example.test:" + std::to_string(r.tls) + "/", trusted), HasSubstr("s_server"));
    EXPECT_EQ(servedFingerprint(r.tls, "secure.example.test"), fingerprintOf(own + ".pem"));

    // Removed: not served once the relay's memory of it (a second) is over.
    EXPECT_EQ(domainsCommand(r, {"remove", "app.example.test"}).first, 0);
    std::this_thread::sleep_for(1500ms);
    auto gone = resolve("app.example.test", r.http);
    gone.insert(gone.end(), {"-o", "/dev/null", "-w", "%{http_code}"});
    EXPECT_EQ(curl("http://" + app + "/", gone), "404");
    http.signal(SIGINT);
    tls.signal(SIGINT);
    http.wait(5s);
    tls.wait(5s);
}

// With ACME on, the relay orders a custom domain's certificate through
// HTTP-01 and serves HTTPS for it.
TEST(CustomDomains, WithAcmeTheHostGetsItsOwnCertificate) {
    TestEnv env;
    Relay r(env, Relay::Later{});
    Pebble pebble(env.home() + "/pebble", r.http);
    r.extra = acmeFlags(pebble, pebble.hook());
    r.environment = {{"SSL_CERT_FILE", pebble.listenerRoot()}};
    ASSERT_EQ(domainsCommand(r, {"add", "app.example.test", "--account", kAccount, "--subdomain", "web"}).first, 0);
    r.start();
    ASSERT_TRUE(r.process->waitForStderr("ACME: issued a certificate for app.example.test", 60s)) << r.process->err();
    const std::string token = accountToken(r, kAccount);
    testsupport::HttpServer local(localRoutes);
    auto envs = clientEnv(r, env);
    envs["TARVELLO_DOMAIN"] = kDomain;
    envs["SSL_CERT_FILE"] = pebble.issuingRoot();
    Process http({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(local.port()), "-d", "web", "--token", token}, envs);
    ASSERT_TRUE(http.waitForOutput("Network ready", 30s)) << http.out() << http.err();
    const std::string app = "app.example.test:" + std::to_string(r.tls);
    EXPECT_EQ(curl("https://" + app + "/forwarded",
                   {"--resolve", app + ":127.0.0.1", "--cacert", pebble.issuingRoot()}),
              "for=127.0.0.1 proto=https host=" + app + " count=1");
    EXPECT_THAT(servedIssuer(r.tls, "app.example.test"), HasSubstr("Pebble"));
    http.signal(SIGINT);
    http.wait(5s);
}
