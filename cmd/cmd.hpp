// The command tree: tarvello login | http | tcp | tls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "pkg/traffic/access_rules.hpp"
#include "internal/error.hpp"

namespace tarvello::tunnel {
class Tunnel;
}

namespace tarvello::cmd {

// The client version, fixed at build time and shared with the desktop program.
extern const std::string Version;

// Called with the tunnel of a running command, and with nullptr once it
// ends, so that a signal can stop it cleanly.
using TunnelObserver = std::function<void(tunnel::Tunnel*)>;

// What `tarvello http` adds: the request inspector, the Host rewrite and the access rules.
struct HttpFlags {
    std::string inspect = "127.0.0.1:4040";  // "false": no inspector
    std::size_t inspectRequests = 500;       // requests the inspector keeps
    std::size_t inspectMemory = 32;          // MiB the inspector's requests may take
    std::string hostHeader;                  // "rewrite": localhost:PORT; otherwise the value; empty: as sent
    traffic::AccessSettings access;              // who may reach the local service, and header edits
};

// The parsed tree. Actions run after parsing and return the command's error.
class CommandTree {
public:
    CommandTree();
    CLI::App& root() { return *root_; }
    // Parses argv; returns the process exit status after printing what the
    // parser or the failed command has to say.
    int execute(int argc, char** argv, const TunnelObserver& observer);

private:
    std::unique_ptr<CLI::App> root_;
    std::string token_;       // --token
    std::string domainName_;  // -d / --domain
    std::string retry_;       // --retry: "forever", or empty for the usual 20 attempts
    std::vector<std::string> args_;
    HttpFlags http_;
    std::function<Result<void>(const TunnelObserver&)> action_;

    void setupLogin();
    void setupTunnel(const std::string& name, const std::string& protocol, const std::string& description,
                     const std::string& exampleName, const std::string& example);
};

// Parses a port argument: optional sign, decimal digits, 1 to 65535.
std::optional<int> parsePort(const std::string& text);

Result<void> runLogin();
Result<void> runTunnel(const std::string& protocol, const std::vector<std::string>& args, const std::string& token,
                       const std::string& domainName, const TunnelObserver& observer, const HttpFlags& http = {},
                       const std::string& retry = {});

}  // namespace tarvello::cmd
