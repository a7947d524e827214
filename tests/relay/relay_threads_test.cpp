// The relay's network side on several event loops, in this process (so that
// the thread sanitizer sees every loop): sessions of tcp and http tunnels move
// data through many public connections at once, every byte checked. Public
// HTTP and HTTPS connections arrive on whichever loop accepts them and move
// to their tunnel's loop (HTTPS ones after their handshake); the sessions
// spread over the loops.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>

#include "internal/tlscert.hpp"
#include "multiplexer/session.hpp"
#include "multiplexer/tls_conn.hpp"
#include "relay/edge/certificates.hpp"
#include "relay/relay.hpp"
#include "relay/server.hpp"
#include "relay/tunnels/registry.hpp"
#include "tests/relay/relay_env.hpp"
#include "tests/support/fake_api.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvello;
using multiplexer::as_tuple;
using Tcp = asio::ip::tcp;

// Eight sessions with three connections each make 24 public connections at once, and at 1.5 MiB
// each that is 36 MiB in each direction. kTcpTunnels also sets the size of the port range below,
// as each tcp tunnel takes a port of its own.
constexpr int kTcpTunnels = 5, kHttpTunnels = 3, kConnectionsPerTunnel = 3;
constexpr std::size_t kBytesPerConnection = 1536 * 1024;

// The standard fixes the output of mt19937, so a seed gives the same bytes everywhere. Different
// seeds give different streams, so data delivered to the wrong connection shows up as a mismatch.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The client's end of a tunnel: tcp streams are echoed; an HTTP request is
// answered with its own body.
asio::awaitable<void> serveStream(multiplexer::StreamPtr st, bool http) {
    std::string in;
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await st->readSome(asio::buffer(buf));
        if (ec) break;
        if (!http) {
            // The write is awaited before the next read, so buf is not overwritten while it is
            // being sent, and a slow reader slows this side down. A true result is an error; there
            // is nobody left to answer then.
            if (co_await st->writeAll(asio::buffer(buf, n))) co_return;
            continue;
        }
        in.append(buf, n);
        const auto headEnd = in.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        const auto at = in.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return.
        // publicConnection writes the header with exactly this spelling.
        const std::size_t length = std::stoul(in.substr(at + 16));
        // headEnd points at the empty line's four bytes, so a complete request has headEnd + 4 +
        // length bytes. Until then the loop goes on reading, since a body of this size arrives in
        // many pieces.
        if (in.size() < headEnd + 4 + length) continue;
        const std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", length) + in.substr(headEnd + 4, length);
        (void)co_await st->writeAll(asio::buffer(answer));
        break;
    }
    co_await st->close();
}

// name is the subdomain the relay assigned, code included, not the name asked for. type also
// serves as the scheme expected in the relay's answer, and publicPort stays 0 where the tunnel has
// no port of its own.
struct Tunnel {
    std::string name, type;
    std::int64_t publicPort = 0;
};

// One session for `t`; returns the relay's answer to the handshake.
asio::awaitable<std::string> runSession(int relayPort, std::string token, Tunnel t, asio::ssl::context& ctx,
                                        std::shared_ptr<std::promise<std::string>> answered,
                                        std::shared_ptr<multiplexer::Session>& keep) {
    // Socket, session and served streams all use the executor this coroutine was spawned on, so a
    // session's client side stays on one thread.
    auto ex = co_await asio::this_coro::executor;
    Tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(relayPort)}, asio::use_awaitable);
    auto conn = std::make_unique<multiplexer::TlsConn>(std::move(socket), ctx);
    if (auto ec = co_await conn->handshake(asio::ssl::stream_base::client)) {
        // The promise is fulfilled on failure too, so the waiting test sees the reason at once
        // instead of a timeout.
        answered->set_value("handshake: " + ec.message());
        co_return "";
    }
    multiplexer::Settings settings;
    // Gives the session an empty function for its diagnostics, so what it reports there is
    // dropped.
    settings.diagnostics = [](const std::string&) {};
    auto session = multiplexer::Session::client(ex, std::move(conn), settings);
    // Stored before the promise is fulfilled. The test thread reads this pointer only after the
    // future is ready, and that order is what makes the handover between the threads free of a
    // race.
    keep = session;
    auto [oec, control] = co_await session->open();
    // The handshake is a single line on a stream the client opens. local_port=1 is a filler:
    // nothing is dialled there, because serveStream answers the streams in this process.
    const std::string line =
        fmt::format("token={} subdomain={} type={} local_port=1 public_port={}\n", token, t.name, t.type, t.publicPort);
    (void)co_await control->writeAll(asio::buffer(line));
    char buf[512];
    auto [rec, n] = co_await control->readSome(asio::buffer(buf));
    answered->set_value(rec ? "" : std::string(buf, n));
    // Each stream the relay opens gets its own coroutine, so the connections of one tunnel move
    // side by side. The loop ends when the session is closed and accept reports an error.
    for (;;) {
        auto [aec, st] = co_await session->accept();
        if (aec) break;
        asio::co_spawn(ex, serveStream(st, t.type == "http"), asio::detached);
    }
    co_return "";
}

// One public connection: sends its bytes and reads the answer whole. With
// `tls` (an http tunnel on the public TLS port) the relay decrypts it.
asio::awaitable<bool> publicConnection(int port, Tunnel t, unsigned seed, asio::ssl::context* tls) {
    auto ex = co_await asio::this_coro::executor;
    Tcp::socket s(ex);
    co_await s.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, asio::use_awaitable);
    const std::string body = pattern(kBytesPerConnection, seed);
    std::string out = t.type == "http"
                          ? fmt::format("POST /echo HTTP/1.1\r\nHost: {}.localhost\r\nContent-Length: {}\r\n\r\n", t.name,
                                        body.size()) + body
                          : body;
    std::string want = t.type == "http" ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body : body;
    std::string got;
    auto exchange = [&](auto& stream) -> asio::awaitable<void> {
        auto writing = [&]() -> asio::awaitable<void> {
            (void)co_await asio::async_write(stream, asio::buffer(out), as_tuple(asio::use_awaitable));
        };
        auto reading = [&]() -> asio::awaitable<void> {
            char buf[65536];
            while (got.size() < want.size()) {
                auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                if (ec) break;
                got.append(buf, n);
            }
        };
        using namespace asio::experimental::awaitable_operators;
        co_await (writing() && reading());
    };
    if (!tls) {
        co_await exchange(s);
        co_return got == want;
    }
    asio::ssl::stream<Tcp::socket&> secured(s, *tls);
    const std::string host = t.name + ".localhost";
    SSL_set_tlsext_host_name(secured.native_handle(), host.c_str());
    auto [hec] = co_await secured.async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable));
    if (hec) co_return false;
    co_await exchange(secured);
    co_return got == want;
}

// Sessions for `tunnels` on two client threads against `relayPort`, then
// kConnectionsPerTunnel public connections per tunnel at once (to the port
// `publicPort` names); every connection must come back whole.
void moveDataAtOnce(int relayPort, const std::string& token, const std::vector<Tunnel>& tunnels,
                    const std::function<int(const Tunnel&)>& publicPort, int tlsPort = 0) {
    asio::ssl::context clientTls(asio::ssl::context::tls_client);
    clientTls.set_verify_mode(asio::ssl::verify_none);
    asio::io_context clients[2];
    auto guards = std::make_unique<std::vector<asio::executor_work_guard<asio::io_context::executor_type>>>();
    std::vector<std::shared_ptr<multiplexer::Session>> sessions(tunnels.size());
    std::vector<std::future<std::string>> answers;
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        auto answered = std::make_shared<std::promise<std::string>>();
        answers.push_back(answered->get_future());
        asio::co_spawn(clients[i % 2], runSession(relayPort, token, tunnels[i], clientTls, answered, sessions[i]), asio::detached);
    }
    for (auto& io : clients) guards->push_back(asio::make_work_guard(io));
    std::thread clientThreads[2] = {std::thread([&] { clients[0].run(); }), std::thread([&] { clients[1].run(); })};
    struct Stop {
        std::unique_ptr<std::vector<asio::executor_work_guard<asio::io_context::executor_type>>>& guards;
        asio::io_context* clients;
        std::thread* threads;
        ~Stop() {
            guards.reset();
            for (int i = 0; i < 2; ++i) clients[i].stop();
            for (int i = 0; i < 2; ++i) threads[i].join();
        }
    } stop{guards, clients, clientThreads};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].wait_for(15s), std::future_status::ready);
        EXPECT_TRUE(answers[i].get().starts_with(tunnels[i].type + "://"));
    }

    asio::io_context publicSide;
    std::vector<std::future<bool>> results;
    unsigned seed = 10;
    asio::ssl::context visitorTls(asio::ssl::context::tls_client);
    visitorTls.set_verify_mode(asio::ssl::verify_none);
    for (const auto& t : tunnels)
        for (int c = 0; c < kConnectionsPerTunnel; ++c) {
            results.push_back(asio::co_spawn(publicSide, publicConnection(publicPort(t), t, seed++, nullptr), asio::use_future));
            if (tlsPort && t.type == "http")
                results.push_back(asio::co_spawn(publicSide, publicConnection(tlsPort, t, seed++, &visitorTls), asio::use_future));
        }
    std::thread publicThread([&] { publicSide.run_for(60s); });
    int whole = 0;
    for (auto& r : results) {
        if (r.wait_for(90s) != std::future_status::ready) break;
        whole += r.get() ? 1 : 0;
    }
    publicThread.join();
    EXPECT_EQ(whole, static_cast<int>(results.size()));

    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (sessions[i]) asio::post(clients[i % 2], [s = sessions[i]] { s->close(); });
    std::this_thread::sleep_for(100ms);
}

void useCertificate(asio::ssl::context& ctx, const internal::PemPair& pem) {
    ctx.use_certificate_chain(asio::buffer(pem.certificate));
    ctx.use_private_key(asio::buffer(pem.privateKey), asio::ssl::context::pem);
}

// A relay in this process on four loops, with its http tunnels on the public
// TLS port too: each visitor's handshake on the loop that accepted it, its
// requests on the tunnel's.
struct InProcessRelay {
    static constexpr int kLoops = 4;
    // Its state under the test's home, every port its own.
    static relay::Options options(const testsupport::TestEnv& env) {
        relay::Options opt;
        opt.stateDir = env.home() + "/relay";
        opt.relayPort = opt.httpPort = opt.tlsPort = 0;
        opt.forwardedHeaders = false;
        return opt;
    }
    explicit InProcessRelay(const relay::Options& options) : state(options) {}
    bool start() {
        auto pem = internal::generateSelfSigned({"*.localhost"});
        if (!state.Load() || !pem || !certificates.install("files", pem->certificate, pem->privateKey)) return false;
        useCertificate(tls, *pem);
        server = std::make_unique<relay::Server>(state, tls, kLoops);
        server->serveHttps(&certificates, nullptr);
        if (!server->start()) return false;
        state.setHolderCheck([this](const std::string& holder) { return server->holds(holder); });
        return true;
    }
    relay::State state;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    relay::Certificates certificates;
    std::unique_ptr<relay::Server> server;  // goes first
};

}  // namespace

TEST(RelayThreads, ManySessionsMoveDataAtOnce) {
    testsupport::TestEnv env;
    relay::Options opt = InProcessRelay::options(env);
    opt.tcpPortMin = relaytest::freePortRange(kTcpTunnels, relaytest::kLateBound, relaytest::kLateBoundSpan);
    opt.tcpPortMax = opt.tcpPortMin + kTcpTunnels - 1;
    InProcessRelay r(opt);
    ASSERT_TRUE(r.start());
    relay::State& state = r.state;
    relay::Server& server = *r.server;

    auto token = state.issueGuest(std::string(64, 'c'));
    ASSERT_TRUE(token);
    std::vector<Tunnel> tunnels;
    for (int i = 0; i < kTcpTunnels + kHttpTunnels; ++i) {
        const std::string type = i < kTcpTunnels ? "tcp" : "http";
        auto a = state.assign(token->token, fmt::format("busy{}", i), type);
        ASSERT_TRUE(a) << a.error().text();
        tunnels.push_back({a->subdomain, type, a->publicPort});
    }

    // The sessions on two client threads, the public side on a third.
    moveDataAtOnce(
        server.relayPort(), token->token, tunnels,
        [&](const Tunnel& t) { return t.type == "tcp" ? static_cast<int>(t.publicPort) : server.httpPort(); }, server.tlsPort());
    server.shutdown();
}

// A client comes back while a visitor's HTTPS connection, past its handshake
// and moved to the old session's loop, has not sent its request yet: the
// newer session is placed on another loop, and the request goes there and
// is answered by it (a session is used on its own loop only).
TEST(RelayThreads, AVisitorFollowsItsTunnelToTheLoopOfItsNewSession) {
    testsupport::TestEnv env;
    InProcessRelay r(InProcessRelay::options(env));
    ASSERT_TRUE(r.start());
    relay::State& state = r.state;
    relay::Server& server = *r.server;
    auto token = state.issueGuest(std::string(64, 'e'));
    ASSERT_TRUE(token);
    auto a = state.assign(token->token, "moving", "http");
    ASSERT_TRUE(a) << a.error().text();
    const Tunnel tunnel{a->subdomain, "http", 0};
    asio::ssl::context clientTls(asio::ssl::context::tls_client);
    clientTls.set_verify_mode(asio::ssl::verify_none);

    // Each session's client on a thread of its own.
    struct Client {
        asio::io_context io;
        std::shared_ptr<multiplexer::Session> session;
        std::thread thread;
        void stop() {
            io.stop();
            if (thread.joinable()) thread.join();
        }
        ~Client() { stop(); }
    };
    const auto connect = [&](Client& c) {
        auto answered = std::make_shared<std::promise<std::string>>();
        auto answer = answered->get_future();
        asio::co_spawn(c.io, runSession(server.relayPort(), token->token, tunnel, clientTls, answered, c.session), asio::detached);
        c.thread = std::thread([&io = c.io] { io.run_for(60s); });
        return answer.wait_for(15s) == std::future_status::ready ? answer.get() : std::string("no answer");
    };
    Client older, newer;
    ASSERT_TRUE(connect(older).starts_with("http://"));

    asio::io_context visitorSide;
    Tcp::socket socket(visitorSide);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server.tlsPort())});
    const timeval limit{.tv_sec = 20, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    asio::ssl::context visitorTls(asio::ssl::context::tls_client);
    visitorTls.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<Tcp::socket&> visitor(socket, visitorTls);
    const std::string host = tunnel.name + ".localhost";
    SSL_set_tlsext_host_name(visitor.native_handle(), host.c_str());
    visitor.handshake(asio::ssl::stream_base::client);

    // The older client falls silent (its connection stays open): the newer
    // one replaces it once it misses the relay's ping.
    older.stop();
    ASSERT_TRUE(connect(newer).starts_with("http://"));

    const std::string body = pattern(64 * 1024, 7);
    asio::write(visitor, asio::buffer(fmt::format("POST /echo HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n", host,
                                                  body.size()) + body));
    const std::string want = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body;
    std::string got(want.size(), '\0');
    std::error_code ec;
    asio::read(visitor, asio::buffer(got), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == want) << "the answer of the newer session, whole";

    asio::post(newer.io, [s = newer.session] { s->close(); });
    std::this_thread::sleep_for(100ms);
    newer.stop();
    // The older client's tasks end as its session does, here.
    older.io.restart();
    asio::post(older.io, [s = older.session] { s->close(); });
    older.io.run_for(500ms);
    server.shutdown();
}

// Sessions that arrive together, faster than their loops start them, are
// spread evenly over the loops: each is counted on its loop as it is
// accepted, not once it runs there.
TEST(RelayThreads, SessionsThatArriveTogetherSpreadOverTheLoops) {
    testsupport::TestEnv env;
    InProcessRelay r(InProcessRelay::options(env));
    ASSERT_TRUE(r.start());
    relay::Server& server = *r.server;
    auto token = r.state.issueGuest(std::string(64, 'f'));
    ASSERT_TRUE(token);
    constexpr int kLoops = InProcessRelay::kLoops, kSessions = 2 * kLoops;
    std::vector<Tunnel> tunnels;
    for (int i = 0; i < kSessions; ++i) {
        auto a = r.state.assign(token->token, fmt::format("burst{}", i), "http");
        ASSERT_TRUE(a) << a.error().text();
        tunnels.push_back({a->subdomain, "http", 0});
    }
    asio::ssl::context clientTls(asio::ssl::context::tls_client);
    clientTls.set_verify_mode(asio::ssl::verify_none);
    asio::io_context clients;
    std::vector<std::shared_ptr<multiplexer::Session>> sessions(tunnels.size());
    std::vector<std::future<std::string>> answers;
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        auto answered = std::make_shared<std::promise<std::string>>();
        answers.push_back(answered->get_future());
        asio::co_spawn(clients, runSession(server.relayPort(), token->token, tunnels[i], clientTls, answered, sessions[i]),
                       asio::detached);
    }
    std::thread clientThread([&] { clients.run_for(30s); });
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
        EXPECT_TRUE(answer.get().starts_with("http://"));
    }
    std::map<const void*, int> perLoop;
    for (const auto& t : tunnels) {
        const auto loop = server.tunnels().loopOf(t.name);
        ASSERT_TRUE(loop) << t.name;
        ++perLoop[&asio::query(*loop, asio::execution::context)];
    }
    EXPECT_EQ(perLoop.size(), static_cast<std::size_t>(kLoops));
    for (const auto& [loop, count] : perLoop) EXPECT_EQ(count, kSessions / kLoops);

    for (auto& s : sessions)
        if (s) asio::post(clients, [s] { s->close(); });
    std::this_thread::sleep_for(100ms);
    clients.stop();
    clientThread.join();
    server.shutdown();
}

// Two nodes over one database: the sessions are on node b, every public
// connection arrives at node a and is carried over the link to b, where the
// carried stream (on the link's loop) meets the tunnel's stream (on the
// session's loop).
TEST(RelayThreads, ConnectionsCarriedToAnotherNode) {
    testsupport::TestEnv env;
    auto cert = internal::generateSelfSigned({"*.localhost"});
    // One certificate naming both nodes, its own authority.
    auto link = internal::generateSelfSigned({"a", "b"});
    // Members are destroyed in reverse order: the server goes first, then the contexts and the
    // state it was given by reference. The holder check also refers to its Node, so the nodes stay
    // in a fixed array and are not moved.
    struct Node {
        std::unique_ptr<relay::State> state;
        asio::ssl::context tls{asio::ssl::context::tls_server};
        asio::ssl::context accepting{asio::ssl::context::tls_server}, dialing{asio::ssl::context::tls_client};
        std::unique_ptr<relay::Server> server;
    };
    Node nodes[2];
    for (int i = 0; i < 2; ++i) {
        relay::Options opt;
        // Both nodes get the same directory; this is the one database they share.
        opt.stateDir = env.home() + "/relay";
        opt.node = i == 0 ? "a" : "b";
        opt.relayPort = opt.httpPort = opt.tlsPort = opt.linkPort = 0;
        opt.forwardedHeaders = false;
        Node& n = nodes[i];
        n.state = std::make_unique<relay::State>(opt);
        ASSERT_TRUE(n.state->Load());
        useCertificate(n.tls, *cert);
        for (auto* ctx : {&n.accepting, &n.dialing}) {
            useCertificate(*ctx, *link);
            // Each side of a link presents this certificate and checks the other's against it.
            // verify_fail_if_no_peer_cert matters on the accepting side, which would otherwise let
            // in a peer that presents none.
            ctx->add_certificate_authority(asio::buffer(link->certificate));
            ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        }
        n.server = std::make_unique<relay::Server>(*n.state, n.tls, 2);
        n.server->enableLinks(n.accepting, n.dialing);
        ASSERT_TRUE(n.server->start());
        n.state->setHolderCheck([&n](const std::string& holder) { return n.server->holds(holder); });
        // Joining comes after start() because the addresses announced to the other node contain
        // ports that are chosen only then.
        ASSERT_TRUE(n.state->joinCluster({.run = n.server->run(),
                                          .sessionAddr = fmt::format("127.0.0.1:{}", n.server->relayPort()),
                                          .linkAddr = fmt::format("127.0.0.1:{}", n.server->linkPort())}));
    }
    // Users and tunnels are made on b alone; a has to learn of them through what the nodes share.
    relay::State& b = *nodes[1].state;
    auto token = b.issueGuest(std::string(64, 'd'));
    ASSERT_TRUE(token);
    std::vector<Tunnel> tunnels;
    for (int i = 0; i < kHttpTunnels; ++i) {
        auto a = b.assign(token->token, fmt::format("far{}", i), "http");
        ASSERT_TRUE(a) << a.error().text();
        tunnels.push_back({a->subdomain, "http", 0});
    }
    // The two ports make the test: sessions go to b, while each public connection enters at a,
    // where no session is open.
    moveDataAtOnce(nodes[1].server->relayPort(), token->token, tunnels,
                   [&](const Tunnel&) { return nodes[0].server->httpPort(); });
    for (auto& n : nodes) n.server->shutdown();
}
