#pragma once

// The development relay: answers echo and forward requests of the relay
// probe protocol on one UDP socket, with the reply faults its options ask
// for. Forwards are answered with a modelled RTT unless real probing was
// asked for.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tools/pingd/options.h"

namespace kestru::pingd {

// The reply to one request datagram, before faults; empty when the
// datagram is not a request. `relayRttUs` is what a forward reports.
std::vector<std::uint8_t> BuildReply(std::span<const std::uint8_t> request, ReplyForm form,
                                     std::uint32_t relayRttUs);

// The modelled RTT for a forward to `ipv4`, in microseconds: fixed when
// the options say so, otherwise a base plus a stable part per address plus
// a little jitter.
std::uint32_t ModelRttUs(const Options& o, std::array<std::uint8_t, 4> ipv4, double jitter01);

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, std::string> Start(const Options& options);
  // Stops receiving, drops replies not yet sent and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Requests answered so far (faults aside).
  std::uint64_t answered() const;
  // Requests received so far whose first byte is `kind` (0xA0 for echo).
  std::uint64_t requests(std::uint8_t kind) const;

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestru::pingd
