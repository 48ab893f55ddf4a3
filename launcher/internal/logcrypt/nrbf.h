#pragma once

// The serialised byte-array record that frames every part of an encrypted
// log file: a binary-formatter stream holding one single-dimensional array
// of bytes (header, array record, data, message end).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kestru::logcrypt {

// Bytes of framing around the data: 27 before it, 1 after it.
inline constexpr std::size_t kRecordHeaderBytes = 27;
inline constexpr std::size_t kRecordOverheadBytes = 28;

// The 27 bytes that precede `data_length` bytes of array data.
std::vector<std::uint8_t> RecordHeader(std::uint32_t data_length);
// The byte that ends every record.
inline constexpr std::uint8_t kMessageEnd = 0x0B;

// The complete record holding `data`.
std::vector<std::uint8_t> BinaryFormatterBytes(std::span<const std::uint8_t> data);

struct ParsedRecord {
  std::span<const std::uint8_t> data;
  std::size_t consumed = 0;  // record length, framing included
};

// Reads one record at the start of `in`, checking every framing byte.
std::expected<ParsedRecord, std::string> ParseRecord(std::span<const std::uint8_t> in);

}  // namespace kestru::logcrypt
