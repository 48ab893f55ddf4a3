#pragma once

// TCP and UDP probes: a host counts as answering when it completes a
// connection or a reply, and also when it refuses one (it is there, the port
// is closed).

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/nettest/address.h"
#include "launcher/internal/nettest/fd.h"
#include "launcher/internal/nettest/schedule.h"

namespace kestru::nettest {

// A TCP connect within `timeout`; the RTT is the time until it finished or
// failed.
ProbeOutcome tcpProbe(const ctx::Context& ctx, const IpAddress& ip, std::uint16_t port,
                      std::chrono::microseconds timeout);

// One empty datagram and one reply of up to 1500 bytes within `timeout` (or
// the context's deadline when earlier).
ProbeOutcome udpProbe(const ctx::Context& ctx, const IpAddress& ip, std::uint16_t port,
                      std::chrono::microseconds timeout);

// TCP connects or UDP exchanges as runProbes drives them: each probe has a
// socket of its own (so a refusal reaches the probe it answers), and one
// epoll set watches them all on the run's thread. Answered and RTT as for
// tcpProbe and udpProbe.
class SocketProbes final : public ProbeChannel {
 public:
  enum class Kind { kTcp, kUdp };

  static std::expected<std::unique_ptr<SocketProbes>, std::string> Open(Kind kind,
                                                                        const IpAddress& ip,
                                                                        std::uint16_t port);

  void Send(int index) override;
  std::vector<Finished> Collect(const ctx::Context& ctx, ctx::Clock::time_point until) override;
  void Forget(int index) override;

 private:
  struct Probe {
    UniqueFd fd;
    std::chrono::steady_clock::time_point start;
  };
  SocketProbes(Kind kind, const IpAddress& ip, std::uint16_t port, UniqueFd epoll);
  // The outcome of a probe whose socket woke, or none when it has none yet.
  std::optional<ProbeOutcome> finish(const Probe& probe);

  const Kind kind_;
  const IpAddress ip_;
  const std::uint16_t port_;
  UniqueFd epoll_;
  std::map<int, Probe> probes_;
  std::vector<Finished> ready_;  // finished as they were sent
};

// True for a refused or reset connection.
bool isRefused(const std::error_code& error);

}  // namespace kestru::nettest
