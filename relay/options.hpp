// tarvello-relay's settings, one value for the whole process: flags fill it
// in main, and each part of the relay reads what it needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "relay/store/kinds.hpp"

namespace tarvello::relay {

struct Options {
    std::string listenHost = "127.0.0.1";
    int adminPort = 0;                  // the operators' listener (metrics, health, admin page); 0: none
    std::string adminListen = "127.0.0.1";
    std::string adminTokenFile;         // its bearer token; required unless it listens on loopback
    int apiPort = 8080;    // assignment and account API (HTTP)
    int relayPort = 7000;  // TLS listener for client sessions
    int httpPort = 8000;   // public HTTP, routed by Host
    int tlsPort = 8443;    // public TLS, routed by SNI: tls tunnels passed on, http tunnels decrypted
    int tcpPortMin = 20000, tcpPortMax = 20999;  // public TCP tunnels
    std::string domain = "localhost";             // public names are SUB.domain
    std::string relayHost;                        // host part of server_addr; listenHost when empty
    std::string stateDir;                         // $HOME/.tarvello-relay when empty
    std::string certFile, keyFile;                // relay certificate; self-signed when empty
    std::string apiCertFile, apiKeyFile;          // API over HTTPS when given
    bool apiPublicCert = false;                   // API over HTTPS with the public certificates

    // HTTPS for http tunnels, on the public TLS port: a given certificate
    // (re-read when its files change), or ACME's; neither keeps it off.
    std::string publicCertFile, publicKeyFile;
    std::string acmeDirectory;                    // ACME directory URL: the relay orders its certificates
    std::string acmeEmail;                        // the ACME account's contact
    bool acmeAcceptTerms = false;                 // the operator agreed to the CA's terms of service
    std::string acmeDnsHook;                      // CMD set|clear NAME VALUE, for the wildcard through DNS-01
    std::vector<std::string> acmeNames;           // exact names, through HTTP-01 on the public HTTP port
    std::string storeSecretFile;                  // seals the keys ACME's certificates keep in the store; one file for every node
    bool httpRedirect = false;                    // plain HTTP for http tunnels answers 308 to https
    bool https() const { return !publicCertFile.empty() || !acmeDirectory.empty(); }
    // http tunnels get https:// URLs: a wildcard for them is given or ordered.
    bool tunnelsOnHttps() const { return !publicCertFile.empty() || (!acmeDirectory.empty() && !acmeDnsHook.empty()); }
    std::string minVersion;                       // older clients get 426
    bool verbose = false;
    int maxTunnelsPerToken = 10;
    bool exactNames = false;  // -d NAME gives NAME.DOMAIN itself, not NAME-xxxx.DOMAIN
    int maxPendingPerAddress = 32;  // assigned to one address, no session yet; 0: no cap
    std::string database;  // postgres://... ; SQLite in <stateDir>/relay.db when empty
    std::chrono::milliseconds leaseGrace = std::chrono::minutes(10);
    std::string node = "local";  // names this relay's sessions in the leases
    int maxStreamsPerSession = 1024;
    int threads = 0;  // event loops of the network side; 0: one per core
    std::size_t maxHeadSize = 16 * 1024;
    int maxPendingSessions = 512;           // sessions not yet past their handshake, in total
    int maxPendingSessionsPerAddress = 32;  // and from one address
    bool guests = true;                     // POST /auth/guest hands out tokens
    SignInMode signin = SignInMode::open;
    std::string smtpURL, smtpFrom, smtpCA;  // the mail server for --signin=email
    std::string publicAPIURL;               // the API's address as users reach it, for mailed links
    int maxOutsideConnections = 1 << 30;   // public plus unproven; main sets it from the descriptor limit
    int maxPublicPerAddress = 512;                              // open public connections from one address; 0: no cap
    bool forwardedHeaders = true;           // X-Forwarded-For/-Proto/-Host on public HTTP requests
    std::chrono::milliseconds publicIdleTimeout = std::chrono::minutes(10);  // nothing moved either way; 0: none
    std::chrono::milliseconds answerTimeout = std::chrono::seconds(60);  // an http tunnel's first answer byte; 0: none
    std::chrono::milliseconds publicKeepAliveTimeout = std::chrono::seconds(75);  // answered and still since; 0: none
    std::chrono::milliseconds drainTimeout = std::chrono::seconds(10);  // SIGTERM: public connections under way may finish
    int tunnelMemoryMiB = 64;  // held for one tunnel's visitors that do not read; 0: no bound
    int maxTunnelConnectionsPerAddress = 128;  // one tunnel's public connections from one address; 0: no cap
    int maxApiPerAddress = 16;              // API connections from one address, served or waiting; 0: no cap
    std::chrono::milliseconds apiRequestTimeout = std::chrono::seconds(30);  // a request's first byte to its last
    int rateLimit = 60;                     // sign-in and token requests per minute and address; 0: none

    // Several relays over one database (a cluster): each one is a node.
    std::chrono::milliseconds nodeDeadAfter = std::chrono::seconds(10);  // a node silent this long is dead
    std::string tcpHost;                    // host in public TCP URLs (this node's own address); --domain when empty
    int publicHttpPort = 0, publicTlsPort = 0;  // ports in public URLs (a load balancer's); the listeners' when 0
    int publicRelayPort = 0;                    // port clients dial for sessions (a load balancer's); --relay-port when 0
    int linkPort = 7001;                    // node-to-node link, mutual TLS; only with linkCAFile
    std::string linkHost;                   // host other nodes dial for the link; relayHost when empty
    std::string linkCertFile, linkKeyFile, linkCAFile;
    bool linked() const { return !linkCAFile.empty(); }
};

}  // namespace tarvello::relay
