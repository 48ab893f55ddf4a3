// Reads arbitrary bytes as a reply datagram of the relay probe protocol.
// The first byte picks the connection's mode (plain echo, one of the two
// forward kinds, or the byte itself as a kind nobody uses); the rest is the
// datagram. Whatever matches must hold what the matching form promises.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "launcher/internal/nettest/pingd_wire.h"

using namespace kestru::nettest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint8_t kModes[] = {kPlainEcho, kForwardIcmp, kForwardUdp};
  const std::uint8_t mode = data[0] < 3 ? kModes[data[0]] : data[0];
  const std::span<const std::uint8_t> datagram(data + 1, size - 1);
  const auto reply = parseReply(datagram, mode);
  if (!reply) return 0;
  const auto seen = datagram.first(std::min(datagram.size(), kMaxReplyBytes));
  const bool ok = mode == kPlainEcho
                      ? seen.size() >= 6 && seen[0] == 0xA0 && reply->relayRttMs == 0 &&
                            reply->id == (seen[4] << 8 | seen[5])
                      : ((seen[0] == mode && seen.size() >= 16) ||
                         (seen[0] == static_cast<std::uint8_t>(mode - 1) && seen.size() >= 12)) &&
                            reply->id == (seen[2] << 8 | seen[3]) &&
                            std::isfinite(reply->relayRttMs) && reply->relayRttMs >= 0;
  if (!ok) std::abort();
  return 0;
}
