// Certificates made at test time, for TLS peers on loopback.
#pragma once

#include <string>

namespace test_support {

// PEM texts of a fresh CA and of a server certificate it signed, valid for 127.0.0.1 and
// localhost for one day. Every call makes new keys.
struct TestCertificates {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

TestCertificates make_test_certificates();

}  // namespace test_support
