// tarvello-relay: run the whole tunnel path on one machine or your own server.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <httplib.h>

#include "config/environments/presets.hpp"
#include "internal/files.hpp"
#include "internal/tlscert.hpp"
#include "relay/api.hpp"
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
        if (!internal::ReadFile(cert) || !internal::ReadFile(key)) {
            auto pem = internal::GenerateSelfSigned({"*." + opt.domain, opt.domain, "localhost"});
            if (!pem) return Fail(pem.error());
            if (auto r = internal::MkdirAll(opt.stateDir, 0700); !r) return r;
            if (auto r = internal::WriteFileAtomic(key, pem->privateKey, 0600); !r) return r;
            if (auto r = internal::WriteFileAtomic(cert, pem->certificate, 0644); !r) return r;
            std::fprintf(stderr, "relay: generated a self-signed certificate in %s\n", opt.stateDir.c_str());
        }
    }
    std::error_code ec;
    ctx.use_certificate_chain_file(cert, ec);
    if (!ec) ctx.use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) return Fail(fmt::format("cannot load certificate {} / {}: {}", cert, key, ec.message()));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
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
    CLI11_PARSE(app, argc, argv);

    if (opt.stateDir.empty()) {
        auto home = internal::HomeDir();
        if (!home) {
            std::fprintf(stderr, "relay: %s; pass --state-dir\n", home.error().text().c_str());
            return 1;
        }
        opt.stateDir = *home + "/.tarvello-relay";
    }
    if (opt.relayHost.empty()) opt.relayHost = opt.listenHost;

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    relay::State state(opt);
    if (auto r = state.Load(); !r) {
        std::fprintf(stderr, "relay: %s\n", r.error().text().c_str());
        return 1;
    }
    asio::ssl::context tls(asio::ssl::context::tls_server);
    if (auto r = setUpTLS(tls, opt); !r) {
        std::fprintf(stderr, "relay: %s\n", r.error().text().c_str());
        return 1;
    }

    asio::io_context io;
    relay::Server server(io, state, tls);
    if (auto r = server.Start(); !r) {
        std::fprintf(stderr, "relay: %s\n", r.error().text().c_str());
        return 1;
    }
    std::thread network([&] { io.run(); });

    if (opt.apiCertFile.empty() != opt.apiKeyFile.empty()) {
        std::fprintf(stderr, "relay: --api-cert and --api-key go together\n");
        return 1;
    }
    const bool https = !opt.apiCertFile.empty();
    std::unique_ptr<httplib::Server> apiServer;
    if (https) apiServer = std::make_unique<httplib::SSLServer>(opt.apiCertFile.c_str(), opt.apiKeyFile.c_str());
    else apiServer = std::make_unique<httplib::Server>();
    httplib::Server& api = *apiServer;
    if (!api.is_valid()) {
        std::fprintf(stderr, "relay: cannot load the API certificate %s\n", opt.apiCertFile.c_str());
        return 1;
    }
    const std::string relayAddr = fmt::format("{}:{}", opt.relayHost, server.relayPort());
    relay::InstallAPI(api, state, relayAddr);
    if (!api.bind_to_port(opt.listenHost, opt.apiPort)) {
        std::fprintf(stderr, "relay: cannot listen on %s:%d for the API\n", opt.listenHost.c_str(), opt.apiPort);
        io.stop();
        network.join();
        return 1;
    }
    std::thread apiThread([&] { api.listen_after_bind(); });

    const char* scheme = https ? "https" : "http";
    std::printf("tarvello-relay %s\n"
                "  API           %s://%s:%d\n"
                "  sessions      %s (TLS)\n"
                "  public HTTP   http://SUBDOMAIN.%s:%d\n"
                "  public TLS    SUBDOMAIN.%s:%d (routed by SNI)\n"
                "  public TCP    %s ports %d-%d\n"
                "Clients: TARVELLO_API_URL=%s://%s:%d TARVELLO_DOMAIN=%s TARVELLO_TLS_INSECURE=1 tarvello http PORT -d NAME\n",
                TARVELLO_VERSION, scheme, opt.listenHost.c_str(), opt.apiPort, relayAddr.c_str(), opt.domain.c_str(),
                server.httpPort(), opt.domain.c_str(), server.tlsPort(), opt.domain.c_str(), opt.tcpPortMin,
                opt.tcpPortMax, scheme, opt.listenHost.c_str(), opt.apiPort, opt.domain.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    std::fprintf(stderr, "relay: stopping\n");
    api.stop();
    apiThread.join();
    asio::post(io, [&] { server.Shutdown(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io.stop();
    network.join();
    return 0;
}
