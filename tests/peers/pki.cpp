/*
 * Builds a two-level chain with GnuTLS: a self-signed P-256 authority, then a server key and
 * certificate signed by it, all handed back as PEM text. new_key and new_crt make the parts;
 * make_pki adds the extensions, signs and exports. Extensions go in before each signing, since a
 * signature covers what the certificate holds at that moment. Handles are owned by unique_ptr, so
 * a failed check, which throws, still releases what was made before it.
 */
#include "pki.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>

#include <array>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace peers {

namespace {

// GnuTLS reports errors as negative codes; zero and positive results pass.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

struct KeyDel {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDel {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDel>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDel>;

Key new_key() {
  gnutls_x509_privkey_t k = nullptr;
  check(gnutls_x509_privkey_init(&k), "privkey_init");
  Key key(k);
  // With the top bit set, GnuTLS reads the rest as a curve number and not as a key length, which
  // selects P-256.
  const unsigned bits = (1u << 31) | static_cast<unsigned>(GNUTLS_ECC_CURVE_SECP256R1);
  check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, bits, 0), "privkey_generate");
  return key;
}

// Fills in what both certificates share and returns the result unsigned. Only the public half of
// `key` goes in.
Crt new_crt(gnutls_x509_privkey_t key, const char* dn, unsigned serial) {
  gnutls_x509_crt_t c = nullptr;
  check(gnutls_x509_crt_init(&c), "crt_init");
  Crt crt(c);
  check(gnutls_x509_crt_set_version(c, 3), "set_version");
  std::array<unsigned char, 4> sn{static_cast<unsigned char>(serial >> 24),
                                  static_cast<unsigned char>(serial >> 16),
                                  static_cast<unsigned char>(serial >> 8),
                                  static_cast<unsigned char>(serial | 1)};
  check(gnutls_x509_crt_set_serial(c, sn.data(), sn.size()), "set_serial");
  const std::time_t now = std::time(nullptr);
  // Valid from an hour ago until a day ahead, so a peer whose clock runs slightly behind still
  // accepts it.
  check(gnutls_x509_crt_set_activation_time(c, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(c, now + 86400), "expiration");
  const char* err = nullptr;
  check(gnutls_x509_crt_set_dn(c, dn, &err), "set_dn");
  check(gnutls_x509_crt_set_key(c, key), "set_key");
  std::array<unsigned char, 64> id{};
  // The buffer's capacity on the way in, the bytes written on the way out.
  std::size_t idlen = id.size();
  check(gnutls_x509_crt_get_key_id(c, 0, id.data(), &idlen), "get_key_id");
  check(gnutls_x509_crt_set_subject_key_id(c, id.data(), idlen), "subject_key_id");
  return crt;
}

std::string pem(gnutls_x509_crt_t c) {
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &d), "crt_export");
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  // The export allocated this buffer, and the string above holds its own copy.
  gnutls_free(d.data);
  return s;
}

std::string pem(gnutls_x509_privkey_t k) {
  gnutls_datum_t d{};
  check(gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &d), "key_export");
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

}  // namespace

Pki make_pki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  static std::uint32_t serial = static_cast<std::uint32_t>(std::time(nullptr));
  auto ca_key = new_key();
  auto ca = new_crt(ca_key.get(), "CN=kestrix2 test authority", ++serial);
  // 1 marks an authority; -1 sets no limit on the chain length below it.
  check(gnutls_x509_crt_set_basic_constraints(ca.get(), 1, -1), "ca constraints");
  check(gnutls_x509_crt_set_key_usage(ca.get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
        "ca usage");
  check(gnutls_x509_crt_sign2(ca.get(), ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0), "ca sign");

  auto key = new_key();
  auto crt = new_crt(key.get(), "CN=kestrix2 test server", ++serial);
  check(gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  check(gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  for (const auto& n : dns_names) {
    // Appending keeps the names already added; each call would otherwise replace them.
    check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, n.data(),
                                               static_cast<unsigned>(n.size()), GNUTLS_FSAN_APPEND),
          "san dns");
  }
  for (const auto& ip : ips) {
    std::array<unsigned char, 16> raw{};
    unsigned len = 0;
    if (inet_pton(AF_INET, ip.c_str(), raw.data()) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), raw.data()) == 1) {
      len = 16;
    } else {
      throw std::runtime_error("not an IP address: " + ip);
    }
    check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, raw.data(), len,
                                               GNUTLS_FSAN_APPEND),
          "san ip");
  }
  // The server certificate names its issuer's key by the subject key id that new_crt gave the
  // authority.
  std::array<unsigned char, 64> ca_id{};
  std::size_t ca_idlen = ca_id.size();
  check(gnutls_x509_crt_get_subject_key_id(ca.get(), ca_id.data(), &ca_idlen, nullptr), "ca key id");
  check(gnutls_x509_crt_set_authority_key_id(crt.get(), ca_id.data(), ca_idlen), "authority key id");
  check(gnutls_x509_crt_sign2(crt.get(), ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0), "sign");

  // The authority's private key is not returned and is freed here, so nothing more can be signed
  // with it.
  return Pki{pem(ca.get()), pem(crt.get()), pem(key.get())};
}

}  // namespace peers
