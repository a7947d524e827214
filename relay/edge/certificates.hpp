// The certificates the public TLS port decrypts http tunnels with: a
// wildcard for *.DOMAIN and exact names, each installed from PEM (given
// files, or what ACME issued) and chosen by the ClientHello's server name.
// A certificate replaced stays with the connections that began with it; one
// that cannot be read never replaces the one in use. Shared by every loop.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.hpp"

using SSL_CTX = struct ssl_ctx_st;

namespace tarvello::relay {

class Certificates {
public:
    // Installs a chain (leaf first) and its key under `slot` (one per
    // source: "files", or the name ACME ordered for), replacing what the
    // slot held. Refused, with the slot untouched, when they do not make a
    // certificate and its key.
    Result<void> install(const std::string& slot, const std::string& chainPem, const std::string& keyPem);
    void remove(const std::string& slot);

    // The context for `serverName`, or null when no certificate covers it.
    std::shared_ptr<SSL_CTX> contextFor(std::string_view serverName) const;
    // HTTPS is on: some certificate is installed.
    bool any() const;

    struct Held {
        std::string slot;
        std::vector<std::string> names;  // as the certificate's subject alternative names say
        std::chrono::system_clock::time_point notBefore, notAfter;
        std::string fingerprint;  // SHA-256 of the leaf, hex
    };
    std::optional<Held> held(const std::string& slot) const;
    // Every certificate serving now.
    std::vector<Held> all() const;

    // The names and validity of a PEM chain's leaf, without installing it.
    static Result<Held> inspect(const std::string& chainPem);

private:
    struct Entry {
        Held held;
        std::shared_ptr<SSL_CTX> ctx;
    };
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
};

}  // namespace tarvello::relay
