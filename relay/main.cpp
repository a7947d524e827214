// tarvello-relay: run the whole tunnel path on one machine or your own server.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <algorithm>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>

#include "config/environments/presets.hpp"
#include "internal/files.hpp"
#include "internal/tlscert.hpp"
#include "multiplexer/buffers.hpp"
#include "relay/api.hpp"
#include "relay/api_server.hpp"
#include "relay/descriptors.hpp"
#include "relay/relay.hpp"
#include "relay/server.hpp"

using namespace tarvello;

namespace {

// Loads the relay's certificate, or makes a self-signed one in the state
// directory on first start.
Result<void> setUpTLS(asio::ssl::context& ctx, relay::Options& opt) {
    std::string cert = opt.certFile, key = opt.keyFile;
    if (cert.empty() != key.empty()) return Fail("--cert and --key go together");
    if (cert.empty()) {
        cert = opt.stateDir + "/relay-cert.pem";
        key = opt.stateDir + "/relay-key.pem";
        if (!internal::readFile(cert) || !internal::readFile(key)) {
            auto pem = internal::generateSelfSigned({"*." + opt.domain, opt.domain, "localhost"});
            if (!pem) return Fail(pem.error());
            if (auto r = internal::mkdirAll(opt.stateDir, 0700); !r) return r;
            if (auto r = internal::writeFileAtomic(key, pem->privateKey, 0600); !r) return r;
            if (auto r = internal::writeFileAtomic(cert, pem->certificate, 0644); !r) return r;
            std::fprintf(stderr, "relay: generated a self-signed certificate in %s\n", opt.stateDir.c_str());
        }
    }
    std::error_code ec;
    ctx.use_certificate_chain_file(cert, ec);
    if (!ec) ctx.use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) return Fail(fmt::format("cannot load certificate {} / {}: {}", cert, key, ec.message()));
    // Of the suites a client offers, the relay picks AES-128-GCM first: every
    // byte of every tunnel is encrypted here once and decrypted once, and it
    // costs a third less per byte than AES-256-GCM, which clients list first.
    SSL_CTX_set_ciphersuites(ctx.native_handle(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    return {};
}

// "600", "600s", "10m", "1h", "250ms": the grace period's forms.
std::optional<std::chrono::milliseconds> parseDuration(const std::string& text) {
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 0 || digits > 9) return std::nullopt;
    const long long n = std::stoll(text.substr(0, digits));
    const std::string unit = text.substr(digits);
    if (unit == "ms") return std::chrono::milliseconds(n);
    if (unit.empty() || unit == "s") return std::chrono::seconds(n);
    if (unit == "m") return std::chrono::minutes(n);
    if (unit == "h") return std::chrono::hours(n);
    return std::nullopt;
}

// One relay per state directory: a second one would take over the first
// one's leases as if they were its own.
Result<int> lockStateDir(const std::string& dir) {
    if (auto r = internal::mkdirAll(dir, 0700); !r) return Fail(r.error());
    const std::string path = dir + "/relay.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Fail(fmt::format("another tarvello-relay is using the state directory {}", dir));
    }
    return fd;
}

// The links between nodes: each side shows a certificate of the cluster's
// authority; the dialling side also checks that it names the node it meant.
Result<void> setUpLinks(asio::ssl::context& accepting, asio::ssl::context& dialing, const relay::Options& opt) {
    for (auto* ctx : {&accepting, &dialing}) {
        std::error_code ec;
        ctx->use_certificate_chain_file(opt.linkCertFile, ec);
        if (!ec) ctx->use_private_key_file(opt.linkKeyFile, asio::ssl::context::pem, ec);
        if (ec) return Fail(fmt::format("cannot load the link certificate {} / {}: {}", opt.linkCertFile, opt.linkKeyFile, ec.message()));
        ctx->load_verify_file(opt.linkCAFile, ec);
        if (ec) return Fail(fmt::format("cannot load the link authority {}: {}", opt.linkCAFile, ec.message()));
        ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    return {};
}

// Beats for this node a few times per dead-after period, on its own thread:
// the database may be slow, the network loops must not wait for it.
class Heartbeat {
public:
    // `afterBeat` runs after every successful beat.
    Heartbeat(relay::State& state, std::function<void()> afterBeat)
        : state_(state), afterBeat_(std::move(afterBeat)), thread_([this] { run(); }) {}
    ~Heartbeat() { stop(); }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        const auto every = std::clamp(state_.options().nodeDeadAfter / 4, std::chrono::milliseconds(100),
                                      std::chrono::milliseconds(5000));
        bool warned = false;
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, every, [this] { return stopping_; })) {
            lock.unlock();
            auto beat = state_.heartbeat();
            if (!beat) std::fprintf(stderr, "relay: heartbeat: %s\n", beat.error().text().c_str());
            else if (!*beat && !warned)
                std::fprintf(stderr, "relay: another relay has joined as node \"%s\"; give each node its own --node\n",
                             state_.options().node.c_str());
            warned = warned || (beat && !*beat);
            if (beat) afterBeat_();
            lock.lock();
        }
    }

    relay::State& state_;
    std::function<void()> afterBeat_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

// Event loops by default: one per core this process may run on (a relay
// pinned to two cores of a larger machine runs two).
int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int fail(const std::string& text) {
    std::fprintf(stderr, "relay: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    multiplexer::keepFreedMemory();
    relay::Options opt;
    CLI::App app("tarvello-relay: a self-hostable relay for tarvello tunnels", "tarvello-relay");
    app.set_version_flag("--version", TARVELLO_VERSION);
    app.add_option("--listen", opt.listenHost, "address every listener binds to")->capture_default_str();
    app.add_option("--api-port", opt.apiPort, "port of the assignment and account API (HTTP)")->capture_default_str();
    app.add_option("--relay-port", opt.relayPort, "port of the TLS listener for client sessions")->capture_default_str();
    app.add_option("--http-port", opt.httpPort, "public HTTP port, routed by Host")->capture_default_str();
    app.add_option("--tls-port", opt.tlsPort, "public TLS port, routed by SNI")->capture_default_str();
    app.add_option("--tcp-port-min", opt.tcpPortMin, "first public TCP tunnel port")->capture_default_str();
    app.add_option("--tcp-port-max", opt.tcpPortMax, "last public TCP tunnel port")->capture_default_str();
    app.add_option("--domain", opt.domain, "public names are SUBDOMAIN.DOMAIN")->capture_default_str();
    app.add_option("--relay-host", opt.relayHost, "host clients dial for sessions (default: --listen)");
    app.add_option("--state-dir", opt.stateDir, "accounts, names and the generated certificate (default: ~/.tarvello-relay)");
    app.add_option("--cert", opt.certFile, "relay certificate chain (PEM)");
    app.add_option("--key", opt.keyFile, "relay private key (PEM)");
    app.add_option("--api-cert", opt.apiCertFile, "serve the API over HTTPS with this certificate chain (PEM)");
    app.add_option("--api-key", opt.apiKeyFile, "private key for --api-cert (PEM)");
    app.add_option("--min-version", opt.minVersion, "older clients are told to update (HTTP 426)");
    app.add_option("--max-tunnels-per-token", opt.maxTunnelsPerToken)->capture_default_str();
    app.add_option("--max-streams-per-session", opt.maxStreamsPerSession)->capture_default_str();
    app.add_option("--max-head-size", opt.maxHeadSize, "largest public HTTP request head in bytes")->capture_default_str();
    app.add_flag("--verbose", opt.verbose, "print the diagnostics records clients upload");
    app.add_option("--database", opt.database,
                   "postgres://USER@HOST:PORT/DB for a shared PostgreSQL (default: SQLite in the state directory)");
    std::string grace = "10m";
    app.add_option("--lease-grace", grace, "how long an assignment outlives its session (e.g. 600s, 10m)")
        ->capture_default_str();
    app.add_option("--threads", opt.threads, "event-loop threads for sessions and public connections (default: one per core)")
        ->check(CLI::Range(0, 1024));
    app.add_option("--node", opt.node, "name of this relay node; nodes sharing a --database form a cluster")->capture_default_str();
    std::string deadAfter = "10s";
    app.add_option("--node-dead-after", deadAfter, "a node that has not beaten for this long is dead (e.g. 10s)")
        ->capture_default_str();
    app.add_option("--tcp-host", opt.tcpHost, "host in public TCP URLs: this node's own address (default: --domain)");
    app.add_option("--public-http-port", opt.publicHttpPort, "port in public HTTP URLs, e.g. a load balancer's (default: --http-port)");
    app.add_option("--public-tls-port", opt.publicTlsPort, "port in public TLS URLs (default: --tls-port)");
    app.add_option("--link-port", opt.linkPort, "port other nodes dial to carry public connections here")->capture_default_str();
    app.add_option("--link-host", opt.linkHost, "host other nodes dial for the link (default: --relay-host)");
    app.add_option("--link-cert", opt.linkCertFile, "this node's certificate for the links between nodes (PEM; names the node)");
    app.add_option("--link-key", opt.linkKeyFile, "private key for --link-cert (PEM)");
    app.add_option("--link-ca", opt.linkCAFile, "the authority every node's link certificate chains to (PEM); turns the links on");
    std::string guests = "on";
    app.add_option("--guests", guests, "hand out guest tokens: on or off")->check(CLI::IsMember({"on", "off"}))->capture_default_str();
    app.add_option("--signin", opt.signin, "who may sign in: open (any address), invite (see: accounts add), or email (a link is mailed)")
        ->check(CLI::IsMember({"open", "invite", "email"}))
        ->capture_default_str();
    app.add_option("--rate-limit", opt.rateLimit, "token, sign-in and poll requests per minute and address (0: no limit)")
        ->capture_default_str();
    app.add_option("--max-pending-sessions", opt.maxPendingSessions, "sessions waiting for their handshake, in total")
        ->capture_default_str();
    app.add_option("--max-pending-sessions-per-address", opt.maxPendingSessionsPerAddress,
                   "sessions waiting for their handshake, from one address")
        ->capture_default_str();

    app.add_option("--smtp", opt.smtpURL, "mail server for --signin=email, smtp://HOST:PORT (STARTTLS when offered)");
    app.add_option("--smtp-from", opt.smtpFrom, "sender of the sign-in mails (default: tarvello@DOMAIN)");
    app.add_option("--smtp-ca", opt.smtpCA, "CA certificates that the mail server's STARTTLS certificate must chain to");
    app.add_option("--public-api-url", opt.publicAPIURL, "the API's address as users reach it, for mailed links "
                                                          "(default: the address it listens on)");
    app.add_option("--max-public-per-address", opt.maxPublicPerAddress,
                   "open public connections from one address (0: no cap)")
        ->capture_default_str();
    app.add_option("--max-api-per-address", opt.maxApiPerAddress,
                   "open API connections from one address (0: no cap)")
        ->capture_default_str();
    std::string apiRequestTimeout = "30s";
    app.add_option("--api-request-timeout", apiRequestTimeout,
                   "an API request must arrive whole within this (e.g. 30s), however slowly its bytes come")
        ->capture_default_str();
    app.add_option("--forwarded-headers", opt.forwardedHeaders,
                   "add X-Forwarded-For, -Proto and -Host to public HTTP requests, replacing the client's (true or false)")
        ->capture_default_str();
    std::string publicIdle = "10m";
    app.add_option("--public-idle-timeout", publicIdle,
                   "close a public connection that moved nothing for this long (e.g. 300s, 10m; 0: never)")
        ->capture_default_str();

    // tarvello-relay accounts add|list|remove: the invitations of --signin=invite.
    auto* accounts = app.add_subcommand("accounts", "the addresses that may sign in when --signin=invite");
    std::string inviteEmail;
    auto* add = accounts->add_subcommand("add", "invite an e-mail address");
    add->add_option("email", inviteEmail)->required();
    accounts->add_subcommand("list", "list the invited addresses");
    auto* remove = accounts->add_subcommand("remove", "remove an invitation and end that account's tokens");
    remove->add_option("email", inviteEmail)->required();
    accounts->require_subcommand(1);
    CLI11_PARSE(app, argc, argv);
    opt.guests = guests == "on";
    if (opt.signin == "email" && opt.smtpURL.empty()) return fail("--signin=email needs --smtp smtp://HOST:PORT");
    if (opt.smtpFrom.empty()) opt.smtpFrom = "tarvello@" + opt.domain;
    if (opt.publicAPIURL.empty())
        opt.publicAPIURL = fmt::format("{}://{}:{}", opt.apiCertFile.empty() ? "http" : "https", opt.listenHost, opt.apiPort);
    if (auto d = parseDuration(apiRequestTimeout); d && d->count() > 0) opt.apiRequestTimeout = *d;
    else return fail("--api-request-timeout: \"" + apiRequestTimeout + "\" is not a duration such as 30s");
    if (auto d = parseDuration(publicIdle)) opt.publicIdleTimeout = *d;
    else return fail("--public-idle-timeout: \"" + publicIdle + "\" is not a duration such as 300s or 10m");
    if (auto d = parseDuration(grace)) opt.leaseGrace = *d;
    else return fail("--lease-grace: \"" + grace + "\" is not a duration such as 600s or 10m");
    if (opt.node.empty() || opt.node.find_first_of(": ") != std::string::npos) return fail("--node: a name without ':' or spaces");
    if (auto d = parseDuration(deadAfter); d && d->count() > 0) opt.nodeDeadAfter = *d;
    else return fail("--node-dead-after: \"" + deadAfter + "\" is not a duration such as 10s");
    if (opt.linked() && (opt.linkCertFile.empty() || opt.linkKeyFile.empty()))
        return fail("--link-ca needs --link-cert and --link-key");

    if (opt.stateDir.empty()) {
        auto home = internal::homeDir();
        if (!home) {
            std::fprintf(stderr, "relay: %s; pass --state-dir\n", home.error().text().c_str());
            return 1;
        }
        opt.stateDir = *home + "/.tarvello-relay";
    }
    if (opt.relayHost.empty()) opt.relayHost = opt.listenHost;
    if (opt.linkHost.empty()) opt.linkHost = opt.relayHost;

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (accounts->parsed()) {
        relay::State state(opt);
        if (auto r = state.Load(); !r) return fail(r.error().text());
        if (add->parsed()) {
            if (auto r = state.invite(inviteEmail); !r) return fail(r.error().text());
            std::printf("invited %s\n", inviteEmail.c_str());
        } else if (remove->parsed()) {
            auto r = state.uninvite(inviteEmail);
            if (!r) return fail(r.error().text());
            if (!*r) return fail(inviteEmail + " is not invited");
            std::printf("removed %s\n", inviteEmail.c_str());
        } else {
            auto list = state.invites();
            if (!list) return fail(list.error().text());
            for (const auto& e : *list) std::printf("%s\n", e.c_str());
        }
        return 0;
    }

    if (opt.apiCertFile.empty() != opt.apiKeyFile.empty()) return fail("--api-cert and --api-key go together");
    // Every connection is a descriptor: take all the system allows.
    const long descriptorLimit = relay::raiseDescriptorLimit();

    int lockFd = -1;
    if (opt.database.empty()) {
        auto locked = lockStateDir(opt.stateDir);
        if (!locked) return fail(locked.error().text());
        lockFd = *locked;
    }
    relay::State state(opt);
    if (auto r = state.Load(); !r) return fail(r.error().text());
    asio::ssl::context tls(asio::ssl::context::tls_server);
    if (auto r = setUpTLS(tls, opt); !r) return fail(r.error().text());

    relay::Server server(state, tls, opt.threads > 0 ? opt.threads : availableCores());
    asio::ssl::context linkAccepting(asio::ssl::context::tls_server), linkDialing(asio::ssl::context::tls_client);
    if (opt.linked()) {
        if (auto r = setUpLinks(linkAccepting, linkDialing, opt); !r) return fail(r.error().text());
        server.enableLinks(linkAccepting, linkDialing);
    }
    // The start order matters: nothing is accepted until the earlier runs'
    // leases are released and this run has joined, so that a client that
    // comes back at once is never mistaken for one of an earlier run.
    if (auto r = server.bind(); !r) return fail(r.error().text());
    const bool https = !opt.apiCertFile.empty();
    relay::ApiServer api({.perAddress = opt.maxApiPerAddress, .requestTime = opt.apiRequestTimeout});
    if (https)
        if (auto r = api.useTLS(opt.apiCertFile, opt.apiKeyFile); !r) return fail(r.error().text());
    const std::string relayAddr = fmt::format("{}:{}", opt.relayHost, server.relayPort());
    state.setHolderCheck([&server](const std::string& holder) { return server.holds(holder); });
    relay::installAPI(api.routes(), state, relayAddr);
    if (auto r = api.bind(opt.listenHost, opt.apiPort); !r) return fail(r.error().text());
    // Every listener is ours now: the sessions an earlier run of this node
    // held are gone, and their leases wait for their clients to come back.
    // This run holds nothing yet.
    if (auto r = state.releaseAll(opt.node + ":"); !r) return fail(r.error().text());
    {
        // The other nodes know this run is alive while its heartbeat is fresh.
        const std::string linkAddr = opt.linked() ? fmt::format("{}:{}", opt.linkHost, server.linkPort()) : std::string();
        if (auto r = state.joinCluster({.run = server.run(), .sessionAddr = relayAddr, .linkAddr = linkAddr}); !r)
            return fail(r.error().text());
    }
    // What the relay holds at idle (loops, database, listeners) is known
    // now: public connections get what the limit leaves after it and a
    // reserve for the API and the sessions of established tunnels.
    if (descriptorLimit > 0) {
        const auto budget = relay::budgetDescriptors(descriptorLimit, relay::openDescriptors());
        server.limitOutside(static_cast<int>(std::min<long>(budget.outside, std::numeric_limits<int>::max())));
        if (budget.outside < 16)
            std::fprintf(stderr,
                         "relay: %ld descriptors are left for public connections (limit %ld, %ld in use at start, %ld kept "
                         "for the API and sessions); raise the limit (ulimit -n) or run fewer --threads\n",
                         budget.outside, budget.limit, budget.inUse, budget.reserve);
    }
    server.serve();
    Heartbeat heartbeat(state, [&] {
        if (!opt.linked()) return;
        if (auto peers = state.peers()) server.watchPeers(*peers);
    });
    std::thread apiThread([&] { api.serve(); });

    const char* scheme = https ? "https" : "http";
    std::printf("tarvello-relay %s\n"
                "  API           %s://%s:%d\n"
                "  sessions      %s (TLS)\n"
                "  public HTTP   http://SUBDOMAIN.%s:%d\n"
                "  public TLS    SUBDOMAIN.%s:%d (routed by SNI)\n"
                "  public TCP    %s ports %d-%d\n"
                "%s"
                "Clients: TARVELLO_API_URL=%s://%s:%d TARVELLO_DOMAIN=%s TARVELLO_TLS_INSECURE=1 tarvello http PORT -d NAME\n",
                TARVELLO_VERSION, scheme, opt.listenHost.c_str(), opt.apiPort, relayAddr.c_str(), opt.domain.c_str(),
                server.httpPort(), opt.domain.c_str(), server.tlsPort(),
                (opt.tcpHost.empty() ? opt.domain : opt.tcpHost).c_str(), opt.tcpPortMin, opt.tcpPortMax,
                opt.linked() ? fmt::format("  node          {} (links from other nodes on {}:{})\n", opt.node, opt.linkHost,
                                           server.linkPort())
                                   .c_str()
                             : "",
                scheme, opt.listenHost.c_str(), opt.apiPort, opt.domain.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    std::fprintf(stderr, "relay: stopping\n");
    api.Stop();
    apiThread.join();
    heartbeat.stop();
    // GOAWAY to every session, then the leases' grace periods start; a
    // stuck peer cannot hold the exit up.
    server.shutdown();
    if (lockFd >= 0) ::close(lockFd);
    return 0;
}
