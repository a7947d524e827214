// The relay connection through a proxy: which proxy the environment names
// (the rules libcurl applies to the assignment requests), and real tunnels
// through real proxies on loopback — tinyproxy for HTTP CONNECT, Dante for
// SOCKS5.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "pkg/tunnel/proxy.hpp"
#include "tests/relay/relay_env.hpp"

using namespace relaytest;
using tarvello::tunnel::noProxyCovers;
using tarvello::tunnel::Proxy;
using tarvello::tunnel::proxyFor;
using testing::HasSubstr;

namespace {

TEST(ProxyChoice, NoProxyList) {
    struct Case {
        const char* list;
        const char* host;
        bool covered;
    };
    const Case cases[] = {
        {"*", "relay.example.com", true},
        {"example.com", "example.com", true},
        {"example.com", "relay.example.com", true},
        {".example.com", "relay.example.com", true},
        {"example.com", "badexample.com", false},
        {"Example.COM.", "relay.example.com", true},
        {"other.org, example.com", "relay.example.com", true},
        {"other.org example.com", "relay.example.com", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.0/8", "127.3.4.5", true},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"::1", "[::1]", true},
        {"fd00::/8", "fd12::1", true},
        {"127.0.0.0/8", "example.com", false},
        {"", "example.com", false},
        {"127.0.0.0/99", "127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(noProxyCovers(c.list, c.host), c.covered) << c.list << " / " << c.host;
}

TEST(ProxyChoice, FromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    auto choose = [](const Env& env, const char* host = "127.0.0.1") {
        return proxyFor(host, [&env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
    };
    EXPECT_FALSE(*choose({}));
    EXPECT_FALSE(*choose({{"http_proxy", "http://p:1"}})) << "http_proxy is for plain HTTP only";

    struct Case {
        Env env;
        std::string display, variable, user, password;
    };
    const Case cases[] = {
        {{{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128", "HTTPS_PROXY", "", ""},
        {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}}, "http://lower:1", "https_proxy", "", ""},
        {{{"ALL_PROXY", "socks5://s:1080"}}, "socks5://s:1080", "ALL_PROXY", "", ""},
        {{{"HTTPS_PROXY", "http://h:1"}, {"ALL_PROXY", "socks5://s:2"}}, "http://h:1", "HTTPS_PROXY", "", ""},
        {{{"all_proxy", "socks5h://[::1]:9050"}}, "socks5h://[::1]:9050", "all_proxy", "", ""},
        {{{"HTTPS_PROXY", "proxy.corp"}}, "http://proxy.corp:1080", "HTTPS_PROXY", "", ""},
        {{{"HTTPS_PROXY", "http://al%40ce:p%3Ass@p:8080"}}, "http://p:8080", "HTTPS_PROXY", "al@ce", "p:ss"},
    };
    for (const auto& c : cases) {
        auto p = choose(c.env);
        ASSERT_TRUE(p && *p) << c.display;
        EXPECT_EQ((*p)->display(), c.display);
        EXPECT_EQ((*p)->variable, c.variable);
        EXPECT_EQ((*p)->user, c.user);
        EXPECT_EQ((*p)->password, c.password);
    }

    // no_proxy before NO_PROXY, as libcurl reads them.
    EXPECT_FALSE(*choose({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.0/8"}}));
    EXPECT_TRUE(*choose({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "*"}}));
    EXPECT_TRUE(*choose({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "relay.example.com"}}, "127.0.0.1"));

    auto unsupported = choose({{"HTTPS_PROXY", "socks4://p:1"}});
    ASSERT_FALSE(unsupported);
    EXPECT_THAT(unsupported.error().text(), HasSubstr("HTTPS_PROXY is a socks4:// proxy"));
}

// A proxy server of Debian's on a free loopback port, its log in the test's
// home; stopped with SIGTERM so that it takes its children along.
struct ProxyServer {
    enum class Kind { Tinyproxy, Dante };
    ProxyServer(const TestEnv& env, Kind kind, const std::string& basicAuth = "") : port(freePort()) {
        const std::string dir = env.home();
        log = dir + (kind == Kind::Tinyproxy ? "/tinyproxy.log" : "/dante.log");
        std::string conf = dir + (kind == Kind::Tinyproxy ? "/tinyproxy.conf" : "/danted.conf");
        std::ofstream out(conf);
        if (kind == Kind::Tinyproxy) {
            out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Connect\n"
                << "LogFile \"" << log << "\"\nPidFile \"" << dir << "/tinyproxy.pid\"\n";
            if (!basicAuth.empty()) out << "BasicAuth " << basicAuth << "\n";
            out.close();
            process = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf});
        } else {
            out << "logoutput: " << log << "\ninternal: 127.0.0.1 port = " << port << "\nexternal: 127.0.0.1\n"
                << "socksmethod: none\nclientmethod: none\n";
            if (::geteuid() == 0) out << "user.privileged: root\nuser.unprivileged: nobody\n";
            out << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect }\n";
            out.close();
            process = std::make_unique<Process>(
                std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-p", dir + "/danted.pid", "-N", "1"});
        }
        (void)acceptsConnections(port, 5s);
    }
    ~ProxyServer() {
        process->signal(SIGTERM);
        process->wait(5s);
    }
    bool accepts() const { return relaytest::accepts(port); }
    // Whether the proxy's log shows a tunnel to this port.
    bool carried(int relayPort) const {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("127.0.0.1:" + std::to_string(relayPort)) != std::string::npos ||
               text.find("127.0.0.1." + std::to_string(relayPort)) != std::string::npos;
    }
    int port;
    std::string log;
    std::unique_ptr<Process> process;
};

std::string runHttp(const Relay& r, const TestEnv& env, int localPort, const std::map<std::string, std::string>& proxyEnv,
                    const std::string& wait, std::string* url = nullptr) {
    auto envs = clientEnv(r, env);
    for (const char* n : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "no_proxy", "NO_PROXY"})
        envs[n] = "\x01";
    for (const auto& [k, v] : proxyEnv) envs[k] = v;
    Process client({testsupport::BinaryPath("cmd/tarvello"), "http", std::to_string(localPort), "-d", "web"}, envs);
    const bool seen = client.waitForOutput(wait, 15s);
    std::string out = client.out();
    std::smatch m;
    if (seen && url && std::regex_search(out, m, std::regex("http://web-[0-9a-f]{4}\\.localhost:[0-9]+"))) {
        *url = m[0];
        if (!url->empty()) out += "\n[public] " + curl(*url + "/through");
    }
    client.signal(SIGINT);
    client.wait(5s);
    return seen ? out : "(not seen: " + wait + ")\n" + out + client.err();
}

// Each kind of proxy carries the session: the tunnel serves, and the
// proxy's own log shows the connection to the relay.
TEST(ProxyTunnel, ThroughEachKindOfProxy) {
    struct Case {
        const char* name;
        ProxyServer::Kind kind;
        std::string scheme;
        std::string variable;
        std::string basicAuth;    // tinyproxy's "user password"
        std::string credentials;  // in the proxy URL
    };
    const Case cases[] = {
        {"HTTP CONNECT", ProxyServer::Kind::Tinyproxy, "http", "HTTPS_PROXY", "", ""},
        {"HTTP CONNECT with a password", ProxyServer::Kind::Tinyproxy, "http", "https_proxy", "alice s3cret", "alice:s3cret@"},
        {"SOCKS5", ProxyServer::Kind::Dante, "socks5", "ALL_PROXY", "", ""},
        {"SOCKS5, names resolved by the proxy", ProxyServer::Kind::Dante, "socks5h", "all_proxy", "", ""},
    };
    testsupport::HttpServer local(localRoutes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnv env;
        Relay r(env);
        ProxyServer proxy(env, c.kind, c.basicAuth);
        ASSERT_TRUE(proxy.accepts());
        std::string url;
        const std::string out = runHttp(
            r, env, local.port(), {{c.variable, c.scheme + "://" + c.credentials + "127.0.0.1:" + std::to_string(proxy.port)}},
            "Network ready", &url);
        EXPECT_THAT(out, HasSubstr("[public] local /through")) << out;
        EXPECT_TRUE(proxy.carried(r.relay)) << "the session did not go through the proxy";
    }
}

// NO_PROXY names the relay: a dead proxy in HTTPS_PROXY is not used. Without
// it, the error names the proxy (never its password) and the variable.
TEST(ProxyTunnel, NoProxyAndADeadProxy) {
    TestEnv env;
    Relay r(env);
    testsupport::HttpServer local(localRoutes);
    const std::string dead = "http://bob:hunter2@127.0.0.1:" + std::to_string(freePort());
    std::string url;
    auto out = runHttp(r, env, local.port(), {{"HTTPS_PROXY", dead}, {"NO_PROXY", "localhost,127.0.0.1"}}, "Network ready", &url);
    EXPECT_THAT(out, HasSubstr("[public] local /through"));

    out = runHttp(r, env, local.port(), {{"HTTPS_PROXY", dead}}, "Reconnecting");
    EXPECT_THAT(out, HasSubstr("cannot reach server 127.0.0.1:" + std::to_string(r.relay) + ": proxy http://127.0.0.1:"));
    EXPECT_THAT(out, HasSubstr("(from HTTPS_PROXY): Connection refused"));
    EXPECT_THAT(out, testing::Not(HasSubstr("hunter2")));

    // A proxy that answers but refuses: tinyproxy asking for a password.
    ProxyServer guarded(env, ProxyServer::Kind::Tinyproxy, "alice s3cret");
    out = runHttp(r, env, local.port(), {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(guarded.port)}}, "Reconnecting");
    EXPECT_THAT(out, HasSubstr("refused the tunnel: 407"));
}

}  // namespace
