#pragma once

// A small RFC 5780 STUN server for tests: Binding requests on up to four
// sockets (primary and alternate address × primary and alternate port),
// answered with XOR-MAPPED-ADDRESS, OTHER-ADDRESS (or the older
// CHANGED-ADDRESS) and RESPONSE-ORIGIN, from the socket a CHANGE-REQUEST
// names. Without an alternate address it is a plain server.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kestru::nettest::testing {

struct StunPeerOptions {
  std::string primary{};    // IPv4 or IPv6 literal
  std::string alternate{};  // empty: a plain server (no alternate sockets)
  std::uint16_t port = 3478;
  std::uint16_t altPort = 3479;
  // Also listen on the primary address's alternate port (a plain server's
  // second port).
  bool primaryAltPort = false;
  bool changedAddressOnly = false;  // CHANGED-ADDRESS instead of OTHER-ADDRESS
  // Stated alternate address instead of the real one (e.g. the primary).
  std::string claimedAlternate{};
};

class StunPeer {
 public:
  // Binds in the calling thread's network namespace.
  explicit StunPeer(StunPeerOptions o);
  ~StunPeer();
  StunPeer(const StunPeer&) = delete;
  StunPeer& operator=(const StunPeer&) = delete;
  bool ok() const { return ok_; }
  int answered() const { return answered_; }

 private:
  void serve();
  StunPeerOptions o_;
  // [ip index * 2 + port index]; -1 when not open.
  int fds_[4] = {-1, -1, -1, -1};
  int wake_ = -1;
  bool ok_ = false;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace kestru::nettest::testing
