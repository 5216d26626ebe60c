// A throwaway certificate authority for loopback TLS tests.
#pragma once

#include <string>
#include <vector>

namespace peers {

struct Pki {
  std::string ca_pem;    // the authority, to trust
  std::string cert_pem;  // the server certificate it signed
  std::string key_pem;   // the server's private key
};

// A fresh CA and a server certificate for the given DNS names and IP
// addresses (textual). Throws std::runtime_error when GnuTLS refuses.
Pki make_pki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);

}  // namespace peers
