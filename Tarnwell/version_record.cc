#include "Tarnwell/version_record.h"

#include <algorithm>
#include <cctype>

namespace kestru::tarnwell {
namespace {

constexpr std::size_t kMaxField = 0xFFFF;

void PutU16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void PutU32(std::string& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetLE(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return v;
}

bool SameKey(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

void PutField(std::string& out, std::string_view field) {
  field = field.substr(0, kMaxField);
  PutU16(out, field.size());
  out += field;
}

}  // namespace

std::string EncodeVersionRecord(const VersionValues& values) {
  std::string block;
  for (const auto& [key, value] : values) {
    PutField(block, key);
    PutField(block, value);
  }
  std::string out = block;
  PutU32(out, block.size());
  out += kVersionMagic;
  return out;
}

std::expected<std::uint32_t, Code> VersionBlockSize(std::string_view trailer) {
  if (trailer.size() != kVersionTrailerSize || !trailer.ends_with(kVersionMagic)) {
    return std::unexpected(kErrorResourceTypeNotFound);
  }
  return GetLE(trailer, 0, 4);
}

std::expected<std::string, Code> QueryVersionValue(std::string_view block, std::string_view key) {
  std::size_t at = 0;
  const auto field = [&]() -> std::expected<std::string_view, Code> {
    if (block.size() - at < 2) return std::unexpected(kErrorInvalidData);
    const std::size_t size = GetLE(block, at, 2);
    at += 2;
    if (block.size() - at < size) return std::unexpected(kErrorInvalidData);
    const auto value = block.substr(at, size);
    at += size;
    return value;
  };
  while (at < block.size()) {
    const auto name = field();
    if (!name) return std::unexpected(name.error());
    const auto value = field();
    if (!value) return std::unexpected(value.error());
    if (SameKey(*name, key)) return std::string(*value);
  }
  return std::unexpected(kErrorResourceTypeNotFound);
}

}  // namespace kestru::tarnwell
