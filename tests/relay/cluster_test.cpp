// Three tarvello-relay nodes over one PostgreSQL behind HAProxy: tunnels
// spread over the nodes, public connections reach every tunnel through every
// node, a killed node's tunnels come back on the others without restarting a
// client, and a name asked for on two nodes at once gets one lease.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "internal/tlscert.hpp"
#include "relay/store/sql/database.hpp"
#include "tests/relay/relay_env.hpp"

using namespace relaytest;

namespace {

std::string tarvelloBin() { return testsupport::BinaryPath("cmd/tarvello"); }

// A file that can't be opened reads as an empty string, so postgresURL treats it like a file
// without a url entry.
std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the run of non-blank characters after "url=" from the file the variable names. A missing
// variable, an unreadable file and a file without the entry all give "", which SetUp turns into a
// skip. The text is kept in a local because the match holds iterators into it.
std::string postgresURL() {
    const char* file = std::getenv("TARVELLO_TEST_POSTGRES_FILE");
    if (!file) return "";
    std::smatch m;
    const std::string text = readWhole(file);
    return std::regex_search(text, m, std::regex("url=(\\S+)")) ? m[1].str() : "";
}

// True only for exit status 0 within 30 seconds; a timeout counts as failure.
bool run(const std::vector<std::string>& argv) {
    Process p(argv);
    return p.wait(30s) == 0;
}

// A fresh database on the test server, so that this test's nodes see only
// their own rows.
std::string freshDatabase(const std::string& serverURL, const std::string& name) {
    // The name goes into the SQL unquoted, so it must be a plain lower-case identifier. FORCE ends
    // sessions still open on an older database of that name, which would otherwise block the drop.
    auto db = tarvello::relay::Database::open(serverURL, 1);
    if (!db) return "";
    (void)(*db)->query("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    if (!(*db)->query("CREATE DATABASE " + name)) return "";
    return serverURL.substr(0, serverURL.rfind('/') + 1) + name;
}

// Rows of one query against the cluster's database.
std::vector<tarvello::relay::SqlRow> query(const std::string& url, const std::string& sql) {
    // Each call opens its own connection. A failed open or query looks the same as a query without
    // rows, so callers check the size before they read a cell.
    auto db = tarvello::relay::Database::open(url, 1);
    if (!db) return {};
    auto rows = (*db)->query(sql);
    return rows ? *rows : std::vector<tarvello::relay::SqlRow>{};
}

// What every tunnel's local service answers: its name and a body long enough
// to take several frames, so a byte out of place shows.
std::string payloadOf(const std::string& name) {
    // Numbered lines such as "svc3:0", "svc3:1" make a lost, repeated or shifted frame visible,
    // and the name in each line exposes an answer from the wrong tunnel. The last line may carry
    // the body a little past 102400 bytes.
    std::string body;
    for (int i = 0; body.size() < 100 * 1024; ++i) body += name + ":" + std::to_string(i) + "\n";
    return body;
}

// Also the width of the TCP port range given to each node. Three kinds make 30 tunnels, which
// divides evenly by three nodes; the spread check relies on that.
constexpr int kTunnels = 10;  // of each kind

// A null process means the node is not running. stopNode and the failover check both go by that,
// and the entry itself stays in the list after a kill.
struct Node {
    std::string name, host;
    std::unique_ptr<Process> process;
};

// subdomain begins as the requested name and is replaced by the assigned one once the client
// prints it; for tcp it is cleared and publicPort is filled in. client points into the fixture's
// list and owns nothing.
struct Tunnel {
    std::string kind, subdomain, expect;
    int publicPort = 0;  // tcp
    Process* client = nullptr;
};

// The body a public request through `host:port` gets, "" on failure.
std::string fetch(const Tunnel& t, const std::string& host, int port) {
    const std::string name = t.subdomain + ".localhost";
    if (t.kind == "tls") {
        const std::string p = std::to_string(port);
        // --resolve sends the connection to the chosen host while the URL keeps the tunnel's name
        // for the TLS handshake. -k is needed because the local service's certificate is
        // self-signed for another name.
        return curl("https://" + name + ":" + p + "/who", {"-k", "--max-time", "5", "--resolve", name + ":" + p + ":" + host});
    }
    // Connects by address and names the tunnel in the Host header. For tcp the subdomain is empty
    // and the port alone selects the tunnel.
    httplib::Client c(host, port);
    c.set_connection_timeout(2);
    c.set_read_timeout(5);
    auto r = c.Get("/who", {{"Host", name}});
    return r && r->status == 200 ? r->body : "";
}

class Cluster : public testing::Test {
protected:
    // The PostgreSQL server the nodes share: the test run's.
    virtual std::string serverURL() { return postgresURL(); }

    void SetUp() override {
        const std::string server = serverURL();
        if (server.empty()) GTEST_SKIP() << "no test PostgreSQL (run through ctest)";
        db = freshDatabase(server, "tarvello_cluster_" + std::to_string(::getpid()));
        ASSERT_FALSE(db.empty());
        dir = env.home();
        makeCertificates();
        api = freePort(), relay = freePort(), http = freePort(), tls = freePort(), link = freePort();
        lbAPI = freePort(), lbHTTP = freePort(), lbTLS = freePort(), lbRelay = freePort();
        // The tcp tunnels' ports are bound long after they are picked, on the
        // nodes' own addresses: drawn from a range no other test draws from,
        // so that a listener of a test running meanwhile (on every address)
        // cannot take one of them first.
        tcpBase = freePortRange(kTunnels, kLateBound, kLateBoundSpan);
        for (int i = 0; i < 3; ++i) {
            nodes.push_back(Node{"node" + std::to_string(i + 1), "127.0.0." + std::to_string(11 + i), nullptr});
            startNode(nodes.back());
        }
        startBalancer();
    }

    void TearDown() override {
        clients.clear();
        balancer.reset();
        // All at once: each one drains for a moment before it stops.
        for (auto& n : nodes)
            if (n.process) n.process->signal(SIGTERM);
        for (auto& n : nodes) stopNode(n);
    }

    void makeCertificates() {
        // The authority has to exist before the loop, which signs with its key. -nodes leaves the
        // keys unencrypted, so nothing asks for a passphrase.
        ASSERT_TRUE(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-subj", "/CN=cluster test authority", "-days", "2"}));
        for (int i = 1; i <= 3; ++i) {
            const std::string n = "node" + std::to_string(i);
            // -CA and -CAkey have the cluster authority sign the certificate; without them it
            // would be self-signed, as the rogue one in the last test is.
            ASSERT_TRUE(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-keyout", dir + "/" + n + ".key", "-out", dir + "/" + n + ".pem", "-subj", "/CN=" + n,
                             "-addext", "subjectAltName=DNS:" + n, "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-days", "2"}));
        }
    }

    void startNode(Node& n) {
        std::vector<std::string> argv = {testsupport::BinaryPath("relay/tarvello-relay"),
                                         "--listen", n.host, "--state-dir", dir + "/" + n.name, "--database", db,
                                         "--node", n.name, "--threads", "2",
                                         "--api-port", std::to_string(api), "--relay-port", std::to_string(relay),
                                         "--http-port", std::to_string(http), "--tls-port", std::to_string(tls),
                                         "--tcp-port-min", std::to_string(tcpBase),
                                         "--tcp-port-max", std::to_string(tcpBase + kTunnels - 1),
                                         "--tcp-host", n.host, "--public-http-port", std::to_string(lbHTTP),
                                         "--public-tls-port", std::to_string(lbTLS), "--link-port", std::to_string(link),
                                         // Sessions through the balancer too: a client's reconnect
                                         // reaches a live node whichever node it had.
                                         "--relay-host", "127.0.0.1", "--public-relay-port", std::to_string(lbRelay),
                                         "--link-host", n.host,
                                         "--link-cert", dir + "/" + n.name + ".pem", "--link-key", dir + "/" + n.name + ".key",
                                         "--link-ca", dir + "/ca.pem", "--max-tunnels-per-token", "100"};
        argv.insert(argv.end(), nodeFlags.begin(), nodeFlags.end());
        n.process = std::make_unique<Process>(argv);
        ASSERT_TRUE(n.process->waitForOutput("Clients:", 15s)) << n.process->err();
    }

    // Does nothing for a node already stopped or killed. The log is printed only when the test
    // failed, and must be read before the reset discards the process.
    void stopNode(Node& n) {
        if (!n.process) return;
        n.process->signal(SIGTERM);
        n.process->wait(10s);
        if (HasFailure()) std::cerr << "---- " << n.name << "\n" << n.process->err() << "\n";
        n.process.reset();
    }

    void startBalancer() {
        auto backend = [&](const std::string& name, int port, const std::string& extra) {
            // Each node's readiness, as docs/deploy.md's example asks it.
            std::string b = "backend " + name + "\n  balance roundrobin\n  option httpchk GET /readyz\n" + extra;
            for (const auto& n : nodes)
                b += "  server " + n.name + " " + n.host + ":" + std::to_string(port) + " check port " + std::to_string(api) +
                     " inter 300ms fall 1 rise 2\n";
            return b;
        };
        std::ofstream(dir + "/haproxy.cfg")
            << "global\n  maxconn 4096\n"
               "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 60s\n  timeout server 60s\n"
               "  retries 3\n  option redispatch\n  timeout tunnel 1h\n"
            << "frontend api\n  bind 127.0.0.1:" << lbAPI << "\n  default_backend api\n"
            << "frontend http\n  bind 127.0.0.1:" << lbHTTP << "\n  default_backend http\n"
            << "frontend tls\n  bind 127.0.0.1:" << lbTLS << "\n  default_backend tls\n"
            << "frontend relay\n  bind 127.0.0.1:" << lbRelay << "\n  default_backend relay\n"
            << backend("api", api, "") << backend("http", http, "") << backend("tls", tls, "") << backend("relay", relay, "");
        balancer = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/haproxy", "-f", dir + "/haproxy.cfg", "-db"});
        ASSERT_TRUE(acceptsConnections(lbAPI, 5s)) << balancer->err();
    }

    std::string apiURL() const { return "http://127.0.0.1:" + std::to_string(lbAPI); }

    // One http tunnel per name, each to a local service of its own that
    // answers /who with payloadOf(name) after `delay`; `tunnels` gets them
    // with their public subdomains once every client is up.
    void openHttpTunnels(const std::vector<std::string>& names, std::chrono::milliseconds delay, std::vector<Tunnel>& tunnels) {
        for (const auto& name : names) {
            services.push_back(std::make_unique<testsupport::HttpServer>([name, delay](httplib::Server& s) {
                s.Get("/who", [name, delay](const httplib::Request&, httplib::Response& res) {
                    std::this_thread::sleep_for(delay);
                    res.set_content(payloadOf(name), "text/plain");
                });
            }));
            clients.push_back(std::make_unique<Process>(
                std::vector<std::string>{tarvelloBin(), "http", std::to_string(services.back()->port()), "-d", name}, clientEnv()));
            tunnels.push_back({"http", name, payloadOf(name), 0, clients.back().get()});
        }
        for (auto& t : tunnels) {
            ASSERT_TRUE(t.client->waitForOutput("http://", 30s)) << t.client->out() << t.client->err();
            std::smatch m;
            const std::string out = t.client->out();
            ASSERT_TRUE(std::regex_search(out, m, std::regex(t.subdomain + "-[0-9a-f]{4}")));
            t.subdomain = m[0].str();
        }
    }

    // A guest token in the clients' credential file, so that they all share one.
    void storeToken() {
        // Goes through the balancer, so whichever node answers creates the account. Needs SetUp's
        // balancer, and must run before the first client starts.
        httplib::Client c("127.0.0.1", lbAPI);
        auto r = c.Post("/auth/guest", httplib::Params{{"fingerprint", std::string(64, 'c')}});
        ASSERT_TRUE(r && r->status == 201);
        token = nlohmann::json::parse(r->body)["api_token"];
        std::filesystem::create_directories(dir + "/.tarvello");
        ::chmod((dir + "/.tarvello").c_str(), 0700);
        // dir is also the HOME that clientEnv hands out, which is how every client finds this
        // file.
        std::ofstream(dir + "/.tarvello/config.json") << nlohmann::json{{"token", token}, {"email", ""}}.dump();
        ::chmod((dir + "/.tarvello/config.json").c_str(), 0600);
    }

    // Waits until every one of these http tunnels serves through the
    // balancer again (a failure for each that does not within `limit` of
    // `since`); how long after `since` the last one did.
    std::chrono::milliseconds untilServedAgain(const std::vector<Tunnel>& tunnels, std::chrono::steady_clock::time_point since,
                                               std::chrono::seconds limit) {
        std::chrono::milliseconds last{0};
        for (const auto& t : tunnels) {
            bool back = false;
            while (!back && std::chrono::steady_clock::now() - since < limit) {
                back = fetch(t, "127.0.0.1", lbHTTP) == t.expect;
                if (!back) std::this_thread::sleep_for(100ms);
            }
            EXPECT_TRUE(back) << t.subdomain << " does not serve again\n" << t.client->out() << t.client->err();
            last = std::max(last, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since));
        }
        return last;
    }

    // The API address is the balancer's, so a client is not tied to one node and can still reach
    // the API after a node dies.
    std::map<std::string, std::string> clientEnv() const {
        return {{"HOME", dir}, {"TARVELLO_API_URL", apiURL()}, {"TARVELLO_DOMAIN", "localhost"}, {"TARVELLO_TLS_INSECURE", "1"}};
    }

    std::vector<std::string> nodeFlags;  // for every node, after the common ones
    TestEnv env;
    std::string db, dir, token;
    int api = 0, relay = 0, http = 0, tls = 0, link = 0, lbAPI = 0, lbHTTP = 0, lbTLS = 0, lbRelay = 0, tcpBase = 0;
    std::vector<Node> nodes;
    std::unique_ptr<Process> balancer;
    std::vector<std::unique_ptr<Process>> clients;
    std::vector<std::unique_ptr<testsupport::HttpServer>> services;  // openHttpTunnels' local services
};

// The local services: an HTTP server per http and tcp tunnel, an
// `openssl s_server -WWW` per tls tunnel, each answering with its own body.
struct Services {
    explicit Services(const std::string& dir) {
        // Servers 0 to 9 stand behind the http tunnels and 10 to 19 behind the tcp ones. The
        // handler captures the name by value because it outlives the loop pass.
        for (int i = 0; i < kTunnels * 2; ++i) {
            const std::string name = "svc" + std::to_string(i);
            http.push_back(std::make_unique<testsupport::HttpServer>([name](httplib::Server& s) {
                s.Get("/who", [name](const httplib::Request&, httplib::Response& res) {
                    res.set_content(payloadOf(name), "text/plain");
                });
            }));
        }
        auto pem = tarvello::internal::generateSelfSigned({"local.test"});
        // -WWW serves files relative to the working directory, so each server gets a directory of
        // its own whose file "who" answers /who. The exec replaces the shell, so the Process
        // controls openssl directly.
        for (int i = 0; i < kTunnels; ++i) {
            const std::string d = dir + "/tls" + std::to_string(i);
            std::filesystem::create_directories(d);
            std::ofstream(d + "/who") << payloadOf("tls" + std::to_string(i));
            std::ofstream(d + "/c.pem") << pem->certificate;
            std::ofstream(d + "/k.pem") << pem->privateKey;
            tlsPorts.push_back(freePort());
            tls.push_back(std::make_unique<Process>(std::vector<std::string>{
                "/bin/sh", "-c", "cd " + d + " && exec /usr/bin/openssl s_server -quiet -accept 127.0.0.1:" +
                                     std::to_string(tlsPorts.back()) + " -cert c.pem -key k.pem -WWW"}));
        }
        // Gives each server time to start listening. The result is dropped because a server that
        // never came up shows later as a wrong body.
        for (int p : tlsPorts) (void)acceptsConnections(p, 2s);
    }
    std::vector<std::unique_ptr<testsupport::HttpServer>> http;
    std::vector<std::unique_ptr<Process>> tls;
    std::vector<int> tlsPorts;
};

// Compares bodies without printing 100 KiB when they differ.
testing::AssertionResult sameBody(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << got.size() << " bytes starting \"" << got.substr(0, 40) << "\", want "
                                       << want.size() << " starting \"" << want.substr(0, 40) << "\"";
}

// Requests to http and tls tunnels through the balancer every 100 ms, on a
// thread of its own until stopped; remembers when each failed one started.
class Sampler {
public:
    using Clock = std::chrono::steady_clock;
    Sampler(std::vector<Tunnel> tunnels, int httpPort, int tlsPort)
        : tunnels_(std::move(tunnels)), thread_([this, httpPort, tlsPort] {
              while (!stopping_) {
                  for (const auto& t : tunnels_) {
                      const auto start = Clock::now();
                      const bool served = fetch(t, "127.0.0.1", t.kind == "http" ? httpPort : tlsPort) == t.expect;
                      std::lock_guard lock(mu_);
                      ++requests_;
                      if (!served) failures_.push_back({start, t.subdomain});
                  }
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~Sampler() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The tunnels whose requests failed though they started at `from` or later.
    std::vector<std::string> failedFrom(Clock::time_point from) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [start, name] : failures_)
            if (start >= from) out.push_back(name);
        return out;
    }
    int requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    std::vector<Tunnel> tunnels_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<std::pair<Clock::time_point, std::string>> failures_;
    int requests_ = 0;
    std::thread thread_;
};

TEST_F(Cluster, TunnelsSpreadServeThroughEveryNodeAndSurviveANodesDeath) {
    storeToken();
    Services services(dir);
    std::vector<Tunnel> tunnels;
    for (int i = 0; i < kTunnels; ++i) {
        tunnels.push_back({"http", "web" + std::to_string(i), payloadOf("svc" + std::to_string(i))});
        tunnels.push_back({"tcp", "db" + std::to_string(i), payloadOf("svc" + std::to_string(kTunnels + i))});
        tunnels.push_back({"tls", "sec" + std::to_string(i), payloadOf("tls" + std::to_string(i))});
    }
    for (int i = 0; i < static_cast<int>(tunnels.size()); ++i) {
        auto& t = tunnels[static_cast<std::size_t>(i)];
        const int local = t.kind == "http" ? services.http[static_cast<std::size_t>(i / 3)]->port()
                          : t.kind == "tcp" ? services.http[static_cast<std::size_t>(kTunnels + i / 3)]->port()
                                            : services.tlsPorts[static_cast<std::size_t>(i / 3)];
        clients.push_back(std::make_unique<Process>(
            std::vector<std::string>{tarvelloBin(), t.kind, std::to_string(local), "-d", t.subdomain}, clientEnv()));
        t.client = clients.back().get();
    }
    // Each client prints its public address once its session is up.
    for (auto& t : tunnels) {
        const std::string pattern = t.kind == "tcp" ? "tcp://[0-9.]+:([0-9]+)" : t.subdomain + "-[0-9a-f]{4}";
        ASSERT_TRUE(t.client->waitForOutput(t.kind + "://", 30s)) << t.subdomain << ": " << t.client->out() << t.client->err();
        std::smatch m;
        const std::string out = t.client->out();
        ASSERT_TRUE(std::regex_search(out, m, std::regex(pattern))) << out;
        if (t.kind == "tcp") {
            t.publicPort = std::stoi(m[1].str());
            t.subdomain = "";
        } else {
            t.subdomain = m[0].str();
        }
    }

    // Spread: least loaded first, so every node holds a third.
    auto perNode = query(db, "SELECT node, COUNT(*) FROM leases WHERE state = 'live' GROUP BY node ORDER BY node");
    ASSERT_EQ(perNode.size(), 3u);
    for (const auto& row : perNode) EXPECT_EQ(*row[1], std::to_string(tunnels.size() / 3)) << *row[0];

    // Every http and tls tunnel through every node's own port, byte-exact;
    // a tcp tunnel at its node's address.
    auto nodeOf = [&](int port) {
        auto rows = query(db, "SELECT node FROM leases WHERE state = 'live' AND type = 'tcp' AND port = " + std::to_string(port));
        return rows.empty() ? std::string() : *rows.front()[0];
    };
    for (const auto& t : tunnels) {
        if (t.kind == "tcp") {
            const std::string holder = nodeOf(t.publicPort);
            const auto& n = *std::find_if(nodes.begin(), nodes.end(), [&](const Node& x) { return x.name == holder; });
            EXPECT_TRUE(sameBody(fetch(t, n.host, t.publicPort), t.expect)) << "tcp port " << t.publicPort;
            continue;
        }
        for (const auto& n : nodes)
            EXPECT_TRUE(sameBody(fetch(t, n.host, t.kind == "http" ? http : tls), t.expect)) << t.subdomain << " through " << n.name;
        EXPECT_TRUE(sameBody(fetch(t, "127.0.0.1", t.kind == "http" ? lbHTTP : lbTLS), t.expect))
            << t.subdomain << " through the balancer";
    }
    ASSERT_FALSE(HasFailure());

    // Kill a node outright, then another: each one's tunnels serve again
    // through the balancer, with their URLs, as soon as their clients' own
    // pause is over (1 s before a client's first reconnect, 2 s before its
    // second: the session port is behind the balancer, so the first attempt
    // reaches a live node); the other tunnels are served throughout.
    auto servesAgain = [&](const Tunnel& t) {
        if (t.kind != "tcp") return fetch(t, "127.0.0.1", t.kind == "http" ? lbHTTP : lbTLS) == t.expect;
        const std::string holder = nodeOf(t.publicPort);
        for (const auto& n : nodes)
            if (n.name == holder && n.process) return fetch(t, n.host, t.publicPort) == t.expect;
        return false;
    };
    std::map<std::size_t, int> moves;  // by tunnel: how often its node was killed
    for (std::size_t round = 0; round < 2; ++round) {
        Node& victim = nodes[round];
        std::vector<std::size_t> moving;
        std::vector<Tunnel> staying;
        for (std::size_t i = 0; i < tunnels.size(); ++i) {
            const auto& t = tunnels[i];
            auto held = query(db, t.kind == "tcp" ? "SELECT node FROM leases WHERE state = 'live' AND port = " + std::to_string(t.publicPort)
                                                  : "SELECT node FROM leases WHERE state = 'live' AND subdomain = '" + t.subdomain + "'");
            ASSERT_EQ(held.size(), 1u) << "round " << round << ": " << t.subdomain << t.publicPort;
            if (*held.front()[0] == victim.name) moving.push_back(i);
            else if (t.kind != "tcp") staying.push_back(t);
        }
        ASSERT_FALSE(moving.empty());
        Sampler sampler(staying, lbHTTP, lbTLS);
        std::this_thread::sleep_for(300ms);
        const auto killed = std::chrono::steady_clock::now();
        victim.process->signal(SIGKILL);
        victim.process->wait(10s);
        victim.process.reset();
        // Reaped: its sockets are closed. A request that began before may
        // have reached it (the signal takes a moment) and is cut with it.
        const auto gone = std::chrono::steady_clock::now();

        // All of them in turn, each until it serves, so that each one's time
        // is its own.
        std::map<int, std::chrono::milliseconds> slowest;  // by how often the tunnel has moved now
        std::set<std::size_t> waiting(moving.begin(), moving.end());
        while (!waiting.empty() && std::chrono::steady_clock::now() - killed < 60s) {
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (!servesAgain(tunnels[*it])) {
                    ++it;
                    continue;
                }
                const int move = ++moves[*it];
                slowest[move] = std::max(slowest[move], std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::steady_clock::now() - killed));
                it = waiting.erase(it);
            }
            std::this_thread::sleep_for(50ms);
        }
        for (std::size_t i : waiting)
            ADD_FAILURE() << (tunnels[i].kind == "tcp" ? "tcp port " + std::to_string(tunnels[i].publicPort) : tunnels[i].subdomain)
                          << " does not serve again\n" << tunnels[i].client->out() << tunnels[i].client->err();
        std::this_thread::sleep_for(500ms);
        sampler.stop();
        for (const auto& [move, took] : slowest) {
            std::cout << "[ figure ] kill -9 of " << victim.name << ": tunnels at their client's "
                      << (move == 1 ? "first" : "second") << " failover serving again after " << took.count() << " ms\n";
            // Waiting for the client's back-off to give up on the dead node
            // would take 1 + 2 + 4 s (and 2 + 4 + 8 s the second time).
            EXPECT_LT(took, move == 1 ? 5s : 6s) << victim.name << ", failover " << move;
        }
        std::cout << "[ figure ] requests to the other tunnels meanwhile: " << sampler.requests()
                  << ", failed after the node was gone: " << sampler.failedFrom(gone).size() << "\n";
        EXPECT_THAT(sampler.failedFrom(gone), testing::IsEmpty()) << "only requests under way when the node died may fail";
    }
    // No client was restarted: every one is still the process it was; no
    // name and no port is live twice, and the dead nodes hold nothing.
    for (auto& c : clients) EXPECT_TRUE(c->pid() > 0 && ::kill(c->pid(), 0) == 0);
    EXPECT_TRUE(query(db, "SELECT subdomain FROM leases WHERE state = 'live' GROUP BY subdomain HAVING COUNT(*) > 1").empty());
    EXPECT_TRUE(query(db, "SELECT port FROM leases WHERE state = 'live' AND type = 'tcp' GROUP BY port HAVING COUNT(*) > 1").empty());
    auto left = query(db, "SELECT COUNT(*) FROM leases WHERE state = 'live' AND node IN ('node1', 'node2')");
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(*left.front()[0], "0");
}

// SIGTERM to a node: the balancer's health check sees it leave at once, and
// requests under way through its public port finish, for its own tunnels and
// for those it carries to the others; then it exits 0, its tunnels serve
// again on the others, and the other tunnels never miss a request.
TEST_F(Cluster, ADrainingNodeLetsRequestsInFlightFinish) {
    storeToken();
    std::vector<Tunnel> tunnels, quick;
    openHttpTunnels({"slow0", "slow1", "slow2"}, 1500ms, tunnels);
    openHttpTunnels({"quick0", "quick1", "quick2", "quick3", "quick4", "quick5"}, 0ms, quick);
    ASSERT_FALSE(HasFatalFailure());
    Node& leaving = nodes[1];
    std::vector<Tunnel> staying, moving;
    for (const auto& t : quick) {
        auto held = query(db, "SELECT node FROM leases WHERE state = 'live' AND subdomain = '" + t.subdomain + "'");
        ASSERT_EQ(held.size(), 1u);
        (*held.front()[0] == leaving.name ? moving : staying).push_back(t);
    }
    Sampler sampler(staying, lbHTTP, lbTLS);
    const auto readyz = [&] {
        httplib::Client c(leaving.host, api);
        c.set_connection_timeout(1);
        auto r = c.Get("/readyz");
        return r ? r->status : -1;
    };
    EXPECT_EQ(readyz(), 200);
    std::vector<std::string> bodies(tunnels.size());
    std::vector<std::thread> inFlight;
    for (std::size_t i = 0; i < tunnels.size(); ++i)
        inFlight.emplace_back([&, i] { bodies[i] = fetch(tunnels[i], leaving.host, http); });
    std::this_thread::sleep_for(300ms);  // every request is under way
    leaving.process->signal(SIGTERM);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(readyz(), 503) << "the health check sees the node leave before anything is cut";
    for (auto& t : inFlight) t.join();
    for (std::size_t i = 0; i < tunnels.size(); ++i)
        EXPECT_TRUE(sameBody(bodies[i], tunnels[i].expect)) << tunnels[i].subdomain << " through the draining node";
    EXPECT_EQ(leaving.process->wait(15s), 0);
    leaving.process.reset();
    (void)untilServedAgain(moving, std::chrono::steady_clock::now(), 15s);
    sampler.stop();
    std::cout << "[ figure ] SIGTERM: requests to the tunnels of the other nodes meanwhile: " << sampler.requests()
              << ", failed: " << sampler.failedFrom({}).size() << "\n";
    EXPECT_THAT(sampler.failedFrom({}), testing::IsEmpty());
}

// Nodes that count each other dead after two seconds.
class QuickCluster : public Cluster {
protected:
    QuickCluster() { nodeFlags = {"--node-dead-after", "2s"}; }
};

// A node paused for longer than the others wait for it: on waking it closes
// its sessions itself instead of serving tunnels the others may have handed
// out again, and every tunnel serves again through the balancer with its URL;
// no name is ever live twice.
TEST_F(QuickCluster, APausedNodeFencesItselfAndItsTunnelsComeBack) {
    storeToken();
    std::vector<Tunnel> tunnels;
    openHttpTunnels({"pause0", "pause1", "pause2", "pause3", "pause4", "pause5"}, 0ms, tunnels);
    ASSERT_FALSE(HasFatalFailure());
    const auto holder = query(db, "SELECT node FROM leases WHERE state = 'live' AND subdomain = '" + tunnels.front().subdomain + "'");
    ASSERT_EQ(holder.size(), 1u);
    auto& paused = *std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.name == *holder.front()[0]; });

    paused.process->signal(SIGSTOP);
    std::this_thread::sleep_for(3s);  // 1.5 times --node-dead-after
    const auto woken = std::chrono::steady_clock::now();
    paused.process->signal(SIGCONT);

    const auto recovered = untilServedAgain(tunnels, woken, 30s);
    std::cout << "[ figure ] tunnels serving again through the balancer " << recovered.count() << " ms after the node woke\n";
    // Every tunnel serves through every node, once the routes are current.
    for (const auto& t : tunnels)
        for (const auto& n : nodes) {
            bool through = false;
            for (int i = 0; i < 30 && !through; ++i) {
                through = fetch(t, n.host, http) == t.expect;
                if (!through) std::this_thread::sleep_for(100ms);
            }
            EXPECT_TRUE(through) << t.subdomain << " through " << n.name;
        }
    EXPECT_TRUE(query(db, "SELECT subdomain FROM leases WHERE state = 'live' GROUP BY subdomain HAVING COUNT(*) > 1").empty());
    for (auto& c : clients) EXPECT_TRUE(c->pid() > 0 && ::kill(c->pid(), 0) == 0) << "no client gave up";
}

// Quick nodes over a PostgreSQL server of their own, which the test stops
// and starts again.
class ClusterOwnDatabase : public QuickCluster {
protected:
    std::string serverURL() override {
        const char* script = std::getenv("TARVELLO_TEST_POSTGRES_SCRIPT");
        if (!script) return "";
        script_ = script;
        state_ = testing::TempDir() + "tarvello-cluster-pg-" + std::to_string(::getpid());
        if (!postgres("start")) return "";
        std::smatch m;
        const std::string text = readWhole(state_);
        return std::regex_search(text, m, std::regex("url=(\\S+)")) ? m[1].str() : "";
    }
    void TearDown() override {
        Cluster::TearDown();
        if (!state_.empty()) postgres("stop");
    }
    bool postgres(const std::string& what) { return run({script_, what, state_}); }
    std::string script_, state_;
};

// The database goes away for longer than the nodes wait for each other:
// every node fences itself (no node can tell whether the others still
// beat), and once the database is back every tunnel serves again through
// the balancer with its URL, each name live once, no client given up.
TEST_F(ClusterOwnDatabase, TunnelsComeBackAfterTheDatabaseWasAway) {
    storeToken();
    std::vector<Tunnel> tunnels;
    openHttpTunnels({"away0", "away1", "away2", "away3", "away4", "away5"}, 0ms, tunnels);
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& t : tunnels) ASSERT_TRUE(sameBody(fetch(t, "127.0.0.1", lbHTTP), t.expect)) << t.subdomain;

    ASSERT_TRUE(postgres("halt"));
    std::this_thread::sleep_for(3s);  // 1.5 times --node-dead-after
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(postgres("resume"));

    // A client whose attempts the fenced nodes turned away waits 1, 2, 4, 8,
    // 16 and then 32 s before the next: on a loaded machine the attempt 31 s
    // after the cut may still find its node fenced, and the next comes 63 s
    // after it. The limit leaves room for that one.
    const auto recovered = untilServedAgain(tunnels, back, 75s);
    std::cout << "[ figure ] tunnels serving again through the balancer " << recovered.count()
              << " ms after the database came back\n";
    EXPECT_TRUE(query(db, "SELECT subdomain FROM leases WHERE state = 'live' GROUP BY subdomain HAVING COUNT(*) > 1").empty());
    for (auto& c : clients) EXPECT_TRUE(c->pid() > 0 && ::kill(c->pid(), 0) == 0) << "no client gave up";
}

// Two nodes asked at the same moment for one name: one lease, whichever
// node answered; for two accounts, exactly one of them gets it.
// http tunnels over HTTPS: the node a visitor reaches decrypts, and a
// tunnel held by another node is carried there over the link, byte-exact.
class ClusterHttps : public Cluster {
protected:
    void SetUp() override {
        const std::string d = env.home();
        ASSERT_TRUE(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-keyout", d + "/public.key", "-out", d + "/public.pem", "-subj", "/CN=tunnels", "-addext",
                         "subjectAltName=DNS:*.localhost", "-days", "2"}));
        nodeFlags = {"--public-cert", d + "/public.pem", "--public-key", d + "/public.key"};
        Cluster::SetUp();
    }
};

TEST_F(ClusterHttps, EveryNodeDecryptsAndCarriesToTheHolder) {
    storeToken();
    Services services(dir);
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Process>(
            std::vector<std::string>{tarvelloBin(), "http", std::to_string(services.http[static_cast<std::size_t>(i)]->port()), "-d",
                                     "web" + std::to_string(i)},
            clientEnv()));
        ASSERT_TRUE(clients.back()->waitForOutput("https://", 30s)) << clients.back()->out() << clients.back()->err();
        std::smatch m;
        const std::string out = clients.back()->out();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("https://(web" + std::to_string(i) + "-[0-9a-f]{4}\\.localhost):" +
                                                         std::to_string(lbTLS))))
            << out;
        names.push_back(m[1].str());
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        for (const auto& n : nodes) {
            const std::string p = std::to_string(tls);
            EXPECT_TRUE(sameBody(curl("https://" + names[i] + ":" + p + "/who",
                                      {"-k", "--max-time", "5", "--resolve", names[i] + ":" + p + ":" + n.host}),
                                 payloadOf("svc" + std::to_string(i))))
                << names[i] << " through " << n.name;
        }
}

// Visitors that come all at once to a node without a link to the holder yet
// are all carried: the node dials its link once, and the holder (which takes
// only so many handshakes from one address at a time) never refuses some.
TEST_F(Cluster, AVisitorBurstAtANodeWithoutALinkIsAllCarried) {
    storeToken();
    std::vector<Tunnel> tunnels;
    openHttpTunnels({"burst"}, 0ms, tunnels);
    ASSERT_EQ(tunnels.size(), 1u);
    const Tunnel& t = tunnels.front();
    auto held = query(db, "SELECT node FROM leases WHERE subdomain = '" + t.subdomain + "' AND state = 'live'");
    ASSERT_EQ(held.size(), 1u);
    const auto other = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.name != held[0][0].value_or(""); });
    ASSERT_NE(other, nodes.end());
    // More at once than the holder lets one address have in its handshakes.
    constexpr int kVisitors = 64;
    std::vector<std::string> bodies(kVisitors);
    std::vector<std::thread> visitors;
    std::atomic<int> ready = 0;
    for (int i = 0; i < kVisitors; ++i)
        visitors.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kVisitors) std::this_thread::yield();
            bodies[static_cast<std::size_t>(i)] = fetch(t, other->host, http);
        });
    for (auto& v : visitors) v.join();
    int whole = 0;
    for (const auto& b : bodies) whole += b == t.expect ? 1 : 0;
    EXPECT_EQ(whole, kVisitors) << other->process->err();
}

// Two nodes asked at the same moment for one name: one lease, whichever
// node answered; for two accounts, exactly one of them gets it.
TEST_F(Cluster, OneNameAskedOnTwoNodesAtOnceGetsOneLease) {
    // Different fingerprint characters give separate guest accounts. Failure gives "", which is
    // asserted on below.
    auto tokenFor = [&](char c) {
        httplib::Client client(nodes[0].host, api);
        auto r = client.Post("/auth/guest", httplib::Params{{"fingerprint", std::string(64, c)}});
        return r && r->status == 201 ? nlohmann::json::parse(r->body)["api_token"].get<std::string>() : std::string();
    };
    const std::string a = tokenFor('a'), b = tokenFor('b');
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    for (int round = 0; round < 10; ++round) {
        const std::string name = "race" + std::to_string(round);
        for (bool sameAccount : {true, false}) {
            // A separate name for each case, such as "race4s" and "race4d", so the second case
            // does not meet the lease left by the first.
            const std::string asked = name + (sameAccount ? "s" : "d");
            std::string bodies[2];
            int status[2] = {0, 0};
            std::thread askers[2];
            for (int i = 0; i < 2; ++i)
                askers[i] = std::thread([&, i] {
                    // The askers go to node2 and node3. i is captured by value because the loop
                    // moves on; the rest can be references since both threads are joined in this
                    // scope.
                    httplib::Client client(nodes[static_cast<std::size_t>(i + 1)].host, api);
                    auto r = client.Post("/tunnels/assign", httplib::Params{{"token", i == 0 || sameAccount ? a : b},
                                                                            {"name", asked}, {"type", "http"}});
                    // Each thread writes only its own slot, so no lock is needed. Without a
                    // response the status stays 0, which fails the checks below.
                    if (r) status[i] = r->status, bodies[i] = r->body;
                });
            for (auto& t : askers) t.join();
            // Matches on the requested name and on no state, so a second lease counts whatever its
            // state. Runs after the joins, when both answers are in.
            auto leases = query(db, "SELECT subdomain FROM leases WHERE name = '" + asked + "'");
            EXPECT_EQ(leases.size(), 1u) << asked;
            if (sameAccount) {
                EXPECT_EQ(status[0], 200) << bodies[0];
                EXPECT_EQ(status[1], 200) << bodies[1];
                EXPECT_EQ(nlohmann::json::parse(bodies[0])["subdomain"], nlohmann::json::parse(bodies[1])["subdomain"]);
            } else {
                // The comparisons add up as 0 or 1. Statuses 200 and 0 would pass this line but
                // fail the next, which requires the loser to get a proper conflict answer.
                EXPECT_EQ((status[0] == 200) + (status[1] == 200), 1) << bodies[0] << " / " << bodies[1];
                EXPECT_EQ((status[0] == 409) + (status[1] == 409), 1) << bodies[0] << " / " << bodies[1];
            }
        }
    }
}

// Only a node of the cluster's authority may carry connections in: a link
// with a certificate of another authority is refused in the handshake.
TEST_F(Cluster, LinkRefusesCertificatesOfAnotherAuthority) {
    // No -CA here, so the certificate is self-signed and does not chain to ca.pem.
    ASSERT_TRUE(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", dir + "/rogue.key", "-out", dir + "/rogue.pem", "-subj", "/CN=node9", "-addext",
                     "subjectAltName=DNS:node9", "-days", "2"}));
    // The second pass presents no certificate at all, which must be refused as well.
    for (bool withCert : {true, false}) {
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", nodes[0].host + ":" + std::to_string(link),
                                         "-servername", "node1", "-CAfile", dir + "/ca.pem", "-verify_return_error"};
        if (withCert) argv.insert(argv.end(), {"-cert", dir + "/rogue.pem", "-key", dir + "/rogue.key"});
        Process p(argv);
        // The exit status is not used: in TLS 1.3 a client can finish its side of the handshake
        // before the server rejects its certificate. The node's log decides instead.
        p.wait(15s);
    }
    // Both attempts are logged as refused.
    auto refusals = [&] {
        // Counts occurrences of the word in everything the node has logged so far, not lines, so
        // each refusal must mention it exactly once.
        const std::string err = nodes[0].process->err();
        int n = 0;
        for (auto at = err.find("refused"); at != std::string::npos; at = err.find("refused", at + 1)) ++n;
        return n;
    };
    // The text waited for is not expected to appear, so each call serves as a pause of up to 100
    // ms; 50 of them give the log about five seconds to catch up.
    for (int i = 0; i < 50 && refusals() < 2; ++i) nodes[0].process->waitForStderr("\x01never", 100ms);
    EXPECT_EQ(refusals(), 2) << nodes[0].process->err();
}

}  // namespace
