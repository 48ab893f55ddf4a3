#pragma once

// pingd's command line.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kestru::pingd {

enum class ReplyForm { kLong, kShort };

struct Options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 11580;  // 0 picks a free port
  ReplyForm reply = ReplyForm::kLong;

  // Forward requests are answered with a modelled RTT unless `probe` is set;
  // then the relay really sends an ICMP echo or a UDP datagram to the
  // address it was given.
  bool probe = false;
  // The modelled RTT: fixed when set (microseconds, may be 0), otherwise
  // `modelBaseMs` plus a part that depends on the address.
  std::int64_t modelRttUs = -1;
  double modelBaseMs = 20;
  double probeTimeoutMs = 1000;
  // Added to every answered real probe: a short test path (a veth pair
  // answers in microseconds) then reads like a distance, and stays above
  // the clients' floor for a measured RTT.
  double probeAddMs = 0;
  // Where a UDP forward is sent on the probed host.
  std::uint16_t udpProbePort = 11580;

  // Faults on the replies, for showing a bad path.
  double delayMs = 0;       // added to every reply
  double lossPct = 0;       // replies dropped
  double duplicatePct = 0;  // replies sent twice
  double reorderPct = 0;    // replies held back by reorderMs, so later ones pass them
  double reorderMs = 20;
  std::uint32_t seed = 1;
};

// The options, or a message for the user.
std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args);

std::string Usage();

}  // namespace kestru::pingd
