#include "launcher/internal/logcrypt/rsa.h"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>

namespace kestru::logcrypt {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn FromBytes(std::span<const std::uint8_t> bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// base^exp mod m, big-endian, left-padded to `k` bytes.
std::expected<std::vector<std::uint8_t>, std::string> ModExp(std::span<const std::uint8_t> base,
                                                             std::span<const std::uint8_t> exp,
                                                             std::span<const std::uint8_t> mod,
                                                             std::size_t k) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn b = FromBytes(base), e = FromBytes(exp), m = FromBytes(mod), r(BN_new());
  if (!ctx || !b || !e || !m || !r) return std::unexpected("logcrypt: out of memory");
  if (BN_is_zero(m.get()) || BN_cmp(b.get(), m.get()) >= 0) {
    return std::unexpected("logcrypt: input exceeds modulus");
  }
  if (BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()) != 1 ||
      static_cast<std::size_t>(BN_num_bytes(r.get())) > k) {
    return std::unexpected("logcrypt: modular exponentiation failed");
  }
  std::vector<std::uint8_t> out(k);
  BN_bn2binpad(r.get(), out.data(), static_cast<int>(k));
  return out;
}

// Random bytes none of which is zero; zeros are drawn again.
std::expected<void, std::string> FillNonZero(std::span<std::uint8_t> out, RandomSource& random) {
  if (auto filled = random.Fill(out); !filled) return filled;
  for (auto& b : out) {
    while (b == 0) {
      if (auto filled = random.Fill(std::span(&b, 1)); !filled) return filled;
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> EzrsaEncrypt(
    std::span<const std::uint8_t> chunk, const PublicKey& key, std::size_t k,
    RandomSource& random) {
  if (k < chunk.size() + 3 + 8) return std::unexpected("logcrypt: input too long");
  std::vector<std::uint8_t> em(k);
  em[0] = 0x00;
  em[1] = 0x02;
  const std::size_t pad = k - 3 - chunk.size();
  if (auto filled = FillNonZero(std::span(em).subspan(2, pad), random); !filled) {
    return std::unexpected(filled.error());
  }
  em[2 + pad] = 0x00;
  std::copy(chunk.begin(), chunk.end(), em.begin() + static_cast<std::ptrdiff_t>(3 + pad));
  return ModExp(em, key.e, key.n, k);
}

std::expected<std::vector<std::uint8_t>, std::string> EncryptBytes(
    std::span<const std::uint8_t> data, const PublicKey& key, int bits, RandomSource& random) {
  const std::size_t k = static_cast<std::size_t>(bits) / 8;
  if (k < 42 + 1) return std::unexpected("logcrypt: input too long");
  const std::size_t step = k - 42;
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at <= data.size(); at += step) {
    auto block = EzrsaEncrypt(data.subspan(at, std::min(step, data.size() - at)), key, k, random);
    if (!block) return block;
    out.insert(out.end(), block->begin(), block->end());
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> RsaDecryptRaw(
    std::span<const std::uint8_t> block, const PrivateKey& key) {
  return ModExp(block, key.d, key.n, block.size());
}

std::expected<std::vector<std::uint8_t>, std::string> UnpadBlock(std::span<const std::uint8_t> em) {
  if (em.size() < 11 || em[0] != 0x00 || em[1] != 0x02) {
    return std::unexpected("logcrypt: not a block of type 2");
  }
  const auto zero = std::find(em.begin() + 2, em.end(), 0x00);
  if (zero == em.end() || zero - (em.begin() + 2) < 8) {
    return std::unexpected("logcrypt: bad block padding");
  }
  return std::vector<std::uint8_t>(zero + 1, em.end());
}

}  // namespace kestru::logcrypt
