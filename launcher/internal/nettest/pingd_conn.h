#pragma once

// One UDP association with one relay's probe service: a connected socket,
// a reader on a thread of its own, and the probes waiting for their replies
// by id. Closing the connection (or destroying it) ends and joins the reader.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/nettest/address.h"
#include "launcher/internal/nettest/schedule.h"

namespace kestru::nettest {

struct PingdEndpoint {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const PingdEndpoint&, const PingdEndpoint&) = default;
};

class PingdConn {
 public:
  // A probe that was sent and may still be waiting for its reply.
  class Pending;

  // Opens a connected UDP socket to `to` in mode `kind` (kPlainEcho or a
  // forward kind) and starts its reader.
  static std::expected<std::unique_ptr<PingdConn>, std::string> dial(const PingdEndpoint& to,
                                                                     std::uint8_t kind);
  ~PingdConn();
  PingdConn(const PingdConn&) = delete;
  PingdConn& operator=(const PingdConn&) = delete;

  // One probe: an echo, or on a forward connection the request to probe
  // `forward`. Answered when the reply came within `timeout` of the send and
  // before `ctx` ended; an echo's RTT is measured here, a forward's is the
  // relay's own figure and counts only above 0.1 ms.
  ProbeOutcome probe(const ctx::Context& ctx, std::array<std::uint8_t, 4> forward,
                     std::chrono::microseconds timeout);

  // The same in two steps, so that one caller can have several probes on
  // different connections in flight at once.
  std::shared_ptr<Pending> send(std::array<std::uint8_t, 4> forward);
  ProbeOutcome await(const ctx::Context& ctx, Pending& pending, std::chrono::microseconds timeout);

  // Closes the socket; the reader ends. Probes still waiting time out.
  void Close();

  std::uint8_t kind() const { return kind_; }

 private:
  PingdConn(int fd, int wake_fd, std::uint8_t kind);
  void read();

  const int fd_;
  const int wakeFd_;  // an eventfd that tells the reader to end
  const std::uint8_t kind_;
  std::mutex mu_;
  std::map<std::uint16_t, std::shared_ptr<Pending>> wait_;
  std::uint16_t next_ = 0;
  std::thread reader_;
  std::once_flag closed_;
};

}  // namespace kestru::nettest
