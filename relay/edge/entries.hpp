// The public entry points: the HTTP port (routed by Host), the TLS port
// (routed by the ClientHello's server name: a tls tunnel's connection is
// passed on undecrypted, an http tunnel's is decrypted with the relay's
// certificate for the name, when it has one) and each tcp tunnel's own port. Each entry serves only the tunnel types it exists for.
// A public connection is admitted through the Gate, moved to its tunnel's
// loop, and spliced to a stream the relay opens on the tunnel's session; a
// tunnel another node holds is left to the Elsewhere the server gives (the
// cluster). The server's accept loops call serveHttp/serveTls; a session
// serves its tcp tunnel's listener through serveTcp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "relay/edge/certificates.hpp"
#include "relay/edge/request_guard.hpp"
#include "relay/edge/splice.hpp"
#include "relay/net/admission.hpp"
#include "relay/store/store.hpp"
#include "relay/tunnels/registry.hpp"

namespace tarvello::relay {

class TlsVisitor;

// Where a public connection for a tunnel not served here goes.
class Elsewhere {
public:
    virtual ~Elsewhere() = default;
    // The node that holds `subdomain`, if another one does.
    virtual asio::awaitable<std::optional<State::Route>> routeOf(std::string subdomain) = 0;
    // Carries the connection there; `initial` is what was read of it so far.
    virtual asio::awaitable<void> carry(asio::ip::tcp::socket socket, State::Route route, std::string subdomain,
                                        TunnelType kind, std::string initial, std::shared_ptr<RequestGuard> guard) = 0;
    // The same for an http tunnel's visitor this relay decrypted.
    virtual asio::awaitable<void> carry(std::shared_ptr<TlsVisitor> visitor, State::Route route, std::string subdomain,
                                        std::string initial, std::shared_ptr<RequestGuard> guard) = 0;
};

// The answers to ACME's HTTP-01 challenges, asked for on the public HTTP port.
class Challenges {
public:
    virtual ~Challenges() = default;
    // The key authorization for `token`, if an order of this relay's waits for it.
    virtual asio::awaitable<std::optional<std::string>> keyAuthorization(std::string token) = 0;
};

// Host names of the users' own (custom domains): which tunnel each serves.
class CustomDomains {
public:
    virtual ~CustomDomains() = default;
    // The subdomain of the tunnel `host` (lower case, no port) serves, if any.
    virtual asio::awaitable<std::optional<std::string>> tunnelOf(std::string host) = 0;
};

struct EntryOptions {
    std::string domain = "localhost";           // public names are SUB.domain
    std::size_t maxHeadSize = 16 * 1024;        // a request head, or a ClientHello
    bool forwardedHeaders = true;               // X-Forwarded-* on public HTTP requests
    int maxStreamsPerSession = 1024;            // a tunnel's open public connections
    int maxStreamsPerAddress = 128;             // of them, from one visitor address; 0: no cap
    std::chrono::milliseconds idleLimit{std::chrono::minutes(10)};  // nothing moved either way; 0: none
    std::chrono::milliseconds answerLimit{std::chrono::seconds(60)};  // an http tunnel's first answer byte; 0: none
    std::chrono::milliseconds keepAliveLimit{std::chrono::seconds(75)};  // answered and still since; 0: none
    bool httpRedirect = false;  // plain requests for http tunnels go to https (308) where a certificate covers the name
    int httpsPort = 443;        // the public TLS port, in those redirects
};

class Entries {
public:
    Entries(EntryOptions options, TunnelRegistry& tunnels, Gate& gate) : options_(std::move(options)), tunnels_(tunnels), gate_(gate) {}
    // Before the first connection.
    void setElsewhere(Elsewhere* elsewhere) { elsewhere_ = elsewhere; }
    // http tunnels on the TLS port, decrypted with `certificates`; the
    // HTTP-01 challenges answered from `challenges` (may be null).
    void serveHttps(Certificates* certificates, Challenges* challenges) {
        certificates_ = certificates;
        challenges_ = challenges;
    }

    // Host names outside the domain are looked up here (may be null).
    void serveDomains(CustomDomains* domains) { domains_ = domains; }

    asio::awaitable<void> serveHttp(asio::ip::tcp::socket socket);
    asio::awaitable<void> serveTls(asio::ip::tcp::socket socket);
    // A connection to tcp tunnel `subdomain`'s own port.
    asio::awaitable<void> serveTcp(asio::ip::tcp::socket socket, std::string subdomain);

    // A stream of tunnel `subdomain`'s session, opened on the tunnel's loop
    // (the caller runs there; none when a newer session has taken the
    // tunnel to another loop since) and counted against its streams while
    // `slot` lives; and against those of visitor `address` when one is given.
    struct Opened {
        multiplexer::StreamPtr stream;
        std::shared_ptr<void> slot;
        std::shared_ptr<PublicConnections> publics;
        bool full = false;  // the tunnel has all the streams it may have
        bool http = false;
    };
    asio::awaitable<Opened> openStream(std::string subdomain, std::string address = {});

    const EntryOptions& options() const { return options_; }
    // What the splices of every loop share while the relay drains.
    Drain& drain() { return drain_; }

private:
    // A public connection's place among its address's connections: taken
    // on admission, handed down to the splice, given back when it ends.
    using Place = std::shared_ptr<Admission>;
    // Counts a public connection against its address's cap, then serves it.
    template <typename Serve>
    asio::awaitable<void> admitted(asio::ip::tcp::socket socket, Serve serve);
    asio::awaitable<void> routeHttp(asio::ip::tcp::socket socket, Place place);
    asio::awaitable<void> routeTls(asio::ip::tcp::socket socket, Place place);
    // One public connection becomes one relay-opened stream, on the
    // tunnel's loop: one that arrived on another loop moves there first.
    // `refused`: a request the guard refused behind `initial`'s.
    asio::awaitable<void> forward(asio::ip::tcp::socket socket, Place place, std::string subdomain, std::string initial,
                                  std::shared_ptr<RequestGuard> guard = nullptr,
                                  std::optional<RequestGuard::Step> refused = std::nullopt);
    // An http tunnel's visitor on the TLS port (or one for a name no tunnel
    // serves): its handshake runs on the loop that accepted it, then it is
    // decrypted on the tunnel's loop and routed as on the HTTP port.
    // `name` is the one the visitor's TLS asked for.
    asio::awaitable<void> serveDecrypted(asio::ip::tcp::socket socket, Place place, std::string name, std::string sub,
                                         std::string hello, std::shared_ptr<SSL_CTX> ctx);
    // The rest of serveDecrypted, once the handshake is done: on the
    // tunnel's loop when `tunnel` (the tunnel was served here at the
    // handshake's end).
    asio::awaitable<void> serveRequests(std::shared_ptr<TlsVisitor> visitor, Place place, std::string address, std::string name,
                                        std::string sub, bool tunnel);
    // Where a plain request goes instead, when it is answered here (a
    // challenge, a redirect): true when it was.
    asio::awaitable<bool> answeredOnHttp(asio::ip::tcp::socket& socket, const RequestGuard& guard, bool tunnel);
    // The subdomain of HOST under the relay's domain ("" when none).
    std::string subdomainOf(const std::string& host) const;
    // The tunnel HOST names: its subdomain, or the tunnel a custom domain
    // serves ("" when none).
    asio::awaitable<std::string> tunnelFor(std::string host);

    const EntryOptions options_;
    TunnelRegistry& tunnels_;
    Gate& gate_;
    Elsewhere* elsewhere_ = nullptr;
    Certificates* certificates_ = nullptr;
    Challenges* challenges_ = nullptr;
    CustomDomains* domains_ = nullptr;
    Drain drain_;
};

}  // namespace tarvello::relay
