#pragma once

// One encrypted log file. The file is three byte-array records: the AES key
// and the IV, each wrapped with the RSA public key, then the AES-256-CBC
// cipher text of all text written so far with ISO 10126 padding. Every flush
// replaces the whole file, so any version a reader finds is complete.
//
// Key and IV stay fixed for the file, so the cipher blocks of complete plain
// blocks never change: they are kept, and a flush encrypts only the new text
// and the final padded block.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/logcrypt/file_store.h"
#include "launcher/internal/logcrypt/key.h"
#include "launcher/internal/logcrypt/random.h"

namespace kestru::logcrypt {

inline constexpr std::size_t kAesBlockBytes = 16;
inline constexpr std::size_t kAesKeyBytes = 32;

struct WriterEnv {
  std::shared_ptr<FileStore> files = SystemFileStore();
  std::shared_ptr<RandomSource> random = SystemRandom();
};

class Writer {
 public:
  // Makes a fresh key and IV, wraps them and writes the empty file at once;
  // a failure of that first write is returned.
  static std::expected<std::unique_ptr<Writer>, std::string> Create(std::string path,
                                                                    const PublicKey& key,
                                                                    WriterEnv env = {});
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Closes (writing the last state) when still open.
  ~Writer();

  // Keeps `bytes` for the next flush; fails once closed.
  std::expected<std::size_t, std::string> Write(std::string_view bytes);
  // Bytes of text accepted so far.
  std::int64_t Size() const;
  // Writes the file when text arrived since the last successful flush. On
  // failure the text is kept and the next flush tries again.
  std::expected<void, std::string> Flush();
  // Flushes once more and refuses further writes; closing again succeeds.
  std::expected<void, std::string> Close();

  const std::string& path() const { return path_; }

 private:
  struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  using Block = std::array<std::uint8_t, kAesBlockBytes>;

  Writer(std::string path, WriterEnv env, std::vector<std::uint8_t> prefix,
         std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher, const Block& iv);

  std::expected<void, std::string> flushLocked();
  std::expected<void, std::string> appendBlocksLocked(std::string_view blocks);
  std::expected<void, std::string> encryptLocked(std::span<const std::uint8_t> plain,
                                                 std::uint8_t* out, Block& chain);

  const std::string path_;
  const WriterEnv env_;
  const std::vector<std::uint8_t> prefix_;  // the two wrapped-key records

  // Guards the text handed in by Write; never held across I/O.
  mutable std::mutex mu_;
  std::string pending_;  // text not yet in cipher_: the last partial block and new text
  std::int64_t size_ = 0;
  bool dirty_ = true;
  bool closed_ = false;

  // Serialises flushes; guards the cipher state and the file. Taken before mu_.
  std::mutex flushMu_;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipherCtx_;
  // The cipher text of every complete plain block, in fixed-size chunks so
  // that growing it never copies what is already there.
  static constexpr std::size_t kChunkBytes = 1 << 20;
  std::vector<std::vector<std::uint8_t>> cipher_;
  std::size_t cipherSize_ = 0;
  Block chain_;  // the last cipher block (the IV before the first)
};

}  // namespace kestru::logcrypt
