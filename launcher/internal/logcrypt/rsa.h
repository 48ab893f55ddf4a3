#pragma once

// RSAES-PKCS1-v1_5 wrapping of the per-file AES key and IV.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "launcher/internal/logcrypt/key.h"
#include "launcher/internal/logcrypt/random.h"

namespace kestru::logcrypt {

// Encrypted files always use 2056-bit blocks, whatever the key says.
inline constexpr int kKeyBits = 2056;
inline constexpr std::size_t kBlockBytes = kKeyBits / 8;

// One RSA block of k bytes holding `chunk` (block type 2 padding).
std::expected<std::vector<std::uint8_t>, std::string> EzrsaEncrypt(
    std::span<const std::uint8_t> chunk, const PublicKey& key, std::size_t k, RandomSource& random);

// `data` in chunks of at most k - 42 bytes, one k-byte block each; a length
// that is an exact multiple of k - 42 ends with a block for an empty chunk.
std::expected<std::vector<std::uint8_t>, std::string> EncryptBytes(
    std::span<const std::uint8_t> data, const PublicKey& key, int bits, RandomSource& random);

// The encoded message inside one block: c^d mod n, big-endian, k bytes.
std::expected<std::vector<std::uint8_t>, std::string> RsaDecryptRaw(
    std::span<const std::uint8_t> block, const PrivateKey& key);

// The message inside an encoded message of block type 2.
std::expected<std::vector<std::uint8_t>, std::string> UnpadBlock(std::span<const std::uint8_t> em);

}  // namespace kestru::logcrypt
