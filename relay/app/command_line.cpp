/*
 * Turns the program's arguments, and a TOML file when one is named, into a Command or an exit
 * code, and prints the start-up summary of a node. parseCommandLine binds the flags to
 * command.options or to local strings, lets CLI11 parse, then converts the strings, checks flags
 * against each other and fills in defaults that depend on other flags. The first rule found broken
 * after the parse ends it through fail(), so an operator sees one error at a time. printBanner
 * takes the finished options from the node, and adds ports and the relay address that it asks the
 * node and its server for.
 */
#include "relay/app/command_line.hpp"

#include "relay/app/admin.hpp"

#include <cctype>
#include <cstdio>
#include <optional>

#include <CLI/CLI.hpp>
#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "config/environments/presets.hpp"
#include "internal/text.hpp"
#include "internal/files.hpp"
#include "relay/app/node.hpp"
#include "relay/server.hpp"

namespace tarvello::relay {
namespace {

// "600", "600s", "10m", "1h", "250ms": the grace period's forms.
std::optional<std::chrono::milliseconds> parseDuration(const std::string& text) {
    // Splits the text into leading digits and a unit. Signs, fractions and inner spaces are
    // refused this way: "-5s" has no leading digit, and "1.5s" leaves ".5s", which is no unit
    // below.
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    // At most nine digits, so std::stoll cannot throw for range and the largest input, 999999999h,
    // is about 3.6e15 ms, which still fits the result.
    if (digits == 0 || digits > 9) return std::nullopt;
    const long long n = std::stoll(text.substr(0, digits));
    // "10m" gives n = 10 and unit "m", returned as 600000 ms. Units are matched exactly, so "10M"
    // and "10min" end in nullopt.
    const std::string unit = text.substr(digits);
    if (unit == "ms") return std::chrono::milliseconds(n);
    // A bare number counts as seconds. Zero is a valid result here; callers that need a positive
    // time test count() themselves.
    if (unit.empty() || unit == "s") return std::chrono::seconds(n);
    if (unit == "m") return std::chrono::minutes(n);
    if (unit == "h") return std::chrono::hours(n);
    return std::nullopt;
}

// Sign-in that proves nothing about the address typed in, on a relay that
// listens beyond this machine.
bool openToAnyone(const Options& opt) {
    if (opt.signin != SignInMode::open) return false;
    // The error_code overload reports a host name as an error instead of throwing.
    std::error_code ec;
    const auto address = asio::ip::make_address(opt.listenHost, ec);
    return ec ? opt.listenHost != "localhost" : !address.is_loopback();
}

// Reports one line on stderr and hands back exit status 1. Inside parseCommandLine that int
// becomes the second alternative of the returned variant, so "return fail(...)" both prints and
// stops.
int fail(const std::string& text) {
    std::fprintf(stderr, "relay: %s\n", text.c_str());
    return 1;
}

}  // namespace

// Holds either a Command ready to run or the status the process should exit with. The status is
// not only for errors: --help and --version also come back as an int, after CLI11 has printed
// their text. The rules after app.parse run for the accounts and domains commands as well as for
// the relay itself, so a file with inconsistent flags stops those too.
std::variant<Command, int> parseCommandLine(int argc, char** argv) {
    Command command;
    // CLI11 keeps references to the bound variables and writes them during app.parse, so command
    // and the local strings bound below have to stay alive and in place until then.
    Options& opt = command.options;
    CLI::App app("tarvello-relay: a self-hostable relay for tarvello tunnels", "tarvello-relay");
    app.set_version_flag("--version", TARVELLO_VERSION);
    // Every flag is a key of the file too (its name without the dashes);
    // flags given as well win over the file. A key that names no flag is an
    // error, not ignored.
    app.set_config("--config", "", "read flags from this TOML file: key = value, e.g. domain = \"tunnels.example.com\"")
        ->check(CLI::ExistingFile);
    // An unknown key surfaces as a CLI::ConfigError from app.parse, which the first catch below
    // rewords.
    app.allow_config_extras(CLI::config_extras_mode::error);
    // capture_default_str copies the field's value at this moment into the help text, so the
    // defaults shown come from Options itself. Flags without it either start empty or describe
    // their fallback in words.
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
    // File paths stay empty when not given, and the code after the parse uses empty() to tell
    // whether the flag was used. A new path flag should keep that meaning.
    app.add_option("--cert", opt.certFile, "relay certificate chain (PEM)");
    app.add_option("--key", opt.keyFile, "relay private key (PEM)");
    app.add_option("--api-cert", opt.apiCertFile, "serve the API over HTTPS with this certificate chain (PEM)");
    app.add_option("--api-key", opt.apiKeyFile, "private key for --api-cert (PEM)");
    app.add_flag("--api-public-cert", opt.apiPublicCert,
                 "serve the API over HTTPS with the public certificates (--public-cert or ACME's) for its host name");
    app.add_option("--public-cert", opt.publicCertFile,
                   "certificate chain (PEM) for *.DOMAIN: http tunnels on https:// at the public TLS port; re-read when it changes");
    app.add_option("--public-key", opt.publicKeyFile, "private key for --public-cert (PEM)");
    app.add_option("--acme-directory", opt.acmeDirectory, "ACME directory URL: the relay orders its public certificates there");
    app.add_option("--acme-email", opt.acmeEmail, "contact address of the ACME account");
    app.add_flag("--acme-accept-terms", opt.acmeAcceptTerms, "agree to the ACME authority's terms of service");
    app.add_option("--acme-dns-hook", opt.acmeDnsHook,
                   "command run as CMD set|clear NAME VALUE to publish DNS-01 TXT records: orders the *.DOMAIN wildcard");
    // Bound to a container, so repeated flags add up instead of replacing one another. The names
    // are lowercased after the parse.
    app.add_option("--acme-name", opt.acmeNames, "an exact name to order through HTTP-01 on the public HTTP port (repeatable)");
    app.add_option("--store-secret-file", opt.storeSecretFile,
                   "32 random bytes (hex) sealing the private keys ACME's certificates keep in the database; the same file on every "
                   "node (default with SQLite: made in the state directory)");
    app.add_flag("--http-redirect", opt.httpRedirect, "plain HTTP requests for http tunnels get 308 to their https:// URL");
    app.add_option("--min-version", opt.minVersion, "older clients are told to update (HTTP 426)");
    app.add_option("--max-tunnels-per-token", opt.maxTunnelsPerToken)->capture_default_str();
    app.add_flag("--exact-names", opt.exactNames,
                 "a tunnel named NAME is NAME.DOMAIN while no other account holds NAME (default: NAME-xxxx.DOMAIN, one per token)");
    app.add_option("--max-pending-tunnels-per-address", opt.maxPendingPerAddress,
                   "tunnels assigned to one address that no session has taken up yet (0: no cap)")
        ->capture_default_str();
    app.add_option("--max-streams-per-session", opt.maxStreamsPerSession)->capture_default_str();
    app.add_option("--max-head-size", opt.maxHeadSize, "largest public HTTP request head in bytes")->capture_default_str();
    app.add_flag("--verbose", opt.verbose, "print the diagnostics records clients upload");
    app.add_option("--database", opt.database,
                   "postgres://USER@HOST:PORT/DB for a shared PostgreSQL (default: SQLite in the state directory)");
    // Durations are bound to strings because parseDuration reads them after the parse. The default
    // passes through the same conversion, so the text here, not the initial value in Options,
    // decides opt.leaseGrace when the flag is absent.
    std::string grace = "10m";
    app.add_option("--lease-grace", grace, "how long an assignment outlives its session (e.g. 600s, 10m)")
        ->capture_default_str();
    // Checks attached to an option run inside app.parse. A value of 2000 therefore ends in the
    // ParseError branch with CLI11's own message and exit status, not in fail().
    app.add_option("--threads", opt.threads, "event-loop threads for sessions and public connections (default: one per core)")
        ->check(CLI::Range(0, 1024));
    app.add_option("--node", opt.node, "name of this relay node; nodes sharing a --database form a cluster")->capture_default_str();
    std::string deadAfter = "10s";
    app.add_option("--node-dead-after", deadAfter, "a node that has not beaten for this long is dead (e.g. 10s)")
        ->capture_default_str();
    app.add_option("--tcp-host", opt.tcpHost, "host in public TCP URLs: this node's own address (default: --domain)");
    // Zero stands for "not given" in the public ports; printBanner then falls back to the port the
    // server reports.
    app.add_option("--public-http-port", opt.publicHttpPort, "port in public HTTP URLs, e.g. a load balancer's (default: --http-port)");
    app.add_option("--public-tls-port", opt.publicTlsPort, "port in public TLS URLs (default: --tls-port)");
    app.add_option("--public-relay-port", opt.publicRelayPort,
                   "port clients dial for sessions, with --relay-host a load balancer's (default: --relay-port)");
    app.add_option("--link-port", opt.linkPort, "port other nodes dial to carry public connections here")->capture_default_str();
    app.add_option("--link-host", opt.linkHost,
                   "host other nodes dial for the link (default: --relay-host; --listen with --public-relay-port)");
    app.add_option("--link-cert", opt.linkCertFile, "this node's certificate for the links between nodes (PEM; names the node)");
    app.add_option("--link-key", opt.linkKeyFile, "private key for --link-cert (PEM)");
    app.add_option("--link-ca", opt.linkCAFile, "the authority every node's link certificate chains to (PEM); turns the links on");
    // A word, not a switch, so that guests can be turned off as well as on. IsMember limits it to
    // the two exact spellings, which lets the later comparison with "on" treat anything else as
    // off.
    std::string guests = "on";
    app.add_option("--guests", guests, "hand out guest tokens: on or off")->check(CLI::IsMember({"on", "off"}))->capture_default_str();
    // The words accepted by the check must all be known to signInModeNamed, whose result is
    // dereferenced after the parse without a test. Add a new mode in both places.
    std::string signin = "open";
    app.add_option("--signin", signin, "who may sign in: open (any address), invite (see: accounts add), or email (a link is mailed)")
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
    // An option that takes a value, unlike the add_flag switches, so "--forwarded-headers false"
    // can turn it off.
    app.add_option("--forwarded-headers", opt.forwardedHeaders,
                   "add X-Forwarded-For, -Proto and -Host to public HTTP requests, replacing the client's (true or false)")
        ->capture_default_str();
    // "0" is meaningful for this flag, so its conversion below accepts a zero duration, where
    // --api-request-timeout refuses one.
    std::string publicIdle = "10m";
    app.add_option("--public-idle-timeout", publicIdle,
                   "close a public connection that moved nothing for this long (e.g. 300s, 10m; 0: never)")
        ->capture_default_str();
    std::string drainTimeout = "10s";
    app.add_option("--drain-timeout", drainTimeout,
                   "on SIGTERM, how long public connections under way may take to finish before the relay stops (e.g. 10s)")
        ->capture_default_str();
    std::string keepAlive = "75s";
    app.add_option("--public-keepalive-timeout", keepAlive,
                   "close a public HTTP connection whose last request was answered and that moved nothing since for this "
                   "long (e.g. 75s; 0: only --public-idle-timeout)")
        ->capture_default_str();
    app.add_option("--tunnel-memory", opt.tunnelMemoryMiB,
                   "MiB the relay may hold for one tunnel's visitors that do not read; past it the one waiting longest is "
                   "cut (0: no bound)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--max-tunnel-connections-per-address", opt.maxTunnelConnectionsPerAddress,
                   "open public connections to one tunnel from one address (0: no cap)")
        ->capture_default_str();
    std::string answerTimeout = "60s";
    app.add_option("--answer-timeout", answerTimeout,
                   "answer 504 to a public HTTP request when its tunnel sends nothing back for this long (e.g. 60s; 0: never)")
        ->capture_default_str();

    // With 0 there is no operators' listener, and the rule about a token off loopback is skipped
    // with it.
    app.add_option("--admin-port", opt.adminPort, "the operators' listener: /metrics, /healthz, /readyz and the admin page (0: none)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--admin-listen", opt.adminListen, "address of the operators' listener")->capture_default_str();
    app.add_option("--admin-token-file", opt.adminTokenFile,
                   "file holding the operators' bearer token (asked for on every route but the health checks); required "
                   "when --admin-listen is not loopback");
    std::string logFormat = "text";
    app.add_option("--log-format", logFormat, "text: \"relay: …\" lines; json: one object per line with time, level and msg")
        ->capture_default_str()
        ->check(CLI::IsMember({"text", "json"}));

    // tarvello-relay accounts add|list|remove: the invitations of --signin=invite.
    auto* accounts = app.add_subcommand("accounts", "the addresses that may sign in when --signin=invite");
    // The add and remove commands under accounts, and --account under domains, write the same
    // command.email. That works because command.kind tells the reader which operation the address
    // belongs to.
    auto* add = accounts->add_subcommand("add", "invite an e-mail address");
    add->add_option("email", command.email)->required();
    auto* list = accounts->add_subcommand("list", "list the invited addresses");
    auto* remove = accounts->add_subcommand("remove", "remove an invitation and end that account's tokens");
    remove->add_option("email", command.email)->required();
    // Makes a bare "accounts" a parse error. Without it no kind would be set below, and the
    // command would look like a plain start of the relay.
    accounts->require_subcommand(1);
    // tarvello-relay domains add|list|remove: host names of the users' own.
    auto* domains = app.add_subcommand("domains", "host names of the users' own (a CNAME to the relay), each serving one tunnel");
    auto* domainAdd = domains->add_subcommand("add", "serve HOST with the tunnel NAME of the account EMAIL");
    // Names without dashes are positional: "domains add HOST --account EMAIL --subdomain NAME"
    // fills command.host, command.email and command.subdomain, and leaving out one of them fails
    // the parse.
    domainAdd->add_option("host", command.host)->required();
    domainAdd->add_option("--account", command.email, "the account's e-mail address")->required();
    domainAdd->add_option("--subdomain", command.subdomain, "the name the account's tunnel asks for (-d NAME)")->required();
    auto* domainList = domains->add_subcommand("list", "list the custom domains");
    auto* domainRemove = domains->add_subcommand("remove", "stop serving HOST");
    domainRemove->add_option("host", command.host)->required();
    domains->require_subcommand(1);
    // ConfigError derives from ParseError, so its handler has to come first; in the other order
    // the message would not name the file.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ConfigError& e) {
        // The file's own faults name the file.
        const std::string file = app["--config"]->as<std::string>();
        std::string text = e.what();
        // CLI11 words an unknown key as "INI was not able to parse KEY", which misleads for a TOML
        // file. The prefix is cut off, so a key "prot" reads "no flag is named prot"; other
        // messages pass unchanged.
        if (const std::string_view extra = "INI was not able to parse "; text.starts_with(extra))
            text = "no flag is named " + text.substr(extra.size());
        return fail("--config " + file + ": " + text);
    } catch (const CLI::ParseError& e) {
        // CLI11 signals --help and --version by exception too. exit() prints the help, version or
        // error text and returns the matching status, 0 for those two.
        return app.exit(e);
    }
    // parsed() is true only for subcommands that appeared on the command line. If none did, kind
    // keeps the value Command starts with.
    if (add->parsed()) command.kind = Command::Kind::accountsAdd;
    if (list->parsed()) command.kind = Command::Kind::accountsList;
    if (remove->parsed()) command.kind = Command::Kind::accountsRemove;
    if (domainAdd->parsed()) command.kind = Command::Kind::domainsAdd;
    if (domainList->parsed()) command.kind = Command::Kind::domainsList;
    if (domainRemove->parsed()) command.kind = Command::Kind::domainsRemove;
    command.logFormat = logFormat == "json" ? LogFormat::json : LogFormat::text;
    // Runs before anything is bound, so an operators' listener reachable from other machines is
    // refused at start unless a token file is named. Whether that file can be read is not tested
    // here; AdminListener::start reads it.
    if (opt.adminPort != 0 && opt.adminTokenFile.empty() && !loopbackHost(opt.adminListen))
        return fail("--admin-listen " + opt.adminListen + " is not loopback: give --admin-token-file too");
    opt.guests = guests == "on";
    opt.signin = *signInModeNamed(signin);  // one of its words, as the check above made sure
    if (opt.signin == SignInMode::email && opt.smtpURL.empty()) return fail("--signin=email needs --smtp smtp://HOST:PORT");
    // Built after the parse so that it follows --domain: with tunnels.example.com the sender
    // becomes "tarvello" at that domain. It is filled in for every sign-in mode, not just email.
    if (opt.smtpFrom.empty()) opt.smtpFrom = "tarvello@" + opt.domain;
    // Comparing the two empty() results catches exactly the case where one is given without the
    // other; both or neither pass.
    if (opt.publicCertFile.empty() != opt.publicKeyFile.empty()) return fail("--public-cert and --public-key go together");
    if (!opt.acmeDirectory.empty()) {
        if (!opt.acmeAcceptTerms)
            return fail("--acme-directory: read the authority's terms of service, then pass --acme-accept-terms");
        // Each of the two gives ACME something to order: the hook the wildcard through DNS-01, the
        // names exact hosts through HTTP-01. One is enough, and both may be given.
        if (opt.acmeDnsHook.empty() && opt.acmeNames.empty())
            return fail("--acme-directory: nothing to order; give --acme-dns-hook (for *." + opt.domain + ") or --acme-name");
        // With SQLite the secret can be made in the state directory, but nodes sharing a database
        // must all open the same sealed keys, so there the file has to be named explicitly.
        if (!opt.database.empty() && opt.storeSecretFile.empty())
            return fail("--acme-directory with --database needs --store-secret-file, the same file on every node");
    }
    // Host names compare without regard to case, so "App.Example.com" is stored as
    // "app.example.com" from here on.
    for (auto& name : opt.acmeNames) name = internal::asciiLower(name);
    if (opt.apiPublicCert && !opt.apiCertFile.empty()) return fail("--api-public-cert and --api-cert: choose one");
    if (opt.apiPublicCert && !opt.https()) return fail("--api-public-cert needs --public-cert or --acme-directory");
    if (opt.publicAPIURL.empty())
        opt.publicAPIURL = fmt::format("{}://{}:{}", opt.apiCertFile.empty() && !opt.apiPublicCert ? "http" : "https",
                                       opt.listenHost, opt.apiPort);
    // Zero is refused along with malformed text, since no request could arrive whole within no
    // time. "30s" is stored as 30000 ms.
    if (auto d = parseDuration(apiRequestTimeout); d && d->count() > 0) opt.apiRequestTimeout = *d;
    else return fail("--api-request-timeout: \"" + apiRequestTimeout + "\" is not a duration such as 30s");
    // Tests only that a duration was parsed: "0" yields an engaged optional holding zero, which
    // passes and means never. The keep-alive and answer timeouts below depend on the same
    // distinction.
    if (auto d = parseDuration(publicIdle)) opt.publicIdleTimeout = *d;
    else return fail("--public-idle-timeout: \"" + publicIdle + "\" is not a duration such as 300s or 10m");
    if (auto d = parseDuration(drainTimeout)) opt.drainTimeout = *d;
    else return fail("--drain-timeout: \"" + drainTimeout + "\" is not a duration such as 10s");
    if (auto d = parseDuration(keepAlive)) opt.publicKeepAliveTimeout = *d;
    else return fail("--public-keepalive-timeout: \"" + keepAlive + "\" is not a duration such as 75s");
    if (auto d = parseDuration(answerTimeout)) opt.answerTimeout = *d;
    else return fail("--answer-timeout: \"" + answerTimeout + "\" is not a duration such as 60s");
    if (auto d = parseDuration(grace)) opt.leaseGrace = *d;
    else return fail("--lease-grace: \"" + grace + "\" is not a duration such as 600s or 10m");
    // find_first_of looks for either character, not for the pair, so "a:b" and "a b" are both
    // refused.
    if (opt.node.empty() || opt.node.find_first_of(": ") != std::string::npos) return fail("--node: a name without ':' or spaces");
    // Zero is refused because a node is dead once it has not beaten for this long, which at zero
    // would hold for any node between two beats.
    if (auto d = parseDuration(deadAfter); d && d->count() > 0) opt.nodeDeadAfter = *d;
    else return fail("--node-dead-after: \"" + deadAfter + "\" is not a duration such as 10s");
    if (opt.linked() && (opt.linkCertFile.empty() || opt.linkKeyFile.empty()))
        return fail("--link-ca needs --link-cert and --link-key");

    // The home directory is looked up only when no --state-dir was given, so an account without
    // one can still run the relay by passing the flag.
    if (opt.stateDir.empty()) {
        auto home = internal::homeDir();
        if (!home) return fail(home.error().text() + "; pass --state-dir");
        opt.stateDir = *home + "/.tarvello-relay";
    }
    return command;
}

// Takes ports from the node and server rather than from the options alone, so call it once the
// node can answer for them.
void printBanner(RelayNode& node) {
    const Options& opt = node.options();
    relay::Server& server = node.server();
    const std::string& relayAddr = node.relayAddress();
    // The same rule as the scheme of the default publicAPIURL, seen from the other side. Change
    // both together, or the banner and mailed links will disagree.
    const bool https = !opt.apiCertFile.empty() || opt.apiPublicCert;
    const char* scheme = https ? "https" : "http";
    const int tlsPort = opt.publicTlsPort ? opt.publicTlsPort : server.tlsPort();
    // The arguments must stay in the order of the format's placeholders. The HTTPS, node and
    // sign-in rows are plain %s that bring their own newline, or are "" and leave no blank line.
    // The c_str() pointers into fmt::format's temporaries remain valid because those live until
    // the whole printf call ends; moving one into a const char* variable first would leave it
    // dangling.
    std::printf("tarvello-relay %s\n"
                "  API           %s://%s:%d\n"
                "  sessions      %s (TLS)\n"
                "  public HTTP   http://SUBDOMAIN.%s:%d\n"
                "  public TLS    SUBDOMAIN.%s:%d (routed by SNI)\n"
                "%s"
                "  public TCP    %s ports %d-%d\n"
                "%s%s"
                "Clients: TARVELLO_API_URL=%s://%s:%d TARVELLO_DOMAIN=%s %starvello http PORT -d NAME\n",
                TARVELLO_VERSION, scheme, opt.listenHost.c_str(), node.apiPort(), relayAddr.c_str(), opt.domain.c_str(),
                // The ports in public URLs: a balancer's when given.
                opt.publicHttpPort ? opt.publicHttpPort : server.httpPort(), opt.domain.c_str(),
                tlsPort,
                opt.tunnelsOnHttps() ? fmt::format("  public HTTPS  https://SUBDOMAIN.{}:{} (http tunnels; certificate {})\n", opt.domain, tlsPort,
                                          opt.acmeDirectory.empty() ? "from --public-cert" : "from ACME")
                                  .c_str()
                            : "",
                (opt.tcpHost.empty() ? opt.domain : opt.tcpHost).c_str(), opt.tcpPortMin, opt.tcpPortMax,
                opt.linked() ? fmt::format("  node          {} (links from other nodes on {}:{})\n", opt.node, node.options().linkHost,
                                           server.linkPort())
                                   .c_str()
                             : "",
                openToAnyone(opt) ? "  sign-in       open: anyone may sign in as any e-mail address "
                                    "(--signin invite or email to restrict)\n"
                                  : "",
                scheme, opt.listenHost.c_str(), node.apiPort(), opt.domain.c_str(),
                // Only a certificate the relay made for itself needs a client
                // that does not verify it.
                opt.certFile.empty() ? "TARVELLO_TLS_INSECURE=1 " : "");
    // When stdout is a pipe or a file it is fully buffered, and without the flush the banner could
    // stay unseen while the relay runs.
    std::fflush(stdout);
}

}  // namespace tarvello::relay
