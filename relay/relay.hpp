// tarvello-relay: a self-hostable relay service. The assignment and account
// API, the TLS listener for client sessions, and the public entry points.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/error.hpp"

namespace tarvello::relay {

struct Options {
    std::string listenHost = "127.0.0.1";
    int apiPort = 8080;    // assignment and account API (HTTP)
    int relayPort = 7000;  // TLS listener for client sessions
    int httpPort = 8000;   // public HTTP, routed by Host
    int tlsPort = 8443;    // public TLS, routed by SNI, not terminated
    int tcpPortMin = 20000, tcpPortMax = 20999;  // public TCP tunnels
    std::string domain = "localhost";             // public names are SUB.domain
    std::string relayHost;                        // host part of server_addr; listenHost when empty
    std::string stateDir;                         // $HOME/.tarvello-relay when empty
    std::string certFile, keyFile;                // relay certificate; self-signed when empty
    std::string apiCertFile, apiKeyFile;          // API over HTTPS when given
    std::string minVersion;                       // older clients get 426
    bool verbose = false;
    int maxTunnelsPerToken = 10;
    int maxStreamsPerSession = 1024;
    std::size_t maxHeadSize = 16 * 1024;
};

// One granted tunnel.
struct Assignment {
    std::string tokenHash;
    std::string subdomain;
    std::string type;  // http, tcp, tls
    std::int64_t publicPort = 0;
    std::string publicURL;
};

// Accounts, tokens, reserved names and assignments. Thread-safe; the
// accounts and names are persisted to state.json, written atomically.
// Tokens are kept only as SHA-256 digests.
class State {
public:
    explicit State(Options options);
    Result<void> Load();

    struct Issued {
        std::string token;
        std::string email;
    };
    // A new token for the guest account of this fingerprint.
    Result<Issued> IssueGuest(const std::string& fingerprint);
    // A new token for the account of `email`, created when new.
    Result<Issued> IssueAccount(const std::string& email);
    // The e-mail of the account a token belongs to (constant-time compare).
    std::optional<std::string> AccountOf(const std::string& token) const;

    // Grants (or re-grants) a tunnel; the error text goes to the client.
    Result<Assignment> Assign(const std::string& token, const std::string& name, const std::string& type);
    // Checks a handshake against the granted tunnels.
    Result<Assignment> Check(const std::string& token, const std::string& subdomain, const std::string& type) const;

    // Device codes of the browser sign-in.
    void RegisterDevice(const std::string& code);
    bool LinkDevice(const std::string& code, const std::string& email);
    enum class DeviceStatus { Unknown, Pending, Expired, Linked };
    DeviceStatus PollDevice(const std::string& code, Issued& out);

    const Options& options() const { return options_; }
    static std::string HashToken(const std::string& token);

private:
    Result<void> save();  // with mu_ held
    std::string newToken() const;
    std::int64_t allocatePort();

    Options options_;
    mutable std::mutex mu_;
    std::map<std::string, std::vector<std::string>> accounts_;  // e-mail -> token digests
    std::map<std::string, std::string> names_;                  // reserved name -> e-mail
    std::map<std::string, Assignment> assignments_;             // subdomain -> assignment
    struct Device {
        std::chrono::steady_clock::time_point expires;
        std::string email;
    };
    std::map<std::string, Device> devices_;
};

bool ValidName(const std::string& name);
// "v1.2.3" < "v1.10.0"; unparsable versions compare as lowest.
bool VersionLess(const std::string& a, const std::string& b);

}  // namespace tarvello::relay
