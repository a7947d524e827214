/*
 * Turns PEM text into ready TLS server contexts and picks one for a server name. A chain is parsed
 * into certificates, its leaf is summarised (names, validity, fingerprint), and on install the
 * leaf, the rest of the chain and the key go into a context stored with that summary under a slot.
 * Lookups compare lower-cased names with the stored summaries, so no certificate is parsed again
 * per connection. The mutex guards the entry list alone: parsing and context building finish
 * before it is taken, and contexts leave as shared pointers that outlive their entry.
 */
#include "relay/edge/certificates.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "internal/text.hpp"

namespace tarvello::relay {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// A missing or unreadable time becomes the epoch, which as an expiry loses to any later one in
// contextFor. The fields are in GMT, hence timegm: mktime would shift them by the local zone.
std::chrono::system_clock::time_point timeOf(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::vector<X509Ptr> readChain(const std::string& pem) {
    std::vector<X509Ptr> chain;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) chain.emplace_back(cert, X509_free);
    BIO_free(bio);
    // The error queue belongs to the thread and SSL_get_error consults it, so a leftover entry
    // could make a later TLS call here look failed.
    ERR_clear_error();  // the end of the chain reads as an error
    return chain;
}

Certificates::Held describe(X509* leaf) {
    Certificates::Held held;
    // Null when the leaf has no such extension: names then stays empty and contextFor cannot
    // choose the certificate, as the subject's common name is not consulted.
    if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (name->type != GEN_DNS) continue;
            const auto* s = name->d.dNSName;
            held.names.push_back(internal::asciiLower(
                std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)))));
        }
        GENERAL_NAMES_free(names);
    }
    held.notBefore = timeOf(X509_get0_notBefore(leaf));
    held.notAfter = timeOf(X509_get0_notAfter(leaf));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(leaf, EVP_sha256(), md, &n);
    for (unsigned int i = 0; i < n; ++i) held.fingerprint += fmt::format("{:02x}", md[i]);
    return held;
}

// Visitors are offered HTTP/1.1, the only protocol carried through a tunnel;
// one that asks only for others goes on without ALPN.
int chooseHttp1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
    // ALPN's wire form: a length byte (8), then that many characters. Static because the chosen
    // pointer may point into it and is used after the callback returns.
    static const unsigned char kOffered[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kOffered, sizeof kOffered, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// "a.b.c" is covered by "a.b.c" and by "*.b.c" (one label).
bool covers(const std::string& pattern, std::string_view name) {
    if (pattern == name) return true;
    if (!pattern.starts_with("*.")) return false;
    const auto dot = name.find('.');
    // For "*.b.c" and "a.b.c" both sides are ".b.c". "x.a.b.c" leaves ".a.b.c" and fails, and
    // ".b.c" has an empty first label (dot is 0).
    return dot != std::string_view::npos && dot > 0 && name.substr(dot) == std::string_view(pattern).substr(1);
}

}  // namespace

Result<Certificates::Held> Certificates::inspect(const std::string& chainPem) {
    auto chain = readChain(chainPem);
    if (chain.empty()) return Fail("no certificate in it");
    return describe(chain.front().get());
}

Result<void> Certificates::install(const std::string& slot, const std::string& chainPem, const std::string& keyPem) {
    auto chain = readChain(chainPem);
    if (chain.empty()) return Fail("no certificate in it");
    BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) {
        ERR_clear_error();
        return Fail("no private key in it");
    }
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    bool ok = ctx && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
              SSL_CTX_use_certificate(ctx.get(), chain.front().get()) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
    // The context holds its own reference to the key, so this one is released whether or not the
    // steps above succeeded.
    EVP_PKEY_free(key);
    // Starts at 1 because the leaf is already set; add1 takes a reference, leaving the chain to
    // free its own.
    for (std::size_t i = 1; ok && i < chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) == 1;
    if (!ok || SSL_CTX_check_private_key(ctx.get()) != 1) {
        ERR_clear_error();
        return Fail("the key does not belong to the certificate");
    }
    // An idle decrypted connection holds no read or write buffer.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_alpn_select_cb(ctx.get(), chooseHttp1, nullptr);
    Entry entry{describe(chain.front().get()), std::move(ctx)};
    entry.held.slot = slot;
    std::lock_guard lock(mu_);
    // Erasing and adding under one lock keeps at most one entry per slot, and no lookup sees the
    // slot empty in between.
    std::erase_if(entries_, [&](const Entry& e) { return e.held.slot == slot; });
    entries_.push_back(std::move(entry));
    return {};
}

void Certificates::remove(const std::string& slot) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.held.slot == slot; });
}

std::shared_ptr<SSL_CTX> Certificates::contextFor(std::string_view serverName) const {
    const std::string name = internal::asciiLower(serverName);
    std::lock_guard lock(mu_);
    // An exact name before a wildcard; of two alike, the one that lasts longer.
    const Entry* best = nullptr;
    bool bestExact = false;
    for (const auto& e : entries_) {
        bool exact = false, covered = false;
        for (const auto& pattern : e.held.names) {
            if (pattern == name) exact = true;
            if (covers(pattern, name)) covered = true;
        }
        if (!covered) continue;
        // An exact match with 10 days left beats a wildcard with 90; between two wildcards with 30
        // and 90, the 90 wins. On equal expiry the earlier entry stays.
        if (!best || (exact && !bestExact) || (exact == bestExact && e.held.notAfter > best->held.notAfter)) {
            best = &e;
            bestExact = exact;
        }
    }
    // best points into entries_, so the context is copied out while the lock is still held.
    return best ? best->ctx : nullptr;
}

bool Certificates::any() const {
    std::lock_guard lock(mu_);
    return !entries_.empty();
}

std::vector<Certificates::Held> Certificates::all() const {
    std::lock_guard lock(mu_);
    std::vector<Held> out;
    for (const auto& e : entries_) out.push_back(e.held);
    return out;
}

std::optional<Certificates::Held> Certificates::held(const std::string& slot) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
        if (e.held.slot == slot) return e.held;
    return std::nullopt;
}

}  // namespace tarvello::relay
