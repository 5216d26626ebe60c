/*
 * Uses OpenSSL to make a self-signed P-256 authority and a server certificate for loopback names,
 * returned as PEM text. new_cert fills in the common fields, and make_test_ca then sets the
 * issuer, adds extensions and signs, in that order, because the signature covers all of them.
 * Failed key generation, extension building or signing throws through check, and the unique_ptr
 * owners free what exists by then.
 */
#include "test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace peers {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation");
    return k;
}

// `value` is OpenSSL's configuration syntax. The context supplies the certificates that some
// values are computed from: "hash" uses the subject's public key, "keyid" the issuer's key
// identifier.
void add_ext(X509* issuer, X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// Leaves the issuer name and the signature to the caller.
Cert new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
    Cert x(X509_new());
    check(x != nullptr, "certificate");
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
    X509_set_pubkey(x.get(), key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    return x;
}

std::string to_pem(X509* x) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x);
    char* data = nullptr;
    // `data` points into the BIO's own memory, so it must be copied before `bio` is destroyed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(EVP_PKEY* k) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCa make_test_ca(const std::string& name) {
    // Shared by all calls, so serials keep rising: the first call gives the authority 2 and the
    // server certificate 3.
    static long serial = 1;
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), name, ++serial);
    // Issuer and subject are the same name, as a self-signed root needs.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    Key leaf_key = new_key();
    Cert leaf = new_cert(leaf_key.get(), "localhost", ++serial);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), leaf.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(ca.get(), leaf.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(ca.get(), leaf.get(), NID_ext_key_usage, "serverAuth");
    // The last entry is the prefix "IP:" followed by the address "::1".
    add_ext(ca.get(), leaf.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    // Copied from the authority's subject key identifier, which therefore has to be added first.
    add_ext(ca.get(), leaf.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    return TestCa{to_pem(ca.get()), to_pem(leaf.get()), to_pem(leaf_key.get())};
}

}  // namespace peers
