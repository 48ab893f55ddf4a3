#pragma once

// Real NAT-traversal peers run inside a test's namespaces: coturn as a STUN
// server and miniupnpd as a UPnP gateway. Each writes its files under a
// scratch directory of its own and is killed, and the directory removed,
// when the object goes, also after a failed assertion.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/internal/nettest/testnet.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::testing {
class Child;
}

namespace kestru::nettest::testing {

// Why the peers cannot run here (a program missing), or empty.
std::string PeersUnavailable();

// A peer program started inside a namespace, killed at the end.
class NamespacedProcess {
 public:
  NamespacedProcess();
  ~NamespacedProcess();
  NamespacedProcess(const NamespacedProcess&) = delete;
  NamespacedProcess& operator=(const NamespacedProcess&) = delete;

  // Starts argv in ns with its output in the scratch directory, then waits
  // until it listens on every "address:port" of `udp` and `tcp` ("*" for any
  // address); false when it did not within a few seconds.
  bool Start(const testnet::Namespace& ns, const std::vector<std::string>& argv,
             const std::vector<std::string>& udp, const std::vector<std::string>& tcp);
  const std::filesystem::path& dir() const { return dir_.path(); }
  // What the program wrote, for a failure's message.
  std::string Output() const;

 private:
  testsupport::TempDir dir_{"kestru-peer"};
  std::unique_ptr<kestru::testing::Child> child_;
};

struct CoturnOptions {
  // One address: a plain STUN server. Two: RFC 5780 discovery, the second
  // address (with altPort) being the alternate.
  std::vector<std::string> addresses;
  std::uint16_t port = 3478;
  std::uint16_t altPort = 0;  // 0: port + 1
};

// coturn as a STUN-only server.
class Coturn {
 public:
  Coturn(const testnet::Namespace& ns, const CoturnOptions& options);
  bool ok() const { return ok_; }
  std::string Output() const { return process_.Output(); }

 private:
  NamespacedProcess process_;
  bool ok_ = false;
};

struct MiniupnpdOptions {
  std::string wanInterface;  // its external interface
  std::string lanAddress;    // address/prefix it serves
  std::uint16_t httpPort = 5000;
  // A STUN server ("address", port 3478) it asks for its public address;
  // empty: it reports its external interface's address.
  std::string stunServer;
};

// miniupnpd answering SSDP searches and SOAP requests on the LAN side of a
// router namespace, with its nftables chains set up there.
class Miniupnpd {
 public:
  Miniupnpd(const testnet::Namespace& router, const MiniupnpdOptions& options);
  bool ok() const { return ok_; }
  std::string Output() const { return process_.Output(); }

 private:
  NamespacedProcess process_;
  bool ok_ = false;
};

}  // namespace kestru::nettest::testing
