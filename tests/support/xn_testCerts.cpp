/*
 * Makes a throwaway certificate authority on disk and signs certificates with it through OpenSSL.
 * The constructor makes the folder, the CA key and a self-signed CA certificate, and keeps key and
 * certificate in memory; issue() then signs each new certificate with them and writes it beside
 * its own key. A failure is kept in error_, and from then on issue() refuses to work.
 */
#include "tests/support/xn_testCerts.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace xnt {

namespace {

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

bool isIp(std::string const& name) {
  unsigned char addr[16];
  return inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

bool addExtension(X509* cert, X509* issuer, int nid, std::string const& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext() stores a copy, so the extension is freed here whether or not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509* newCert(EVP_PKEY* key, std::string const& commonName, long serial, long fromDays, long toDays) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400L);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  return cert;
}

bool writePem(std::string const& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose() comes first so that the file is closed even after a failed write; its result counts
  // because buffered bytes may fail only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

TestCerts::TestCerts(std::string const& caName) {
  char templ[] = "/tmp/qorxn-certs-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    error_ = "cannot make a folder for the certificates";
    return;
  }
  dir_ = templ;
  EVP_PKEY* key = newKey();
  X509* cert = key != nullptr ? newCert(key, caName, 1, -1, 30) : nullptr;
  // The CA is its own issuer. Signing comes after the extensions, since the signature covers them,
  // and before the certificate is written.
  if (cert == nullptr || X509_set_issuer_name(cert, X509_get_subject_name(cert)) != 1 ||
      !addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      X509_sign(cert, key, EVP_sha256()) == 0 || !writePem(file("ca.crt"), cert, nullptr) ||
      !writePem(file("ca.key"), nullptr, key)) {
    error_ = "cannot make the CA";
  }
  // Kept even after a failure, so that the destructor frees them.
  caKey_ = key;
  caCert_ = cert;
}

TestCerts::~TestCerts() {
  X509_free(static_cast<X509*>(caCert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(caKey_));
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool TestCerts::issue(std::string const& name, std::vector<std::string> const& altNames, std::string commonName,
                      long validFromDays, long validToDays) {
  if (!error_.empty()) return false;
  if (commonName.empty() && !altNames.empty()) commonName = altNames[0];
  EVP_PKEY* key = newKey();
  // The CA took serial 1, so the first certificate issued gets 2.
  X509* cert = key != nullptr ? newCert(key, commonName, ++serial_, validFromDays, validToDays) : nullptr;
  std::string sans;
  for (auto const& n : altNames) sans += (sans.empty() ? "" : ",") + std::string(isIp(n) ? "IP:" : "DNS:") + n;
  auto* ca = static_cast<X509*>(caCert_);
  bool ok = cert != nullptr && X509_set_issuer_name(cert, X509_get_subject_name(ca)) == 1 &&
            addExtension(cert, ca, NID_basic_constraints, "critical,CA:FALSE") &&
            (sans.empty() || addExtension(cert, ca, NID_subject_alt_name, sans)) &&
            X509_sign(cert, static_cast<EVP_PKEY*>(caKey_), EVP_sha256()) != 0 &&
            writePem(file(name + ".crt"), cert, nullptr) && writePem(file(name + ".key"), nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) error_ = "cannot issue " + name;
  return ok;
}

}  // namespace xnt
