// Certificates made by the tests themselves, so nothing depends on files
// outside the repository.
//
// A TestAuthority is a fresh self-signed CA; Issue makes server
// certificates signed by it. Not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

struct CertificateRequest {
  std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};  // subjectAltName entries
  long valid_from_seconds = -3600;                                               // relative to now
  long valid_until_seconds = 86400;
  std::string usage = "serverAuth";  // extendedKeyUsage; "clientAuth" for a client certificate
};

class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& cert_pem() const { return ca_.cert_pem; }
  KeyPair Issue(const CertificateRequest& request = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  KeyPair ca_;
};

}  // namespace testsupport
