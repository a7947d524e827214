// tarvello http | tcp | tls PORT -d NAME [--token T]: a tunnel in terminal mode.
#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "config/config.hpp"
#include "config/environments/environments.hpp"
#include "pkg/auth/auth.hpp"
#include "pkg/tunnel/internal.hpp"
#include "pkg/tunnel/tunnel.hpp"

namespace tarvello::cmd {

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
    sub->callback([this, protocol] {
        action_ = [this, protocol](const TunnelObserver& observer) {
            return runTunnel(protocol, args_, token_, domainName_, observer);
        };
    });
}

Result<void> runTunnel(const std::string& protocol, const std::vector<std::string>& args, const std::string& token,
                       const std::string& domainName, const TunnelObserver& observer) {
    if (args.size() != 1) return Fail(fmt::format("accepts {} arg(s), received {}", 1, args.size()));
    auto port = ParsePort(args[0]);
    if (!port) return Fail(fmt::format("invalid port: {}", args[0]));
    if (domainName.empty()) return Fail("-d / --domain is required");
    auto cfg = config::Load();

    std::string useToken = token;
    if (useToken.empty()) {
        auto got = auth::EnsureToken(cfg.BaseURL);
        if (!got)
            return Fail(Error("failed to get token. Run `tarvello login` or provide --token\n" + got.error().text(), got.error()));
        useToken = got->token;
        if (!got->email.starts_with("guest_")) tunnel::WriteStdout(fmt::format("🔑  Signed in as: {}\n", got->email));
    }

    tunnel::Tunnel t;
    if (observer) observer(&t);
    Error err = t.Run(*port, useToken, domainName, Version, protocol, nullptr);
    if (observer) observer(nullptr);
    if (t.Stopped()) return {};  // the user ended it; nothing went wrong
    return Fail(err);
}

}  // namespace tarvello::cmd
