#pragma once

// Standard Base64 with padding (RFC 4648 section 4), the one codec for
// protocol bodies, key files and byte fields.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestru::text {

std::string Base64(std::string_view bytes);

// Why text did not decode: its length is no multiple of four, or the byte at
// `offset` is outside the alphabet (padding counts as outside except at the
// very end).
struct Base64Error {
  enum class Kind { kLength, kByte };
  Kind kind;
  std::size_t offset;
};

// The inverse of Base64; strict: no line breaks, no missing padding.
std::expected<std::string, Base64Error> DecodeBase64(std::string_view text);

}  // namespace kestru::text
