#include "launcher/internal/logcrypt/key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>
#include <pugixml.hpp>

#include "launcher/internal/text/base64.h"

namespace kestru::logcrypt {
namespace {

std::string OpenSslError(std::string_view what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return "logcrypt: " + std::string(what) + ": " + buf;
}

// Key files may wrap their Base64; whitespace is skipped.
std::expected<std::vector<std::uint8_t>, std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
  }
  auto bytes = text::DecodeBase64(clean);
  if (!bytes) {
    if (bytes.error().kind == text::Base64Error::Kind::kLength) {
      return std::unexpected("logcrypt: base64: bad length");
    }
    return std::unexpected("logcrypt: base64: illegal data at input byte " +
                           std::to_string(bytes.error().offset));
  }
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::string EncodeBase64(const std::vector<std::uint8_t>& data) {
  return text::Base64(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> XmlNumber(const pugi::xml_node& root,
                                                                const char* name) {
  const pugi::xml_node node = root.child(name);
  if (!node) return std::unexpected(std::string("logcrypt: key has no ") + name);
  auto bytes = DecodeBase64(node.text().get());
  if (bytes && bytes->empty())
    return std::unexpected(std::string("logcrypt: key has an empty ") + name);
  return bytes;
}

std::expected<pugi::xml_node, std::string> KeyRoot(pugi::xml_document& doc, std::string_view xml) {
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return std::unexpected(std::string("logcrypt: key XML: ") + parsed.description());
  pugi::xml_node root = doc.child("RSAKeyValue");
  if (!root) return std::unexpected("logcrypt: key XML has no RSAKeyValue");
  return root;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::expected<std::vector<std::uint8_t>, std::string> PkeyNumber(const EVP_PKEY* pkey,
                                                                 const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &raw) != 1) return std::unexpected(OpenSslError(param));
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

}  // namespace

std::expected<PublicKey, std::string> ParsePublicKeyXML(std::string_view xml) {
  pugi::xml_document doc;
  auto root = KeyRoot(doc, xml);
  if (!root) return std::unexpected(root.error());
  auto n = XmlNumber(*root, "Modulus");
  if (!n) return std::unexpected(n.error());
  auto e = XmlNumber(*root, "Exponent");
  if (!e) return std::unexpected(e.error());
  return PublicKey{std::move(*n), std::move(*e)};
}

std::string PublicKeyXML(const PublicKey& key) {
  return "<RSAKeyValue><Modulus>" + EncodeBase64(key.n) + "</Modulus><Exponent>" +
         EncodeBase64(key.e) + "</Exponent></RSAKeyValue>";
}

std::expected<PrivateKey, std::string> ParsePrivateKey(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return std::unexpected(OpenSslError("private key"));
    Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!pkey) return std::unexpected(OpenSslError("private key"));
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
      return std::unexpected("logcrypt: private key is not an RSA key");
    }
    auto n = PkeyNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    if (!n) return std::unexpected(n.error());
    auto d = PkeyNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
    if (!d) return std::unexpected(d.error());
    return PrivateKey{std::move(*n), std::move(*d)};
  }
  pugi::xml_document doc;
  auto root = KeyRoot(doc, text);
  if (!root) return std::unexpected(root.error());
  auto n = XmlNumber(*root, "Modulus");
  if (!n) return std::unexpected(n.error());
  auto d = XmlNumber(*root, "D");
  if (!d) return std::unexpected(d.error());
  return PrivateKey{std::move(*n), std::move(*d)};
}

std::expected<KeyPair, std::string> GenerateKeyPair(int bits) {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  if (!pkey) return std::unexpected(OpenSslError("key generation"));
  KeyPair pair;
  for (auto [param, out] : {std::pair{OSSL_PKEY_PARAM_RSA_N, &pair.publicKey.n},
                            std::pair{OSSL_PKEY_PARAM_RSA_E, &pair.publicKey.e},
                            std::pair{OSSL_PKEY_PARAM_RSA_D, &pair.privateKey.d}}) {
    auto number = PkeyNumber(pkey.get(), param);
    if (!number) return std::unexpected(number.error());
    *out = std::move(*number);
  }
  pair.privateKey.n = pair.publicKey.n;

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(OpenSslError("private key export"));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  pair.privatePem.assign(data, static_cast<std::size_t>(len));
  return pair;
}

}  // namespace kestru::logcrypt
