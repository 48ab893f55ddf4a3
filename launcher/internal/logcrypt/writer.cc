#include "launcher/internal/logcrypt/writer.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "launcher/internal/logcrypt/nrbf.h"
#include "launcher/internal/logcrypt/rsa.h"

namespace kestru::logcrypt {
namespace {

constexpr std::string_view kClosed = "file already closed";

template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

std::expected<std::unique_ptr<Writer>, std::string> Writer::Create(std::string path,
                                                                   const PublicKey& key,
                                                                   WriterEnv env) {
  Secret<kAesKeyBytes> aes_key;
  Block iv;
  if (auto r = env.random->Fill(aes_key.bytes); !r) return std::unexpected(r.error());
  if (auto r = env.random->Fill(iv); !r) return std::unexpected(r.error());

  auto wrapped_key = EncryptBytes(aes_key.bytes, key, kKeyBits, *env.random);
  if (!wrapped_key) return std::unexpected(wrapped_key.error());
  auto wrapped_iv = EncryptBytes(iv, key, kKeyBits, *env.random);
  if (!wrapped_iv) return std::unexpected(wrapped_iv.error());

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, aes_key.bytes.data(), iv.data()) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected("logcrypt: cannot set up AES-256-CBC");
  }

  std::vector<std::uint8_t> prefix = BinaryFormatterBytes(*wrapped_key);
  const std::vector<std::uint8_t> iv_record = BinaryFormatterBytes(*wrapped_iv);
  prefix.insert(prefix.end(), iv_record.begin(), iv_record.end());

  std::unique_ptr<Writer> writer(
      new Writer(std::move(path), std::move(env), std::move(prefix), std::move(ctx), iv));
  if (auto flushed = writer->Flush(); !flushed) {
    writer->closed_ = true;  // nothing to write on destruction
    return std::unexpected(flushed.error());
  }
  return writer;
}

Writer::Writer(std::string path, WriterEnv env, std::vector<std::uint8_t> prefix,
               std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher, const Block& iv)
    : path_(std::move(path)),
      env_(std::move(env)),
      prefix_(std::move(prefix)),
      cipherCtx_(std::move(cipher)),
      chain_(iv) {}

Writer::~Writer() { (void)Close(); }

std::expected<std::size_t, std::string> Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(std::string(kClosed));
  pending_.append(bytes);
  size_ += static_cast<std::int64_t>(bytes.size());
  dirty_ = true;
  return bytes.size();
}

std::int64_t Writer::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::expected<void, std::string> Writer::Flush() {
  std::lock_guard flush_lock(flushMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
  }
  return flushLocked();
}

std::expected<void, std::string> Writer::Close() {
  std::lock_guard flush_lock(flushMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  return flushLocked();
}

std::expected<void, std::string> Writer::encryptLocked(std::span<const std::uint8_t> plain,
                                                       std::uint8_t* out, Block& chain) {
  if (plain.empty()) return {};
  int n = 0;
  if (EVP_EncryptInit_ex(cipherCtx_.get(), nullptr, nullptr, nullptr, chain.data()) != 1 ||
      EVP_EncryptUpdate(cipherCtx_.get(), out, &n, plain.data(), static_cast<int>(plain.size())) !=
          1 ||
      static_cast<std::size_t>(n) != plain.size()) {
    return std::unexpected("logcrypt: AES encryption failed");
  }
  std::copy_n(out + plain.size() - kAesBlockBytes, kAesBlockBytes, chain.begin());
  return {};
}

std::expected<void, std::string> Writer::appendBlocksLocked(std::string_view blocks) {
  auto rest = std::span(reinterpret_cast<const std::uint8_t*>(blocks.data()), blocks.size());
  while (!rest.empty()) {
    if (cipher_.empty() || cipher_.back().size() == kChunkBytes) {
      cipher_.emplace_back().reserve(kChunkBytes);
    }
    std::vector<std::uint8_t>& chunk = cipher_.back();
    const std::size_t n = std::min(rest.size(), kChunkBytes - chunk.size());
    const std::size_t old_size = chunk.size();
    chunk.resize(old_size + n);  // within the reserved chunk: nothing moves
    if (auto r = encryptLocked(rest.first(n), chunk.data() + old_size, chain_); !r) {
      chunk.resize(old_size);
      // Put the text that is not encrypted back ahead of what came later.
      std::lock_guard lock(mu_);
      pending_.insert(0, reinterpret_cast<const char*>(rest.data()), rest.size());
      return r;
    }
    cipherSize_ += n;
    rest = rest.subspan(n);
  }
  return {};
}

std::expected<void, std::string> Writer::flushLocked() {
  // Take the complete plain blocks out of pending_; only they advance the chain.
  std::string blocks;
  Block last{};
  std::size_t tail = 0;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    const std::size_t whole = pending_.size() / kAesBlockBytes * kAesBlockBytes;
    blocks.assign(pending_, 0, whole);
    pending_.erase(0, whole);
    tail = pending_.size();
    std::copy(pending_.begin(), pending_.end(), last.begin());
    dirty_ = false;
  }
  auto restore_dirty = [this](std::string error) {
    std::lock_guard lock(mu_);
    dirty_ = true;
    return std::unexpected(std::move(error));
  };

  // Committing these blocks is final whatever happens to the write: their
  // cipher text never changes again.
  if (auto r = appendBlocksLocked(blocks); !r) return restore_dirty(r.error());

  // ISO 10126: random filler, then the pad length; a whole block when the
  // text ends on a block boundary.
  const std::size_t pad = kAesBlockBytes - tail;
  if (auto r = env_.random->Fill(std::span(last).subspan(tail, pad - 1)); !r) {
    return restore_dirty(r.error());
  }
  last[kAesBlockBytes - 1] = static_cast<std::uint8_t>(pad);
  Block final_block;
  Block chain = chain_;
  if (auto r = encryptLocked(last, final_block.data(), chain); !r) return restore_dirty(r.error());

  const std::vector<std::uint8_t> header =
      RecordHeader(static_cast<std::uint32_t>(cipherSize_ + kAesBlockBytes));
  const std::uint8_t end = kMessageEnd;
  std::vector<std::span<const std::uint8_t>> parts = {prefix_, header};
  parts.insert(parts.end(), cipher_.begin(), cipher_.end());
  parts.push_back(final_block);
  parts.push_back(std::span(&end, 1));
  if (auto r = env_.files->Replace(path_, parts); !r) {
    return restore_dirty("logcrypt: write " + path_ + ": " + r.error());
  }
  return {};
}

}  // namespace kestru::logcrypt
