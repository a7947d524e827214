// An ACME client (RFC 8555) for the relay's own certificates: an account
// under an ES256 key, orders for names, dns-01 for a wildcard and http-01
// for an exact name, a CSR under a fresh P-256 key, and the issued chain.
// Requests go through libcurl and block: the certificate keeper's thread
// calls it. Keys and signatures are OpenSSL's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/error.hpp"

namespace tarvello::relay {

// A P-256 key, made or read from PEM.
class EcKey {
public:
    static Result<EcKey> generate();
    static Result<EcKey> fromPem(const std::string& pem);
    std::string pem() const;
    // {"crv":"P-256","kty":"EC","x":…,"y":…}: its members in the order
    // a thumbprint takes them (RFC 7638).
    std::string jwk() const;
    // base64url(SHA-256(jwk())).
    std::string thumbprint() const;
    // ES256 over `data`: r and s, 32 bytes each (RFC 7518).
    Result<std::string> sign(const std::string& data) const;
    // A certificate request for `names` (the first also its common name), DER.
    Result<std::string> csr(const std::vector<std::string>& names) const;

    struct Pkey;
    std::shared_ptr<Pkey> key;
};

std::string base64url(std::string_view bytes);

class AcmeClient {
public:
    struct Challenge {
        std::string name;    // the identifier, "*.d" for a wildcard
        std::string type;    // "dns-01" or "http-01"
        std::string token;
        std::string keyAuthorization;
        // dns-01: the TXT record's name and value.
        std::string recordName, recordValue;
    };
    // What makes a challenge answerable (a TXT record, an HTTP answer) and
    // takes it down afterwards.
    struct Responder {
        std::function<Result<void>(const Challenge&)> present;
        std::function<void(const Challenge&)> withdraw;
    };
    struct Issued {
        std::string chainPem, keyPem;
    };

    AcmeClient(std::string directoryURL, EcKey accountKey);
    // Finds or makes the account of the key (newAccount); `accountURL` is
    // what the authority knows it by.
    Result<void> account(const std::string& email, bool termsAgreed);
    const std::string& accountURL() const { return kid_; }
    // Orders a certificate for `names` and waits for it (`limit` at most).
    Result<Issued> order(const std::vector<std::string>& names, const Responder& responder, std::chrono::seconds limit);

private:
    struct Answer {
        long status = 0;
        std::string body, location, retryAfter;
    };
    Result<void> directory();
    Result<std::string> nonce();
    // A JWS POST to `url` (`payload` empty: POST-as-GET), retried once on
    // a rejected nonce. Non-2xx answers are errors with the problem's detail.
    Result<Answer> post(const std::string& url, const std::string& payload, bool postAsGet = false);
    Result<Answer> pollUntil(const std::string& url, const std::vector<std::string>& done, std::chrono::steady_clock::time_point until);

    std::string directoryURL_;
    EcKey key_;
    std::string kid_;
    std::string newNonce_, newAccount_, newOrder_;
    std::string nonce_;
};

}  // namespace tarvello::relay
