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
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/nettest/address.h"
#include "launcher/internal/nettest/datagram_link.h"
#include "launcher/internal/nettest/schedule.h"

namespace kestru::nettest {

class PingdConn {
 public:
  // A probe that was sent and may still be waiting for its reply.
  class Pending;

  // Opens a connected UDP socket to `to` in mode `kind` (kPlainEcho or a
  // forward kind) and starts its reader. Network errors the reader meets are
  // noted in `log`, once per kind.
  static std::expected<std::unique_ptr<PingdConn>, std::string> dial(
      const PingdEndpoint& to, std::uint8_t kind, const logging::Logger& log = {});
  // The same over a link that is already open.
  static std::expected<std::unique_ptr<PingdConn>, std::string> start(
      std::unique_ptr<DatagramLink> link, std::uint8_t kind, const logging::Logger& log = {});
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

  // Waits for the reply to `pending` until `until` at most (sooner once ctx
  // ends) and keeps waiting for it when none came, so that one thread can
  // look after many probes: the outcome once the reply came (unanswered when
  // it came after `timeout` or the send failed), none while it may still
  // come.
  std::optional<ProbeOutcome> poll(const ctx::Context& ctx, Pending& pending,
                                   ctx::Clock::time_point until, std::chrono::microseconds timeout);
  // Stops waiting for `pending`; a late reply is dropped.
  void forget(const Pending& pending);

  // Closes the socket; the reader ends. Probes still waiting time out.
  void Close();

  std::uint8_t kind() const { return kind_; }

 private:
  PingdConn(std::unique_ptr<DatagramLink> link, std::uint8_t kind, const logging::Logger& log);
  void read();

  const std::unique_ptr<DatagramLink> link_;
  const std::uint8_t kind_;
  NetworkErrorNotes errors_;
  std::mutex mu_;
  std::map<std::uint16_t, std::shared_ptr<Pending>> wait_;
  std::uint16_t next_ = 0;
  std::thread reader_;
  std::once_flag closed_;
};

}  // namespace kestru::nettest
