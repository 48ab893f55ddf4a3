#include "Morvane/host/frames.h"

namespace kestru::morvane::host {
namespace {

std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::optional<RequestHeader> ParseRequestHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kRequestHeaderBytes) return std::nullopt;
  return RequestHeader{readU32(bytes, 0), readU32(bytes, 4), readU32(bytes, 8)};
}

bool WithinLimits(const RequestHeader& header) {
  return header.inputLength <= kMaxBufferBytes && header.outputCapacity <= kMaxBufferBytes;
}

std::vector<std::uint8_t> EncodeRequest(std::uint32_t code, std::span<const std::uint8_t> input,
                                        std::uint32_t output_capacity) {
  std::vector<std::uint8_t> out;
  out.reserve(kRequestHeaderBytes + input.size());
  appendU32(out, code);
  appendU32(out, static_cast<std::uint32_t>(input.size()));
  appendU32(out, output_capacity);
  out.insert(out.end(), input.begin(), input.end());
  return out;
}

std::vector<std::uint8_t> EncodeReply(std::uint32_t status, std::span<const std::uint8_t> output) {
  std::vector<std::uint8_t> out;
  out.reserve(kReplyHeaderBytes + output.size());
  appendU32(out, status);
  appendU32(out, static_cast<std::uint32_t>(output.size()));
  out.insert(out.end(), output.begin(), output.end());
  return out;
}

}  // namespace kestru::morvane::host
