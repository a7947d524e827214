// A local service that answers and closes at once: the visitor sees the
// answer and then its end, through the real client and relay, whatever the
// answer's kind. The close arrives with the last bytes of the answer, in the
// same read; it must not wait for the visitor to give up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/relay/relay_env.hpp"

namespace {

using namespace relaytest;

std::string tarvello() { return testsupport::BinaryPath("cmd/tarvello"); }

// A socket listening on a loopback port the system picks; its port in `port`.
int listenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 128), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A local service on a loopback port that answers each connection with
// `answer` and closes it at once (after reading the request's head when
// `readFirst`).
class AnswerAndClose {
public:
    AnswerAndClose(std::string answer, bool readFirst) : answer_(std::move(answer)), readFirst_(readFirst) {
        fd_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~AnswerAndClose() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    // Serves one connection at a time and stops at the first failed accept.
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            if (readFirst_) {
                std::string head;
                char buf[1024];
                // The blank line may come split over several reads, so the whole head is searched
                // each time. Closing with request bytes unread would make TCP send a reset, which
                // can cost the visitor the answer.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    head.append(buf, static_cast<std::size_t>(n));
                }
            }
            (void)!::write(c, answer_.data(), answer_.size());
            ::close(c);
        }
    }
    std::string answer_;
    bool readFirst_;
    int fd_ = -1, port_ = 0;
    // Started at the end of the constructor's body, when the members `serve()` uses are set.
    std::thread thread_;
};

// Everything a visitor gets after sending `request`, and whether the
// connection ended within `limit`.
std::pair<std::string, bool> visit(int port, const std::string& request, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(port));
    std::string got;
    bool ended = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        if (!request.empty()) (void)!::write(fd, request.data(), request.size());
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Worked out again before each read, so `limit` covers the whole visit and not each
            // read: 300 ms into a 1 s limit, the next read gets 0 s and 700000 us. Leaving at 0
            // also matters because a zero SO_RCVTIMEO means no timeout at all.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // Only an orderly end counts as ended; a timeout, a reset or a failed connect returns
            // false with whatever came before.
            if (n == 0) {
                ended = true;
                break;
            }
            if (n < 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return {got, ended};
}

struct Kind {
    const char* name;
    // Serves both as the client's subcommand and as the choice of which public URL to look for in
    // its output.
    const char* proto;
    std::string answer;
    bool readFirst;
};

TEST(AnswerEnd, AnAnswerThatEndsWithACloseEndsForTheVisitor) {
    const Kind kinds[] = {
        {"HTTP/1.0 close-delimited", "http", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", true},
        {"HTTP/1.1 Content-Length, then close", "http", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
        {"a banner, then close", "tcp", "banner\n", false},
    };
    // Visits run one after another, so a kind whose connections all stay open costs 60 x 1 s
    // before it is reported.
    constexpr int kConnections = 60;
    TestEnv env;
    Relay r(env);
    for (const auto& kind : kinds) {
        // Declared before the client, so it outlives it and keeps its port for as long as the
        // client may forward to it.
        AnswerAndClose local(kind.answer, kind.readFirst);
        Process client({tarvello(), kind.proto, std::to_string(local.port()), "-d", "ends"}, clientEnv(r, env));
        ASSERT_TRUE(client.waitForOutput("Network ready", 15s)) << client.out() << client.err();
        std::smatch m;
        // A named copy, because the matches in `m` point into this string.
        const std::string out = client.out();
        int port = 0;
        std::string request;
        if (std::string(kind.proto) == "http") {
            ASSERT_TRUE(std::regex_search(out, m, std::regex("http://(ends-[0-9a-f]{4}\\.localhost):([0-9]+)")));
            port = std::stoi(m[2]);
            // `visit` connects to loopback by port alone, so the tunnel's name travels only in the
            // Host header.
            request = "GET / HTTP/1.1\r\nHost: " + m[1].str() + "\r\n\r\n";
        } else {
            ASSERT_TRUE(std::regex_search(out, m, std::regex("tcp://localhost:([0-9]+)")));
            port = std::stoi(m[1]);
        }
        int open = 0, wrong = 0;
        for (int i = 0; i < kConnections; ++i) {
            auto [got, ended] = visit(port, request, 1s);
            if (!ended) ++open;
            // Compares just the last five bytes ("e end", "hello", "nner\n"), so headers changed
            // on the way don't matter but a lost tail does. It is counted apart from `open`: an
            // answer can be whole on a connection that never ends.
            if (!got.ends_with(kind.answer.substr(kind.answer.size() - 5))) ++wrong;
        }
        EXPECT_EQ(open, 0) << kind.name << ": connections still open after a second, of " << kConnections;
        EXPECT_EQ(wrong, 0) << kind.name << ": answers cut short, of " << kConnections;
        // The client is asked to stop and given up to 10 s, so the next kind, which asks for the
        // same name, starts after it.
        client.signal(SIGINT);
        client.wait(10s);
    }
}

}  // namespace

namespace {

using namespace relaytest;

// A local service that accepts every connection and never answers.
class Silent {
public:
    // The kernel completes the handshakes; nobody reads.
    Silent() { fd_ = listenOnLoopback(port_); }
    ~Silent() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
};

// The public URL's host and port of a client that is ready.
std::pair<std::string, int> publicAddress(const Process& client, const std::string& proto) {
    std::smatch m;
    const std::string out = client.out();
    if (proto == "http" && std::regex_search(out, m, std::regex("http://([a-z]+-[0-9a-f]{4}\\.localhost):([0-9]+)")))
        return {m[1].str(), std::stoi(m[2])};
    if (proto == "tcp" && std::regex_search(out, m, std::regex("tcp://localhost:([0-9]+)"))) return {"", std::stoi(m[1])};
    return {"", 0};
}

// A tunnel whose local side gives nothing: an http visitor gets the relay's
// own page with the status that says why, within the time that takes; a tcp
// visitor's connection closes with nothing, as it always has.
TEST(TunnelWithoutAnswer, TheVisitorIsToldWhyByTheRelay) {
    struct Case {
        const char* name;
        const char* proto;
        bool listening;  // false: nothing on the local port
        std::string status;  // the start of what the visitor gets; empty: nothing
        const char* page;
        std::chrono::milliseconds within;
    };
    const Case cases[] = {
        {"nothing on the local port", "http", false, "HTTP/1.1 502 Bad Gateway\r\n",
         "this tunnel is up, but nothing answered on the developer's machine", 1s},
        {"a local service that never answers", "http", true, "HTTP/1.1 504 Gateway Timeout\r\n",
         "gave no answer within 1 s", 3s},
        {"nothing on a tcp tunnel's local port", "tcp", false, "", "", 1s},
    };
    TestEnv env;
    Relay r(env, {"--answer-timeout", "1s"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Silent> silent;
        int localPort = relaytest::freePort();  // nothing listens there
        if (c.listening) localPort = silent.emplace().port();
        Process client({tarvello(), c.proto, std::to_string(localPort), "-d", "quiet"}, clientEnv(r, env));
        ASSERT_TRUE(client.waitForOutput("Forwarding", 15s)) << client.out() << client.err();
        const auto [host, port] = publicAddress(client, c.proto);
        ASSERT_NE(port, 0) << client.out();
        const std::string request = host.empty() ? "" : "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        const auto start = std::chrono::steady_clock::now();
        auto [got, ended] = visit(port, request, c.within + 2s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(ended) << got;
        EXPECT_LT(took, c.within + 1s);
        if (c.status.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_TRUE(got.starts_with(c.status)) << got;
            EXPECT_THAT(got, ::testing::HasSubstr(c.page));
            EXPECT_THAT(got, ::testing::HasSubstr("Connection: close\r\n"));
        }
        client.signal(SIGINT);
        client.wait(10s);
    }
}

}  // namespace
