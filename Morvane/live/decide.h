#pragma once

// One queued packet's fate: the packet becomes the classify call of the
// connect-redirect, datagram or inbound-packet layer of the simulated machine
// that holds the driver, and the result becomes a verdict. A connect rewrite
// becomes a translation entry and the packet's mark; a block, a drop; an
// injected copy, the packet's new bytes (IP header fixed up as the stack
// would).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Morvane/live/nfqueue.h"
#include "Morvane/live/sockets.h"
#include "Morvane/sim/sim.h"

namespace kestru::morvane::live {

struct Decision {
  Verdict verdict = Verdict::kAccept;
  std::optional<std::uint32_t> mark;
  std::vector<std::uint8_t> payload;  // empty: the packet as it was
};

class PacketDecider {
 public:
  using FindOwner = std::function<std::optional<SocketOwner>(const SocketKey&)>;
  // Sends the connection from `source_port` to `address:port` (network-order
  // address, host-order port); whether that took.
  using AddRedirect = std::function<bool(std::uint8_t protocol, std::uint16_t source_port,
                                         std::uint32_t address, std::uint16_t port)>;

  PacketDecider(sim::Machine& machine, FindOwner find_owner, AddRedirect add_redirect,
                unsigned loopback_index);
  ~PacketDecider();
  PacketDecider(PacketDecider&&) noexcept;

  Decision Decide(const QueuedPacket& packet);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestru::morvane::live
