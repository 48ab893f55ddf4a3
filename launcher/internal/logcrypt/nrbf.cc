#include "launcher/internal/logcrypt/nrbf.h"

#include <algorithm>

namespace kestru::logcrypt {
namespace {

void AppendInt32(std::vector<std::uint8_t>& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}

}  // namespace

std::vector<std::uint8_t> RecordHeader(std::uint32_t data_length) {
  std::vector<std::uint8_t> out;
  out.reserve(kRecordHeaderBytes);
  out.push_back(0x00);   // serialisation header
  AppendInt32(out, 1);   // root object id
  AppendInt32(out, -1);  // header id
  AppendInt32(out, 1);   // major version
  AppendInt32(out, 0);   // minor version
  out.push_back(0x0F);   // array of a single primitive type
  AppendInt32(out, 1);   // object id
  AppendInt32(out, static_cast<std::int32_t>(data_length));
  out.push_back(0x02);  // primitive type: byte
  return out;
}

std::vector<std::uint8_t> BinaryFormatterBytes(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out = RecordHeader(static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(kMessageEnd);
  return out;
}

std::expected<ParsedRecord, std::string> ParseRecord(std::span<const std::uint8_t> in) {
  if (in.size() < kRecordOverheadBytes) return std::unexpected("logcrypt: truncated record");
  const std::uint32_t n =
      static_cast<std::uint32_t>(in[22]) | static_cast<std::uint32_t>(in[23]) << 8 |
      static_cast<std::uint32_t>(in[24]) << 16 | static_cast<std::uint32_t>(in[25]) << 24;
  const std::vector<std::uint8_t> expected = RecordHeader(n);
  if (!std::equal(expected.begin(), expected.end(), in.begin())) {
    return std::unexpected("logcrypt: not a byte-array record");
  }
  if (n > in.size() - kRecordOverheadBytes) return std::unexpected("logcrypt: truncated record");
  if (in[kRecordHeaderBytes + n] != kMessageEnd)
    return std::unexpected("logcrypt: record has no end");
  return ParsedRecord{in.subspan(kRecordHeaderBytes, n), kRecordOverheadBytes + n};
}

}  // namespace kestru::logcrypt
