#pragma once

// Reads an encrypted log file back with the private key: for support and
// for tests of the writer.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "launcher/internal/logcrypt/key.h"

namespace kestru::logcrypt {

struct DecryptedFile {
  std::vector<std::uint8_t> key;  // the AES-256 key
  std::vector<std::uint8_t> iv;
  std::string text;  // the log text, padding removed
};

std::expected<DecryptedFile, std::string> DecryptFile(std::span<const std::uint8_t> file,
                                                      const PrivateKey& key);

}  // namespace kestru::logcrypt
