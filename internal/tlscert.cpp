/*
 * Creates a key and a certificate signed with that same key, and returns both as PEM text. One
 * X509 object is filled in step by step and signed last, because the signature covers the fields
 * set before it. Smart pointers own the key, the certificate and the memory buffers, so early
 * returns release them.
 */
#include "internal/tlscert.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace tarvello::internal {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The data pointer refers to the buffer inside the BIO, so the text is copied out while the BIO
// still exists.
std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<PemPair> generateSelfSigned(const std::vector<std::string>& dnsNames) {
    if (dnsNames.empty()) return Fail("no name for the certificate");
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return Fail("cannot generate key");
    CertPtr cert(X509_new());
    // The stored number is one less than the version: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (!EVP_Digest(dnsNames[0].data(), dnsNames[0].size(), serial, nullptr, EVP_sha256(), nullptr)) return Fail("digest");
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    // This name belongs to the certificate and must not be freed. Using it as the issuer too is
    // what marks the certificate as self-issued.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dnsNames[0].c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    std::string san;
    for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    san += ",IP:127.0.0.1";
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    if (!ext) return Fail("cannot build subjectAltName");
    // The certificate takes its own copy, so the extension is freed here.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return Fail("cannot sign certificate");

    BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certBio.get(), cert.get());
    // No cipher is given, so the key text is unencrypted and must be kept secret by whoever holds
    // it.
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return PemPair{drain(certBio.get()), drain(keyBio.get())};
}

}  // namespace tarvello::internal
