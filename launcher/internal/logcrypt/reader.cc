#include "launcher/internal/logcrypt/reader.h"

#include <openssl/evp.h>

#include <memory>

#include "launcher/internal/logcrypt/nrbf.h"
#include "launcher/internal/logcrypt/rsa.h"
#include "launcher/internal/logcrypt/writer.h"

namespace kestru::logcrypt {
namespace {

// The message of every RSA block in `data`, concatenated.
std::expected<std::vector<std::uint8_t>, std::string> Unwrap(std::span<const std::uint8_t> data,
                                                             const PrivateKey& key) {
  if (data.empty() || data.size() % kBlockBytes != 0) {
    return std::unexpected("logcrypt: wrapped data is not whole RSA blocks");
  }
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at < data.size(); at += kBlockBytes) {
    auto em = RsaDecryptRaw(data.subspan(at, kBlockBytes), key);
    if (!em) return std::unexpected(em.error());
    auto message = UnpadBlock(*em);
    if (!message) return std::unexpected(message.error());
    out.insert(out.end(), message->begin(), message->end());
  }
  return out;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::expected<DecryptedFile, std::string> DecryptFile(std::span<const std::uint8_t> file,
                                                      const PrivateKey& key) {
  std::span<const std::uint8_t> records[3];
  for (auto& record : records) {
    auto parsed = ParseRecord(file);
    if (!parsed) return std::unexpected(parsed.error());
    record = parsed->data;
    file = file.subspan(parsed->consumed);
  }
  if (!file.empty()) return std::unexpected("logcrypt: data after the last record");

  DecryptedFile out;
  auto aes_key = Unwrap(records[0], key);
  if (!aes_key) return std::unexpected(aes_key.error());
  auto iv = Unwrap(records[1], key);
  if (!iv) return std::unexpected(iv.error());
  if (aes_key->size() != kAesKeyBytes || iv->size() != kAesBlockBytes) {
    return std::unexpected("logcrypt: wrong key or IV length");
  }
  out.key = std::move(*aes_key);
  out.iv = std::move(*iv);

  const auto cipher = records[2];
  if (cipher.empty() || cipher.size() % kAesBlockBytes != 0) {
    return std::unexpected("logcrypt: cipher text is not whole blocks");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(cipher.size(), '\0');
  int n = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, out.key.data(), out.iv.data()) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(plain.data()), &n, cipher.data(),
                        static_cast<int>(cipher.size())) != 1 ||
      static_cast<std::size_t>(n) != cipher.size()) {
    return std::unexpected("logcrypt: AES decryption failed");
  }
  const auto pad = static_cast<std::uint8_t>(plain.back());
  if (pad < 1 || pad > kAesBlockBytes) return std::unexpected("logcrypt: bad padding");
  plain.resize(plain.size() - pad);
  out.text = std::move(plain);
  return out;
}

}  // namespace kestru::logcrypt
