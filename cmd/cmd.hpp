// The command tree: tarvello login | http | tcp | tls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "pkg/traffic/access_rules.hpp"
#include "pkg/traffic/http_stream.hpp"
#include "internal/error.hpp"

namespace tarvello::tunnel {
class Tunnel;
}

namespace tarvello::cmd {

// The client version, fixed at build time and shared with the desktop program.
extern const std::string Version;

// Called with what stops a running command's tunnels, and with an empty
// function once they have ended, so that a signal can stop them cleanly.
using TunnelObserver = std::function<void(std::function<void()> stop)>;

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
    struct StartFlags {
        std::vector<std::string> names;
        bool all = false;
        bool qr = false;
        std::string config;  // the tunnels file
    } start_;
    HttpFlags http_;
    std::function<Result<void>(const TunnelObserver&)> action_;

    void setupLogin();
    void setupStart();
    void setupTunnel(const std::string& name, const std::string& protocol, const std::string& description,
                     const std::string& exampleName, const std::string& example);
};

// Parses a port argument: optional sign, decimal digits, 1 to 65535.
std::optional<int> parsePort(const std::string& text);

Result<void> runLogin();
struct StartRequest {
    std::vector<std::string> names;  // the tunnels to start; all of them with `all`
    bool all = false;
    bool qr = false;
    std::string config;
    std::string token;
    std::string retry;
};
Result<void> runStart(const StartRequest& request, const TunnelObserver& observer);
// An --inspect value (or a tunnels file's) that turns the inspector off.
bool turnedOff(const std::string& value);
// The tap of an http tunnel: the Host rewrite ("rewrite" or a value) and the access rules.
Result<traffic::TapOptions> httpTap(int port, const std::string& hostHeader, const traffic::AccessSettings& access);
// A token: the one given, or the stored or guest one (saying who is signed in).
Result<std::string> tokenFor(const std::string& given, const std::string& baseURL);
Result<void> runTunnel(const std::string& protocol, const std::vector<std::string>& args, const std::string& token,
                       const std::string& domainName, const TunnelObserver& observer, const HttpFlags& http = {},
                       const std::string& retry = {});

}  // namespace tarvello::cmd
