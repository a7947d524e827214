#include "relay/app/node.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "internal/files.hpp"
#include "internal/text.hpp"
#include "internal/tlscert.hpp"
#include "relay/app/admin.hpp"
#include "relay/certs/keeper.hpp"
#include "relay/edge/domain_routes.hpp"
#include "relay/edge/certificates.hpp"
#include "relay/log.hpp"
#include "relay/api/routes.hpp"
#include "internal/http_front_door.hpp"
#include "relay/net/descriptors.hpp"
#include "relay/net/listen.hpp"
#include "relay/server.hpp"

namespace tarvello::relay {
namespace {

// Loads the relay's certificate, or makes a self-signed one in the state
// directory on first start.
Result<void> setUpTLS(asio::ssl::context& ctx, Options& opt) {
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
            logText("relay: generated a self-signed certificate in " + opt.stateDir);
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
Result<void> setUpLinks(asio::ssl::context& accepting, asio::ssl::context& dialing, const Options& opt) {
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
// The node's heartbeat, and its fence. The other nodes take this node's
// tunnels over once its heartbeat is older than --node-dead-after; so before
// that (three quarters of it without a beat: the database unreachable, the
// process paused) this node closes its sessions itself, and never serves a
// tunnel that another node may have handed out again. Beating again, it
// takes sessions as any node does.
class Heartbeat {
public:
    using Clock = std::chrono::steady_clock;
    // `afterBeat` runs after every successful beat; `fence` once each time
    // the beats stop for too long.
    // `fenced` is set while the node is fenced (readable from any thread).
    Heartbeat(State& state, std::function<void()> afterBeat, std::function<void()> fence, std::atomic<bool>& fenced)
        : state_(state),
          every_(std::clamp(state.options().nodeDeadAfter / 4, std::chrono::milliseconds(100), std::chrono::milliseconds(5000))),
          fenceAfter_(state.options().nodeDeadAfter * 3 / 4),
          afterBeat_(std::move(afterBeat)),
          fence_(std::move(fence)),
          fenced_(fenced),
          lastBeat_(Clock::now().time_since_epoch().count()),
          thread_([this] { run(); }),
          watch_([this] { watch(); }) {}
    ~Heartbeat() { stop(); }
    std::chrono::milliseconds sinceBeat() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Clock::time_point(Clock::duration(lastBeat_.load())));
    }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (watch_.joinable()) watch_.join();
    }

private:
    void run() {
        bool warned = false;
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, every_, [this] { return stopping_; })) {
            lock.unlock();
            // Before beating: a process that was paused learns it here,
            // and must not go on serving what the others may have taken.
            fenceIfSilent();
            auto beat = state_.heartbeat();
            if (!beat) logText("relay: heartbeat: " + beat.error().text());
            else if (!*beat && !warned)
                logText("relay: another relay has joined as node \"" + state_.options().node + "\"; give each node its own --node");
            warned = warned || (beat && !*beat);
            if (beat) {
                lastBeat_ = Clock::now().time_since_epoch().count();
                if (fenced_.exchange(false)) logText("relay: heartbeat again; taking sessions as before");
                afterBeat_();
            }
            lock.lock();
        }
    }

    // A beat that hangs (the database not answering) cannot fence from the
    // beating thread: this one looks at the time as well.
    void watch() {
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, every_ / 2, [this] { return stopping_; })) {
            lock.unlock();
            fenceIfSilent();
            lock.lock();
        }
    }

    void fenceIfSilent() {
        const auto silent = Clock::now() - Clock::time_point(Clock::duration(lastBeat_.load()));
        if (!fence_ || silent < fenceAfter_ || fenced_.exchange(true)) return;
        logText(fmt::format("relay: no heartbeat for {} ms; this node closes its sessions before others take its tunnels",
                            std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()));
        fence_();
    }

    State& state_;
    const std::chrono::milliseconds every_, fenceAfter_;
    std::function<void()> afterBeat_, fence_;
    std::atomic<bool>& fenced_;
    std::atomic<Clock::rep> lastBeat_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_, watch_;
};

// Workers of the API: enough that slow clients from a few addresses do not
// hold every one, few enough that a small relay (few cores, or few loops
// asked for with --threads) does not run dozens of idle threads.
int apiWorkers(int loops) { return std::clamp(4 * loops, 16, 64); }

}  // namespace

// Event loops by default: one per core this process may run on (a relay
// pinned to two cores of a larger machine runs two).
int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The state directory's lock, held until everything that uses the directory
// is gone.
struct StateDirLock {
    int fd = -1;
    StateDirLock() = default;
    StateDirLock(const StateDirLock&) = delete;
    StateDirLock& operator=(const StateDirLock&) = delete;
    ~StateDirLock() {
        if (fd >= 0) ::close(fd);
    }
};

struct RelayNode::Impl {
    // Declared in the order they are made; destroyed in the reverse.
    Options opt;
    State::DatabaseOpener opener;
    StateDirLock lock;
    std::unique_ptr<State> state;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::ssl::context linkAccepting{asio::ssl::context::tls_server}, linkDialing{asio::ssl::context::tls_client};
    Certificates certificates;  // the public TLS port's, for http tunnels
    std::unique_ptr<CertificateKeeper> keeper;
    std::unique_ptr<DomainRoutes> domains;  // outlives the server, whose entries ask it
    std::unique_ptr<Server> server;
    std::unique_ptr<internal::HttpFrontDoor> api;
    std::string relayAddr;
    std::atomic<bool> draining = false, fenced = false;  // for /readyz
    std::unique_ptr<Heartbeat> heartbeat;
    std::unique_ptr<AdminListener> admin;
    std::thread apiThread;
    bool stopped = false;

    ~Impl() { stop(); }

    Result<void> start(const std::function<void()>& afterBind) {
        if (opt.apiCertFile.empty() != opt.apiKeyFile.empty()) return Fail("--api-cert and --api-key go together");
        // Every connection is a descriptor: take all the system allows.
        const long descriptorLimit = raiseDescriptorLimit();
        if (opt.database.empty()) {
            auto locked = lockStateDir(opt.stateDir);
            if (!locked) return Fail(locked.error());
            lock.fd = *locked;
        }
        state = opener ? std::make_unique<State>(opt, opener) : std::make_unique<State>(opt);
        if (auto r = state->Load(); !r) return r;
        if (auto r = setUpTLS(tls, opt); !r) return r;
        const int loops = opt.threads > 0 ? opt.threads : availableCores();
        server = std::make_unique<Server>(*state, tls, loops);
        domains = std::make_unique<DomainRoutes>(*state);
        server->serveDomains(domains.get());
        if (opt.https()) {
            keeper = std::make_unique<CertificateKeeper>(opt, *state, certificates);
            if (auto r = keeper->start(); !r) return r;
            server->serveHttps(&certificates, keeper.get());
        }
        if (opt.linked()) {
            if (auto r = setUpLinks(linkAccepting, linkDialing, opt); !r) return r;
            server->enableLinks(linkAccepting, linkDialing);
        }
        if (auto r = server->bind(); !r) return r;
        // Idle and half-arrived connections wait without a worker; the open
        // ones in all stay well inside the descriptors kept for the API.
        api = std::make_unique<internal::HttpFrontDoor>(internal::HttpFrontDoor::Limits{
            .workers = apiWorkers(loops),
            .connections = apiWorkers(loops) + 256,
            .perAddress = opt.maxApiPerAddress,
            .requestTime = opt.apiRequestTimeout,
            .log = [](const std::string& line) { logLine("API: " + line); }});
        if (!opt.apiCertFile.empty())
            if (auto r = api->useTLS(opt.apiCertFile, opt.apiKeyFile); !r) return r;
        if (opt.apiPublicCert) {
            // The API's host as users reach it, for a client that names none.
            const std::string hostPort = opt.publicAPIURL.substr(opt.publicAPIURL.find("://") + 3);
            const std::string apiHost(internal::hostPart(hostPort.substr(0, hostPort.find('/'))));
            auto chosen = api->useTLS([this, apiHost](std::string_view name) {
                return certificates.contextFor(name.empty() ? std::string_view(apiHost) : name);
            });
            if (!chosen) return chosen;
        }
        relayAddr = fmt::format("{}:{}", opt.relayHost, opt.publicRelayPort > 0 ? opt.publicRelayPort : server->relayPort());
        state->setHolderCheck([s = server.get()](const std::string& holder) { return s->holds(holder); });
        // What a tcp tunnel's listener will do, tried at its assignment.
        state->setPortCheck([host = opt.listenHost](std::int64_t port) {
            asio::io_context io;
            asio::ip::tcp::acceptor probe(io);
            return static_cast<bool>(listen(probe, host, static_cast<int>(port)));
        });
        installAPI(api->routes(), *state, relayAddr);
        installHealth(api->routes(), [this]() -> const char* {
            if (draining) return "draining";
            if (fenced) return "fenced";
            return nullptr;
        });
        if (auto r = api->bind(opt.listenHost, opt.apiPort); !r) return r;
        if (afterBind) afterBind();
        // Every listener is ours now: the sessions an earlier run of this
        // node held are gone, and their leases wait for their clients to
        // come back. This run holds nothing yet.
        if (auto r = state->releaseAll(opt.node + ":"); !r) return r;
        // The other nodes know this run is alive while its heartbeat is fresh.
        const std::string linkAddr = opt.linked() ? fmt::format("{}:{}", opt.linkHost, server->linkPort()) : std::string();
        if (auto r = state->joinCluster({.run = server->run(), .sessionAddr = relayAddr, .linkAddr = linkAddr}); !r) return r;
        // What the relay holds at idle (loops, database, listeners) is known
        // now: public connections get what the limit leaves after it and a
        // reserve for the API and the sessions of established tunnels.
        long reserve = 0;
        if (descriptorLimit > 0) {
            const auto budget = budgetDescriptors(descriptorLimit, openDescriptors());
            reserve = budget.reserve;
            server->limitOutside(static_cast<int>(std::min<long>(budget.outside, std::numeric_limits<int>::max())));
            if (budget.outside < 16)
                logText(fmt::format("relay: {} descriptors are left for public connections (limit {}, {} in use at start, {} kept "
                                    "for the API and sessions); raise the limit (ulimit -n) or run fewer --threads",
                                    budget.outside, budget.limit, budget.inUse, budget.reserve));
        }
        server->serve();
        apiThread = std::thread([a = api.get()] { a->serve(); });
        heartbeat = std::make_unique<Heartbeat>(
            *state,
            [this] {
                if (!opt.linked()) return;
                if (auto peers = state->peers()) server->watchPeers(*peers);
            },
            // Alone on its own database (SQLite) no other node can take
            // over: a relay that slept with its machine keeps its sessions.
            opt.database.empty() ? std::function<void()>() : [this] { server->fence(); }, fenced);
        if (opt.adminPort != 0) {
            admin = std::make_unique<AdminListener>(AdminParts{
                .options = opt,
                .store = *state,
                .server = *server,
                .certificates = certificates,
                .notReady = [this]() -> const char* {
                    if (draining) return "draining";
                    if (fenced) return "fenced";
                    return nullptr;
                },
                .sinceBeat = [this] { return heartbeat->sinceBeat(); },
                .descriptorLimit = descriptorLimit,
                .descriptorReserve = reserve});
            if (auto r = admin->start(); !r) return r;
        }
        return {};
    }

    void drain(const std::atomic<bool>& cut) {
        if (stopped || !server) return;
        draining = true;
        const auto start = std::chrono::steady_clock::now();
        // A balancer checks every few seconds: a node of a cluster is still
        // there for a moment after it says it is leaving.
        if (!opt.database.empty()) {
            const auto notice = std::min<std::chrono::milliseconds>(std::chrono::seconds(2), opt.drainTimeout / 2);
            while (!cut && std::chrono::steady_clock::now() - start < notice) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        server->drain(std::max(std::chrono::milliseconds(0), opt.drainTimeout - spent), cut);
    }

    void stop() {
        if (stopped) return;
        stopped = true;
        if (admin) admin->stop();
        if (api) api->Stop();
        if (apiThread.joinable()) apiThread.join();
        if (heartbeat) heartbeat->stop();
        if (keeper) keeper->stop();
        // GOAWAY to every session, then the leases' grace periods start; a
        // stuck peer cannot hold the exit up.
        if (server) server->shutdown();
    }
};

RelayNode::RelayNode(Options options, State::DatabaseOpener opener) : impl_(std::make_unique<Impl>()) {
    // Clients dial the listen address unless told another, and other nodes
    // dial the session host unless told another; a session port behind a
    // balancer is not this node's own, so they dial the listen address.
    if (options.relayHost.empty()) options.relayHost = options.listenHost;
    if (options.linkHost.empty()) options.linkHost = options.publicRelayPort > 0 ? options.listenHost : options.relayHost;
    impl_->opt = std::move(options);
    impl_->opener = std::move(opener);
}
RelayNode::~RelayNode() = default;
Result<void> RelayNode::start(const std::function<void()>& afterBind) { return impl_->start(afterBind); }
void RelayNode::stop() { impl_->stop(); }
void RelayNode::refreshCertificates() {
    if (impl_->keeper) impl_->keeper->refresh();
}
void RelayNode::drain(const std::atomic<bool>& cut) { impl_->drain(cut); }
State& RelayNode::state() { return *impl_->state; }
Server& RelayNode::server() { return *impl_->server; }
const Options& RelayNode::options() const { return impl_->opt; }
const std::string& RelayNode::relayAddress() const { return impl_->relayAddr; }
int RelayNode::apiPort() const { return impl_->api ? impl_->api->port() : 0; }

}  // namespace tarvello::relay
