#include "launcher/internal/httpstest/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace kestru::httpstest {
namespace {

std::string OpenSslError(const std::string& what) {
  char buf[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0)
    ERR_error_string_n(code, buf, sizeof buf);
  return what + ": " + buf;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A certificate for `subject_cn` and `key`, not yet signed, valid for a day
// from an hour ago (a little clock skew does not matter).
Cert NewCert(const std::string& subject_cn, EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  serial_bytes[0] &= 0x7f;  // positive
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  const bool ok = serial != nullptr && X509_set_version(cert.get(), 2) == 1 &&
                  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr &&
                  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr &&
                  X509_set_pubkey(cert.get(), key) == 1 &&
                  X509_NAME_add_entry_by_txt(
                      X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                      reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1, 0) == 1;
  BN_free(serial);
  return ok ? std::move(cert) : nullptr;
}

}  // namespace

std::expected<TestCa, std::string> TestCa::Create(const std::string& name) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(OpenSslError("CA key"));
  Cert cert = NewCert(name, key.get());
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      !AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected(OpenSslError("CA certificate"));
  }
  return TestCa(Identity{std::move(cert), std::move(key)}, name);
}

std::expected<Identity, std::string> TestCa::IssueServer() const {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(OpenSslError("server key"));
  Cert cert = NewCert("localhost", key.get());
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(self_.cert.get())) != 1 ||
      !AddExtension(cert.get(), self_.cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), self_.cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(cert.get(), self_.cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), self_.cert.get(), NID_authority_key_identifier, "keyid") ||
      !AddExtension(cert.get(), self_.cert.get(), NID_subject_alt_name,
                    "IP:127.0.0.1,IP:::1,DNS:localhost") ||
      X509_sign(cert.get(), self_.key.get(), EVP_sha256()) == 0) {
    return std::unexpected(OpenSslError("server certificate"));
  }
  return Identity{std::move(cert), std::move(key)};
}

std::expected<Identity, std::string> TestCa::IssueClient(const std::string& name) const {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(OpenSslError("client key"));
  Cert cert = NewCert(name, key.get());
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(self_.cert.get())) != 1 ||
      !AddExtension(cert.get(), self_.cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), self_.cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), self_.cert.get(), NID_ext_key_usage, "clientAuth") ||
      !AddExtension(cert.get(), self_.cert.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(cert.get(), self_.key.get(), EVP_sha256()) == 0) {
    return std::unexpected(OpenSslError("client certificate"));
  }
  return Identity{std::move(cert), std::move(key)};
}

X509_STORE* TestCa::NewTrustStore() const {
  X509_STORE* store = X509_STORE_new();
  if (store != nullptr && X509_STORE_add_cert(store, self_.cert.get()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string CertPem(const X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return BioText(bio.get());
}

std::string KeyPem(const EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  return BioText(bio.get());
}

std::string TestCa::CertPem() const { return httpstest::CertPem(self_.cert.get()); }

std::expected<void, std::string> TestCa::WriteCertFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << CertPem();
  if (!out.flush()) return std::unexpected("cannot write " + path);
  return {};
}

CertFile::CertFile(const TestCa& ca) {
  std::string pattern = "/tmp/kestru-test-ca-XXXXXX.pem";
  if (const char* dir = std::getenv("TMPDIR"); dir && *dir) {
    pattern = std::string(dir) + "/kestru-test-ca-XXXXXX.pem";
  }
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return;
  ::close(fd);
  if (ca.WriteCertFile(pattern)) {
    path_ = pattern;
  } else {
    ::unlink(pattern.c_str());
  }
}

CertFile::~CertFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace kestru::httpstest
