#pragma once

// A certificate authority made for one test run, and the server
// certificates it issues. Clients trust it through its certificate file,
// never by turning verification off.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>

namespace kestru::httpstest {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// A certificate with its private key.
struct Identity {
  Cert cert;
  Key key;
};

class TestCa {
 public:
  // A fresh self-signed authority named `name` (P-256, valid for a day).
  static std::expected<TestCa, std::string> Create(const std::string& name);

  // A server certificate for 127.0.0.1, ::1 and localhost.
  std::expected<Identity, std::string> IssueServer() const;
  // A client certificate for `name`.
  std::expected<Identity, std::string> IssueClient(const std::string& name) const;
  // A new trust store holding only this authority (for a server that checks
  // client certificates); the caller owns it.
  X509_STORE* NewTrustStore() const;

  // The authority's certificate in PEM form.
  std::string CertPem() const;
  // Writes CertPem() to `path`, for a client's CA file setting.
  std::expected<void, std::string> WriteCertFile(const std::string& path) const;

 private:
  TestCa(Identity self, std::string name) : self_(std::move(self)), name_(std::move(name)) {}
  Identity self_;
  std::string name_;
};

// PEM forms of a certificate and of a private key (PKCS#8).
std::string CertPem(const X509* cert);
std::string KeyPem(const EVP_PKEY* key);

// An authority's certificate in a temporary file, removed with the object.
class CertFile {
 public:
  explicit CertFile(const TestCa& ca);
  ~CertFile();
  CertFile(const CertFile&) = delete;
  CertFile& operator=(const CertFile&) = delete;
  // Empty when the file could not be written.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kestru::httpstest
