/*
 * Creates a self-signed RSA key and certificate with OpenSSL and returns both as one PEM text.
 * generated_certificate_pem makes one on its first call and hands the same string to every later
 * caller. Each OpenSSL object sits in a unique_ptr whose deleter is the matching free function, so
 * a throw from check at any step frees whatever was made so far.
 */
#include "net/tls_certificate.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace net {
namespace {

// The free function is a template argument, so the deleter stores no pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* step) {
    if (!ok) throw std::runtime_error(std::string("Generating the server certificate failed: ") + step);
}

}  // namespace

std::string make_certificate_pem(unsigned rsa_bits) {
    Pkey key(EVP_RSA_gen(rsa_bits));
    check(key != nullptr, "key");
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Version numbers count from zero, so 2 sets an X.509 v3 certificate.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Validity runs from 24 hours before now to 10 × 365 days after, without leap days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Glimra Dedicated Server"), -1, -1, 0);
    // Issuer equals subject and the signature uses the certificate's own key.
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    Bio bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "buffer");
    // The key is written first, then the certificate; the null cipher leaves the key unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    check(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "certificate PEM");
    char* data = nullptr;
    // data points into the BIO's buffer, which is copied into the string before bio frees it on
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// If make_certificate_pem throws, call_once leaves the flag unset and the next call tries again.
const std::string& generated_certificate_pem() {
    static std::once_flag once;
    static std::string pem;
    // 2048 bits: OpenSSL 3 refuses smaller RSA keys at its default level.
    std::call_once(once, [] { pem = make_certificate_pem(2048); });
    return pem;
}

}  // namespace net
