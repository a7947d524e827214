/*
 * Obtains TLS certificates from an ACME authority, with OpenSSL for the cryptography and JSON over
 * HTTP for the protocol. EcKey supplies the signatures, the thumbprint and the certificate
 * request; AcmeClient's post() wraps each signed request and fetches the directory first if
 * needed. account() has to succeed before order(), because it stores the account URL in kid_ and
 * loads the newOrder_ URL that order() reads. order() then proves the names, sends the request for
 * a fresh key and downloads the chain. The directory URLs, kid_ and the latest nonce stay in the
 * client between calls.
 */
#include "relay/certs/acme.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/http.hpp"

namespace tarvello::relay {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bounds one HTTP exchange, not a whole order: a poll that starts just before the order's deadline
// can still take this long.
constexpr auto kRequestLimit = std::chrono::seconds(30);

// Reports the oldest error in this thread's OpenSSL queue and clears the rest, so that leftovers
// are not blamed on a later failure. With an empty queue the text is `what` alone.
std::string openSSLError(const std::string& what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return what + ": " + buf;
}

// Gives the 32 raw digest bytes, not hex; callers encode them with base64url().
std::string sha256(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), n);
}

// Pads on the left to a fixed 32 bytes, since a JWK coordinate has the full width of the curve. A
// value with a leading zero byte would otherwise shrink to 31 bytes, encode to 42 characters
// instead of 43 and change the thumbprint.
std::string bigEndian32(const EVP_PKEY* key, const char* param) {
    BIGNUM* bn = nullptr;
    std::string out(32, '\0');
    if (EVP_PKEY_get_bn_param(key, param, &bn) == 1) BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_free(bn);
    return out;
}

// An ACME problem document as one line: "detail (type)".
std::string problemOf(long status, const std::string& body) {
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which is no
    // object: an HTML page sent with status 503 becomes "HTTP 503".
    auto doc = json::parse(body, nullptr, false);
    if (doc.is_object() && doc.contains("detail"))
        return fmt::format("{} ({})", doc.value("detail", ""), doc.value("type", ""));
    return fmt::format("HTTP {}", status);
}

}  // namespace

// Owns the OpenSSL key. Copies of an EcKey share it through the shared_ptr, and the last one frees
// it; a null p, left by a failed generate or parse, is fine to free.
struct EcKey::Pkey {
    EVP_PKEY* p = nullptr;
    ~Pkey() { EVP_PKEY_free(p); }
};

// The encoding JWS uses: the URL alphabet, without padding. Empty input gives an empty string.
std::string base64url(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a NUL. For a
    // 32-byte digest that is 4 * 11 + 1 = 45 bytes of room; it returns 44, and dropping one '='
    // leaves 43.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

Result<EcKey> EcKey::generate() {
    EcKey k;
    k.key = std::make_shared<Pkey>();
    k.key->p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!k.key->p) return Fail(openSSLError("cannot make a P-256 key"));
    return k;
}

Result<EcKey> EcKey::fromPem(const std::string& pem) {
    EcKey k;
    k.key = std::make_shared<Pkey>();
    // The BIO reads straight from pem's memory without copying it, so it is freed before this
    // function returns.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    k.key->p = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!k.key->p) return Fail(openSSLError("not a private key"));
    // An RSA key would parse just as well, but the ES256 header and the 32-byte halves in sign()
    // and jwk() hold only for a 256-bit EC key.
    if (EVP_PKEY_get_bits(k.key->p) != 256 || !EVP_PKEY_is_a(k.key->p, "EC")) return Fail("not a P-256 key");
    return k;
}

std::string EcKey::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key->p, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// thumbprint() hashes this exact text, so the members stay in alphabetical order with no spaces.
// Another order or an added member would give a thumbprint the authority does not compute, and its
// challenges would fail.
std::string EcKey::jwk() const {
    return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", base64url(bigEndian32(key->p, OSSL_PKEY_PARAM_EC_PUB_X)),
                       base64url(bigEndian32(key->p, OSSL_PKEY_PARAM_EC_PUB_Y)));
}

std::string EcKey::thumbprint() const { return base64url(sha256(jwk())); }

// Signs with SHA-256 and returns the fixed 64-byte form. The first EVP_DigestSign, given no
// buffer, only reports the largest size the signature can have.
Result<std::string> EcKey::sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->p) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        return Fail(openSSLError("cannot sign"));
    std::string der(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        return Fail(openSSLError("cannot sign"));
    // DER's SEQUENCE { r, s } becomes r || s, as JWS has it.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // The second call has set len to the real length, which varies from one signature to the next,
    // so only that much of der is read.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    if (!sig) return Fail(openSSLError("cannot read the signature"));
    std::string raw(64, '\0');
    // Each half is padded to 32 bytes: a shorter r would otherwise shift s out of its place at
    // offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
}

// Returns the request in DER, signed by this key. names needs at least one entry, as the first
// becomes the common name; all of them, the first included, go into the alternative names.
Result<std::string> EcKey::csr(const std::vector<std::string>& names) const {
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0);
    std::string alt;
    // Two names become "DNS:a.example,DNS:*.a.example", the syntax OpenSSL's extension parser
    // reads.
    for (const auto& n : names) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt.c_str());
    if (!san) {
        sk_X509_EXTENSION_free(exts);
        return Fail(openSSLError("cannot name " + alt));
    }
    // From here the stack owns san, and pop_free below releases both; on the failure path above
    // there was only the stack to free.
    sk_X509_EXTENSION_push(exts, san);
    const bool ok = X509_REQ_add_extensions(req.get(), exts) == 1 && X509_REQ_set_pubkey(req.get(), key->p) == 1 &&
                    X509_REQ_sign(req.get(), key->p, EVP_sha256()) > 0;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!ok) return Fail(openSSLError("cannot make the certificate request"));
    const int n = i2d_X509_REQ(req.get(), nullptr);
    std::string der(static_cast<std::size_t>(n), '\0');
    // i2d moves the pointer it is given past what it wrote, so it gets a separate one. The earlier
    // call with null only measured the length.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509_REQ(req.get(), &out);
    return der;
}

AcmeClient::AcmeClient(std::string directoryURL, EcKey accountKey) : directoryURL_(std::move(directoryURL)), key_(std::move(accountKey)) {}

// Fetches the directory once per client, with newNonce_ as the mark that it is loaded. The URLs
// are set only after the checks pass, so a failed fetch is tried again on the next call.
Result<void> AcmeClient::directory() {
    if (!newNonce_.empty()) return {};
    auto got = internal::httpDo({.url = directoryURL_, .timeout = kRequestLimit});
    if (!got) return Fail("ACME directory " + directoryURL_ + ": " + got.error().text());
    auto doc = json::parse(got->body, nullptr, false);
    if (got->status != 200 || !doc.is_object() || !doc.contains("newNonce") || !doc.contains("newAccount") || !doc.contains("newOrder"))
        return Fail(fmt::format("ACME directory {}: not a directory (HTTP {})", directoryURL_, got->status));
    newNonce_ = doc.value("newNonce", "");
    newAccount_ = doc.value("newAccount", "");
    newOrder_ = doc.value("newOrder", "");
    return {};
}

Result<std::string> AcmeClient::nonce() {
    // A nonce is good for one request, so taking it empties nonce_. Only when the last answer
    // brought none does a HEAD request fetch another.
    if (!nonce_.empty()) return std::exchange(nonce_, std::string());
    auto got = internal::httpDo({.method = "HEAD", .url = newNonce_, .timeout = kRequestLimit});
    if (!got) return Fail("ACME: " + got.error().text());
    std::string n = got->header("Replay-Nonce");
    if (n.empty()) return Fail("ACME: no nonce from " + newNonce_);
    return n;
}

Result<AcmeClient::Answer> AcmeClient::post(const std::string& url, const std::string& payload, bool postAsGet) {
    if (auto r = directory(); !r) return Fail(r.error());
    // Only a refused nonce comes round again: attempts 0 to 5 make at most six sends, and a sixth
    // refusal is returned as the error.
    for (int attempt = 0;; ++attempt) {
        auto n = nonce();
        if (!n) return Fail(n.error());
        json header = {{"alg", "ES256"}, {"nonce", *n}, {"url", url}};
        // Until account() has stored kid_, the authority cannot know the key, so the header
        // carries the public key itself; afterwards the account URL stands for it.
        if (kid_.empty()) header["jwk"] = json::parse(key_.jwk());
        else header["kid"] = kid_;
        const std::string protectedPart = base64url(header.dump());
        // An empty payload means a read (POST-as-GET), which differs from an empty object: "{}" is
        // sent as "e30" and asks the authority to act.
        const std::string payloadPart = postAsGet ? std::string() : base64url(payload);
        // The signature covers the encoded parts joined by a dot, so the very same strings go into
        // the body below.
        auto signature = key_.sign(protectedPart + "." + payloadPart);
        if (!signature) return Fail(signature.error());
        const json jws = {{"protected", protectedPart}, {"payload", payloadPart}, {"signature", base64url(*signature)}};
        auto got = internal::httpDo(
            {.method = "POST", .url = url, .contentType = "application/jose+json", .body = jws.dump(), .timeout = kRequestLimit});
        if (!got) return Fail("ACME " + url + ": " + got.error().text());
        // Kept before the status is looked at, because error answers bring a nonce too and the
        // retry below uses it.
        nonce_ = got->header("Replay-Nonce");
        if (got->status >= 200 && got->status < 300)
            return Answer{got->status, std::move(got->body), got->header("Location"), got->header("Retry-After")};
        auto doc = json::parse(got->body, nullptr, false);
        // A nonce the authority no longer takes is no fault of ours: again
        // with the fresh one it sent along.
        if (doc.is_object() && doc.value("type", "") == "urn:ietf:params:acme:error:badNonce" && attempt < 5) continue;
        return Fail("ACME " + url + ": " + problemOf(got->status, got->body));
    }
}

// Registers the key. For a key it already knows, an ACME authority answers with the existing
// account's URL, so a new client with a saved key gets the same account.
Result<void> AcmeClient::account(const std::string& email, bool termsAgreed) {
    json body = {{"termsOfServiceAgreed", termsAgreed}};
    if (!email.empty()) body["contact"] = json::array({"mailto:" + email});
    // The URL argument is worked out before post() could load the directory, so it is loaded here
    // when newAccount_ is still empty.
    auto got = post(newAccount_.empty() ? (directory() ? newAccount_ : std::string()) : newAccount_, body.dump());
    if (!got) return Fail(got.error());
    if (got->location.empty()) return Fail("ACME: the new account has no URL");
    kid_ = got->location;
    return {};
}

// Reads url until its status is one of `done`, and fails on "invalid" or once `until` has passed.
// The time is checked after each read, so there is at least one even when the deadline is already
// over.
Result<AcmeClient::Answer> AcmeClient::pollUntil(const std::string& url, const std::vector<std::string>& done, Clock::time_point until) {
    for (;;) {
        auto got = post(url, "", true);
        if (!got) return got;
        auto doc = json::parse(got->body, nullptr, false);
        const std::string status = doc.is_object() ? doc.value("status", "") : "";
        for (const auto& d : done)
            if (status == d) return got;
        if (status == "invalid") {
            std::string why = "invalid";
            // An authorization says why in its failed challenge.
            if (doc.contains("challenges"))
                for (const auto& c : doc["challenges"])
                    if (c.contains("error")) why = problemOf(0, c["error"].dump());
            // An error on the document itself replaces the one found in a challenge.
            if (doc.contains("error")) why = problemOf(0, doc["error"].dump());
            return Fail("ACME " + url + ": " + why);
        }
        if (Clock::now() >= until) return Fail("ACME " + url + ": still " + status + " after the time allowed");
        int pause = 1;
        // Only a Retry-After in seconds counts, held between 1 and 10: "0" waits 1, "3" waits 3,
        // "120" waits 10. A date, or no header, leaves the pause at 1.
        if (!got->retryAfter.empty() && std::all_of(got->retryAfter.begin(), got->retryAfter.end(), ::isdigit))
            pause = std::clamp(std::stoi(got->retryAfter), 1, 10);
        std::this_thread::sleep_for(std::chrono::seconds(pause));
    }
}

Result<AcmeClient::Issued> AcmeClient::order(const std::vector<std::string>& names, const Responder& responder,
                                             std::chrono::seconds limit) {
    // One deadline for the whole order: the polls of every authorization and of the order itself
    // draw on the same limit.
    const auto until = Clock::now() + limit;
    json ids = json::array();
    for (const auto& n : names) ids.push_back({{"type", "dns"}, {"value", n}});
    auto made = post(newOrder_, json({{"identifiers", ids}}).dump());
    if (!made) return Fail(made.error());
    // The order's own address comes only in the Location header, and the later polls need it.
    const std::string orderURL = made->location;
    auto order = json::parse(made->body, nullptr, false);
    if (orderURL.empty() || !order.is_object() || !order.contains("authorizations") || !order.contains("finalize"))
        return Fail("ACME: the new order is not one");

    for (const auto& authzURL : order["authorizations"]) {
        auto got = post(authzURL.get<std::string>(), "", true);
        if (!got) return Fail(got.error());
        auto authz = json::parse(got->body, nullptr, false);
        if (!authz.is_object()) return Fail("ACME: an authorization is not one");
        // The authority may still hold a proof from an earlier order; such a name needs no
        // challenge.
        if (authz.value("status", "") == "valid") continue;
        const bool wildcard = authz.value("wildcard", false);
        Challenge c;
        // ACME gives a wildcard's identifier without its prefix: "*.a.example" arrives as
        // "a.example" with wildcard true. The prefix is put back for the responder, and dns-01 is
        // chosen because http-01 cannot prove a wildcard.
        c.name = (wildcard ? "*." : "") + authz["identifier"].value("value", "");
        c.type = wildcard ? "dns-01" : "http-01";
        std::string challengeURL;
        for (const auto& ch : authz["challenges"])
            if (ch.value("type", "") == c.type) {
                challengeURL = ch.value("url", "");
                c.token = ch.value("token", "");
            }
        if (challengeURL.empty() || c.token.empty()) return Fail("ACME: no " + c.type + " challenge for " + c.name);
        // Ties the token to the account key, so the proof counts only for this account. http-01
        // uses this text as it is; dns-01 publishes its digest, 43 characters long.
        c.keyAuthorization = c.token + "." + key_.thumbprint();
        if (wildcard) {
            c.recordName = "_acme-challenge." + authz["identifier"].value("value", "");
            c.recordValue = base64url(sha256(c.keyAuthorization));
        }
        // The proof has to be in place before the challenge is answered, as the authority may
        // check it at once.
        if (auto r = responder.present(c); !r) return Fail(c.type + " for " + c.name + ": " + r.error().text());
        auto answered = post(challengeURL, "{}");
        Result<Answer> settled = answered ? pollUntil(authzURL.get<std::string>(), {"valid"}, until) : Result<Answer>(Fail(answered.error()));
        // Runs whether the authorization became valid or not, so it comes before the error return.
        responder.withdraw(c);
        if (!settled) return Fail(settled.error());
    }

    // Each order gets a new key, apart from the account key, which ACME does not accept in a
    // certificate request.
    auto certKey = EcKey::generate();
    if (!certKey) return Fail(certKey.error());
    auto csr = certKey->csr(names);
    if (!csr) return Fail(csr.error());
    // The order can lag behind its last authorization, and the authority takes the request only
    // once the order is ready.
    auto ready = pollUntil(orderURL, {"ready", "valid"}, until);
    if (!ready) return Fail(ready.error());
    if (json::parse(ready->body, nullptr, false).value("status", "") == "ready") {
        auto finalized = post(order.value("finalize", ""), json({{"csr", base64url(*csr)}}).dump());
        if (!finalized) return Fail(finalized.error());
    }
    // Issuing may take a while after finalizing; the certificate's URL appears in the order once
    // it is valid.
    auto valid = pollUntil(orderURL, {"valid"}, until);
    if (!valid) return Fail(valid.error());
    const std::string certURL = json::parse(valid->body, nullptr, false).value("certificate", "");
    if (certURL.empty()) return Fail("ACME: the order has no certificate");
    auto cert = post(certURL, "", true);
    if (!cert) return Fail(cert.error());
    // The chain is paired with the key made above, whose only copy is in this result: a caller
    // that loses it cannot use the certificate.
    return Issued{std::move(cert->body), certKey->pem()};
}

}  // namespace tarvello::relay
