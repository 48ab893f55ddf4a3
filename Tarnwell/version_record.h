#pragma once

// The version record a build appends to the driver file: named text values
// ("\StringFileInfo\040904b0\FileDescription" and the like) that the tool
// reads back to check which build a file is. Layout, at the very end of the
// file: the block (entries of u16 key length, key, u16 value length, value),
// then the block's size as u32, then the 8-byte magic. Little-endian.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tarnwell/errors.h"

namespace kestru::tarnwell {

inline constexpr std::string_view kVersionMagic = "KVERREC1";
inline constexpr std::size_t kVersionTrailerSize = 4 + kVersionMagic.size();
inline constexpr std::string_view kFileDescriptionKey =
    "\\StringFileInfo\\040904b0\\FileDescription";
inline constexpr std::string_view kFileVersionKey = "\\StringFileInfo\\040904b0\\FileVersion";

using VersionValues = std::vector<std::pair<std::string, std::string>>;

// The bytes to append to a file: block and trailer. Keys and values longer
// than 65535 bytes are cut.
std::string EncodeVersionRecord(const VersionValues& values);

// The block size that the trailer (the file's last kVersionTrailerSize bytes)
// announces; kErrorResourceTypeNotFound when the file carries no record.
std::expected<std::uint32_t, Code> VersionBlockSize(std::string_view trailer);

// The value stored under `key` (matched without regard to letter case, as
// version lookups are); kErrorResourceTypeNotFound when absent,
// kErrorInvalidData when the block is malformed.
std::expected<std::string, Code> QueryVersionValue(std::string_view block, std::string_view key);

}  // namespace kestru::tarnwell
