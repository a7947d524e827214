// tarvello http | tcp | tls PORT -d NAME [--token T]: a tunnel in terminal mode.
#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "config/config.hpp"
#include "config/environments/environments.hpp"
#include "pkg/auth/auth.hpp"
#include "pkg/traffic/request_viewer.hpp"
#include "pkg/tunnel/internal.hpp"
#include "pkg/tunnel/tunnel.hpp"

namespace tarvello::cmd {

// Adds one tunnel subcommand for the given protocol. Its options write straight into members of
// the tree, so the parsed values outlive this call and are read only when the stored action runs.
void CommandTree::setupTunnel(const std::string& name, const std::string& protocol, const std::string& description,
                              const std::string& exampleName, const std::string& example) {
    auto* sub = root_->add_subcommand(name, description);
    sub->footer("Examples:\n" + example);
    // Any count parses; the action insists on exactly one with its own message.
    sub->add_option("port", args_, "local port")->expected(-1);
    sub->add_option("--token", token_, "API token (optional, uses stored or guest if not provided)");
    sub->add_option("-d,--domain", domainName_,
                    "subdomain name (e.g. " + exampleName + " \u2192 " + exampleName + "-<code>." +
                        environments::Base.BaseDomain + ")");
    sub->add_option("--retry", retry_, "forever: keep reconnecting however many attempts fail (the pause grows to 32 s)")
        ->check(CLI::IsMember({"forever"}));
    if (protocol == "http") {
        sub->add_option("--inspect", http_.inspect,
                        "address of the request inspector's page, or false to turn it off")
            ->capture_default_str();
        sub->add_option("--inspect-requests", http_.inspectRequests, "requests the inspector keeps")->capture_default_str();
        sub->add_option("--inspect-memory", http_.inspectMemory, "MiB the inspector's requests may take")->capture_default_str();
        sub->add_option("--host-header", http_.hostHeader,
                        "Host of the requests the local service gets: rewrite (localhost:PORT) or a value");
        // Checked here, before a request reaches the local service.
        auto& a = http_.access;
        // These options fill the vectors inside http_.access through the reference, one element
        // per use of a flag. The values stay unchecked text until httpTap builds the rules from
        // them.
        sub->add_option("--basic-auth", a.basicAuth, "USER:PASSWORD a visitor must give (repeatable); others get 401");
        sub->add_option("--allow-cidr", a.allowCidr,
                        "only visitors from this network (e.g. 203.0.113.0/24; repeatable); others get 403");
        sub->add_option("--deny-cidr", a.denyCidr, "visitors from this network get 403 (repeatable)");
        sub->add_option("--request-header-add", a.requestHeaderAdd, "\"NAME: VALUE\" added to every request (repeatable)");
        sub->add_option("--request-header-remove", a.requestHeaderRemove, "header taken out of every request (repeatable)");
        sub->add_option("--response-header-add", a.responseHeaderAdd, "\"NAME: VALUE\" added to every answer (repeatable)");
        sub->add_option("--response-header-remove", a.responseHeaderRemove, "header taken out of every answer (repeatable)");
    }
    // Parsing only stores the action; nothing connects here. Both lambdas copy protocol because
    // the parameter is gone by the time they run, while this must still be alive then.
    sub->callback([this, protocol] {
        action_ = [this, protocol](const TunnelObserver& observer) {
            return runTunnel(protocol, args_, token_, domainName_, observer, http_, retry_);
        };
    });
}

namespace {

// A Host value: printable ASCII without spaces, as a header line must carry it.
bool plausibleHost(const std::string& v) {
    // Carriage return and line feed fall under the 0x20 limit, so a value can't start a second
    // header line. Bytes of non-ASCII text are 0x80 or more and are refused too.
    if (v.empty() || v.size() > 255) return false;
    for (unsigned char c : v)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

}  // namespace

// The match is exact and case-sensitive: "False" or an empty text does not count as off and is
// taken as an address.
bool turnedOff(const std::string& v) { return v == "false" || v == "off" || v == "0" || v == "no"; }

// Turns the flags into the tap's host header and rules, or fails with a message for the user. The
// recorder is left unset here; runTunnel adds it once it knows whether an inspector is wanted.
Result<traffic::TapOptions> httpTap(int port, const std::string& hostHeader, const traffic::AccessSettings& access) {
    traffic::TapOptions tap;
    if (!hostHeader.empty()) {
        // With port 3000, "rewrite" gives "localhost:3000"; another plausible value is used as
        // written.
        if (hostHeader == "rewrite") tap.hostHeader = fmt::format("localhost:{}", port);
        else if (plausibleHost(hostHeader)) tap.hostHeader = hostHeader;
        else return Fail(fmt::format("invalid --host-header: {}: give rewrite or a host such as app.test:3000", hostHeader));
    }
    // Without access settings tap.rules stays null. Otherwise make either returns the rules or
    // explains in why what it refused.
    if (!access.empty()) {
        std::string why;
        auto rules = traffic::AccessRules::make(access, why);
        if (!rules) return Fail(why);
        tap.rules = std::make_shared<const traffic::AccessRules>(std::move(*rules));
    }
    return tap;
}

// A token given by the user is returned as it is, without asking EnsureToken. Otherwise the
// signed-in address is printed, except for emails starting with "guest_".
Result<std::string> tokenFor(const std::string& given, const std::string& baseURL) {
    if (!given.empty()) return given;
    auto got = auth::EnsureToken(baseURL);
    if (!got) return Fail(Error("failed to get token. Run `tarvello login` or provide --token\n" + got.error().text(), got.error()));
    if (!got->email.starts_with("guest_")) tunnel::writeStdout(fmt::format("🔑  Signed in as: {}\n", got->email));
    return got->token;
}

Result<void> runTunnel(const std::string& protocol, const std::vector<std::string>& args, const std::string& token,
                       const std::string& domainName, const TunnelObserver& observer, const HttpFlags& http,
                       const std::string& retry) {
    // Arguments, port, domain and flags are checked before the configuration and token are
    // fetched, so a typing mistake fails without a sign-in. Load may also end the process by
    // itself.
    if (args.size() != 1) return Fail(fmt::format("accepts {} arg(s), received {}", 1, args.size()));
    auto port = parsePort(args[0]);
    if (!port) return Fail(fmt::format("invalid port: {}", args[0]));
    if (domainName.empty()) return Fail("-d / --domain is required");
    auto madeTap = httpTap(*port, http.hostHeader, http.access);
    if (!madeTap) return Fail(madeTap.error());
    traffic::TapOptions tap = std::move(*madeTap);
    auto cfg = config::Load();
    auto useToken = tokenFor(token, cfg.BaseURL);
    if (!useToken) return Fail(useToken.error());

    tunnel::Tunnel t;
    t.setRetryForever(retry == "forever");
    std::unique_ptr<traffic::RequestViewer> inspector;
    if (protocol == "http") {
        if (!turnedOff(http.inspect)) {
            // The recorder is shared: the tap fills it and the viewer shows it. Limits of 0 are
            // raised to 1, and the shift turns MiB into bytes, so 16 becomes 16777216.
            tap.recorder = std::make_shared<traffic::Recorder>(
                traffic::Recorder::Limits{.maxRequests = std::max<std::size_t>(1, http.inspectRequests),
                                          .maxBytes = std::max<std::size_t>(1, http.inspectMemory) << 20});
            inspector = std::make_unique<traffic::RequestViewer>(tap.recorder, *port);
            auto url = inspector->start(http.inspect);
            // An inspector that can't start doesn't stop the tunnel. The reason goes into the
            // notice, and the recorder is dropped so that requests aren't kept for a page nobody
            // can open.
            if (!url) {
                t.setNotice(fmt::format("Inspector:   off ({})\n", url.error().text()));
                inspector.reset();
                tap.recorder.reset();
            } else {
                const bool moved = !url->ends_with(":" + http.inspect.substr(http.inspect.rfind(':') + 1));
                t.setNotice(fmt::format("Inspector:   {}{}\n", *url, moved ? fmt::format(" ({} is taken)", http.inspect) : ""));
            }
        }
        // Set even when the inspector is off, since the host header and the access rules work
        // without it.
        t.setHttpTap(tap);
    }
    // The stop function refers to the local t, so it must be withdrawn after Run and before t is
    // destroyed. An observer that locks around both storing and calling it, as main does, can't
    // then call it too late.
    if (observer) observer([&t] { t.Stop(); });
    Error err = t.Run(*port, *useToken, domainName, Version, protocol, nullptr);
    if (observer) observer({});
    if (t.stopped()) return {};  // the user ended it; nothing went wrong
    return Fail(err);
}

}  // namespace tarvello::cmd
