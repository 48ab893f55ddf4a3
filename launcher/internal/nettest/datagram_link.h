#pragma once

// A connected UDP socket to one relay, below a narrow interface so that the
// readers and senders of the relay diagnostics can be tried without a
// network. The network's complaints about earlier datagrams (an ICMP port,
// host or network unreachable, or administratively prohibited answer) come
// back from receive as errors; they say nothing about later datagrams, so a
// reader notes them and reads on. Only close ends a reader.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "launcher/internal/logging/logger.h"
#include "launcher/internal/nettest/address.h"

namespace kestru::nettest {

struct PingdEndpoint {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const PingdEndpoint&, const PingdEndpoint&) = default;
};

class DatagramLink {
 public:
  using Clock = std::chrono::steady_clock;

  struct Datagram {
    std::size_t size = 0;  // bytes placed in the buffer (the rest is cut off)
    Clock::time_point arrived;
  };
  // Why a receive gave no datagram.
  struct ReceiveError {
    bool closed = false;  // close was called: the reader ends
    int code = 0;         // otherwise the system's error number
  };

  virtual ~DatagramLink() = default;
  // Sends one datagram; false when it did not leave.
  virtual bool send(std::span<const std::uint8_t> datagram) = 0;
  // Blocks until a datagram arrives, the network reports an error, or the
  // link is closed. Called from one reader thread at a time.
  virtual std::expected<Datagram, ReceiveError> receive(std::span<std::uint8_t> buffer) = 0;
  // Ends the current and every later receive. Safe from any thread.
  virtual void close() = 0;
};

// Opens a connected UDP socket to `to`; the error text otherwise.
std::expected<std::unique_ptr<DatagramLink>, std::string> dialDatagramLink(const PingdEndpoint& to);

// Logs each kind of network error a reader meets once (at info), so a
// firewall that rejects for a while leaves one line, not one per datagram.
class NetworkErrorNotes {
 public:
  NetworkErrorNotes(logging::Logger log, std::string what)
      : log_(std::move(log)), what_(std::move(what)) {}
  void note(int code);

 private:
  logging::Logger log_;
  std::string what_;
  std::mutex mu_;
  std::set<int> seen_;
};

}  // namespace kestru::nettest
