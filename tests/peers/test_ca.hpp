#pragma once
// A certificate authority made at test time, and a server certificate it signs for loopback.
#include <string>

namespace peers {

struct TestCa {
    std::string ca_pem;           // the trust anchor to hand to clients
    std::string server_cert_pem;  // for localhost, 127.0.0.1 and ::1
    std::string server_key_pem;
};

TestCa make_test_ca(const std::string& name = "kestrix test CA");

}  // namespace peers
