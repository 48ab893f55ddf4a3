#pragma once

// The source of key material and padding bytes, behind an interface so tests
// can make it fail.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace kestru::logcrypt {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with cryptographically secure random bytes.
  virtual std::expected<void, std::string> Fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's generator through OpenSSL; shared and thread-safe.
std::shared_ptr<RandomSource> SystemRandom();

}  // namespace kestru::logcrypt
