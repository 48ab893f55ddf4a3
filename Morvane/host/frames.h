#pragma once

// The frames that carry control requests over the host's socket. A request
// is `u32 control code, u32 input length, u32 output capacity` followed by
// the input bytes; a reply is `u32 completion status, u32 bytes returned`
// followed by that many output bytes. All integers are little-endian.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestru::morvane::host {

constexpr std::size_t kRequestHeaderBytes = 12;
constexpr std::size_t kReplyHeaderBytes = 8;
// Larger inputs or output buffers are refused: the host would have to hold
// them in memory, and no control code needs more than a few kilobytes.
constexpr std::uint32_t kMaxBufferBytes = 1u << 20;

struct RequestHeader {
  std::uint32_t code;
  std::uint32_t inputLength;
  std::uint32_t outputCapacity;
};

// The header at the start of `bytes`; nullopt while fewer than 12 bytes are there.
std::optional<RequestHeader> ParseRequestHeader(std::span<const std::uint8_t> bytes);
bool WithinLimits(const RequestHeader& header);

std::vector<std::uint8_t> EncodeRequest(std::uint32_t code, std::span<const std::uint8_t> input,
                                        std::uint32_t output_capacity);
std::vector<std::uint8_t> EncodeReply(std::uint32_t status, std::span<const std::uint8_t> output);

}  // namespace kestru::morvane::host
