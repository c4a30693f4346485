// Keys and certificates made at run time, for the tests of TLS: nothing of
// them is ever committed. Each set lives in a fresh temporary folder, removed
// with the object.
//
//   xnt::TestCerts certs;                 // a CA, and certificates signed by it
//   certs.issue("server", {"127.0.0.1", "localhost"});
//   certs.file("server.crt"), certs.file("server.key"), certs.file("ca.crt")
#pragma once

#include <string>
#include <vector>

namespace xnt {

class TestCerts {
 public:
  // Makes the folder and a CA (ca.crt, ca.key) named `caName`.
  explicit TestCerts(std::string const& caName = "QORxn test CA");
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  // NAME.crt and NAME.key: a certificate with common name `commonName` (the
  // first of `altNames` when empty) for the subject alternative names given
  // (IP addresses and DNS names), signed by this CA, valid from
  // `validFromDays` to `validToDays` days from now (negative: in the past).
  bool issue(std::string const& name, std::vector<std::string> const& altNames, std::string commonName = "",
             long validFromDays = -1, long validToDays = 30);
  // The path of a file of the set.
  std::string file(std::string const& name) const { return dir_ + "/" + name; }
  std::string const& dir() const { return dir_; }
  // Empty unless something failed.
  std::string const& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  void* caKey_ = nullptr;   // EVP_PKEY
  void* caCert_ = nullptr;  // X509
  long serial_ = 1;
};

}  // namespace xnt
