#pragma once

// One ICMP echo, the way the diagnostics need it: chosen TTL, optional
// do-not-fragment, a fixed payload pattern, and the address of a router that
// reports an expired time-to-live.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/nettest/address.h"
#include "launcher/internal/nettest/fd.h"
#include "launcher/internal/nettest/schedule.h"

namespace kestru::nettest {

// Status numbers of an echo, as the page and the diagnostics know them.
namespace icmpstatus {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kDestNetUnreachable = 11002;
inline constexpr std::uint32_t kDestHostUnreachable = 11003;
inline constexpr std::uint32_t kDestProtUnreachable = 11004;
inline constexpr std::uint32_t kDestPortUnreachable = 11005;
inline constexpr std::uint32_t kPacketTooBig = 11009;
inline constexpr std::uint32_t kTimedOut = 11010;
inline constexpr std::uint32_t kTtlExpiredTransit = 11013;
inline constexpr std::uint32_t kGeneralFailure = 11050;
}  // namespace icmpstatus

struct EchoReply {
  std::uint32_t status = icmpstatus::kTimedOut;
  // Who answered (the target, or a router); none on a timeout.
  std::optional<IpAddress> from;
  // Measured around the exchange on the local clock.
  double elapsedMs = 0;
};

// Byte i of an echo payload: "abcdefghijklmnopqrstuvw" repeated.
inline char echoPayloadByte(std::size_t i) { return static_cast<char>('a' + i % 23); }

// Sends one echo with `size` payload bytes and waits up to `timeout` (at
// least 1 ms, whole milliseconds) for its answer, or until ctx ends. ttl 0 means the default of
// 128. IPv6 targets get the error "unsupported" and nothing is sent.
std::expected<EchoReply, std::string> icmpEcho(const ctx::Context& ctx, const IpAddress& ip,
                                               int size, int ttl, bool dontFragment,
                                               std::chrono::microseconds timeout);

// Echoes to one IPv4 address from one socket, any number in flight at once,
// told apart by their sequence numbers. Not thread-safe: one owner drives it.
class EchoSocket {
 public:
  struct Answer {
    std::uint16_t seq = 0;
    EchoReply reply;
  };

  // An echo socket for `size` payload bytes, ttl (0: 128) and the
  // do-not-fragment flag. IPv6 targets get the error "unsupported".
  static std::expected<std::unique_ptr<EchoSocket>, std::string> Open(const IpAddress& ip, int size,
                                                                      int ttl, bool dontFragment);

  // Sends echo `seq` now. The reply at once when the system refused to send
  // it (too big, no route), else none: its answer comes through Drain.
  std::expected<std::optional<EchoReply>, std::string> Send(std::uint16_t seq);
  // Waits until `until` at most for something to read (or an error).
  void WaitReadable(std::chrono::steady_clock::time_point until) const;
  // The answers that have arrived, without waiting; each echo's time runs
  // from its own send.
  std::vector<Answer> Drain();
  // Stops waiting for echo `seq`; a late answer is then dropped.
  void Forget(std::uint16_t seq);

 private:
  EchoSocket(UniqueFd fd, bool raw, std::uint16_t id, const std::array<std::uint8_t, 4>& to,
             int size);
  std::optional<Answer> answerTo(std::uint16_t seq, EchoReply reply);

  UniqueFd fd_;
  bool raw_ = false;
  std::uint16_t id_ = 0;
  std::array<std::uint8_t, 4> to_{};
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> buffer_;
  std::map<std::uint16_t, std::chrono::steady_clock::time_point> sent_;
};

// ICMP echo probes for runProbes: probe i is echo i + 1 on one socket.
// `judge` says whether a reply counts as an answer (and may note who sent
// it); it runs on the run's thread.
class EchoProbes final : public ProbeChannel {
 public:
  using Judge = std::function<bool(const EchoReply&)>;
  EchoProbes(std::unique_ptr<EchoSocket> socket, Judge judge);

  void Send(int index) override;
  std::vector<Finished> Collect(const ctx::Context& ctx, ctx::Clock::time_point until) override;
  void Forget(int index) override;

 private:
  std::unique_ptr<EchoSocket> socket_;
  Judge judge_;
  std::vector<Finished> ready_;  // finished as they were sent
};

}  // namespace kestru::nettest
