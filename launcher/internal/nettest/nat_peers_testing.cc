#include "launcher/internal/nettest/nat_peers_testing.h"

#include <stdlib.h>

#include <fstream>

#include "tests/support/child.h"

namespace kestru::nettest::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Whether `listing` (ss output) has a socket bound to `endpoint`, where a
// "*" address stands for any.
bool listens(const std::string& listing, const std::string& endpoint) {
  const auto colon = endpoint.rfind(':');
  const std::string port = endpoint.substr(colon);
  const std::string address = endpoint.substr(0, colon);
  std::size_t at = 0;
  while ((at = listing.find(port + " ", at)) != std::string::npos) {
    const auto start = listing.rfind(' ', at);
    const std::string local = listing.substr(start + 1, at - start - 1);
    if (address == "*" || local == address) return true;
    ++at;
  }
  return false;
}

}  // namespace

std::string PeersUnavailable() {
  for (const char* program : {"turnserver", "miniupnpd", "ss"}) {
    if (testnet::Run({"sh", "-c", std::string("command -v ") + program}) != 0) {
      return std::string(program) + " is not installed";
    }
  }
  return {};
}

NamespacedProcess::NamespacedProcess() = default;

// The child goes before the directory it writes into.
NamespacedProcess::~NamespacedProcess() { child_.reset(); }

bool NamespacedProcess::Start(const testnet::Namespace& ns, const std::vector<std::string>& argv,
                              const std::vector<std::string>& udp,
                              const std::vector<std::string>& tcp) {
  if (dir().empty()) return false;
  std::vector<std::string> args{"netns", "exec", ns.name()};
  args.insert(args.end(), argv.begin(), argv.end());
  child_ = std::make_unique<kestru::testing::Child>(
      "ip", args, std::map<std::string, std::string>{}, (dir() / "output").string(),
      kestru::testing::SpawnOptions{.nullInput = true, .searchPath = true});
  if (child_->pid() < 0) return false;
  return kestru::testing::WaitFor(
      [&] {
        std::string u, t;
        ns.Exec({"ss", "-Hlun"}, &u);
        ns.Exec({"ss", "-Hltn"}, &t);
        for (const auto& e : udp) {
          if (!listens(u, e)) return false;
        }
        for (const auto& e : tcp) {
          if (!listens(t, e)) return false;
        }
        return true;
      },
      10s);
}

std::string NamespacedProcess::Output() const {
  return kestru::testing::ReadFile(dir() / "output");
}

Coturn::Coturn(const testnet::Namespace& ns, const CoturnOptions& o) {
  const std::string dir = process_.dir().string();
  const std::uint16_t alt = o.altPort != 0 ? o.altPort : static_cast<std::uint16_t>(o.port + 1);
  // No configuration file, STUN only, UDP only, no telnet console; its
  // database, pid file and log stay in the scratch directory.
  std::vector<std::string> argv{"turnserver",
                                "-n",
                                "--stun-only",
                                "--no-tcp",
                                "--no-tls",
                                "--no-dtls",
                                "--no-cli",
                                "--listening-port",
                                std::to_string(o.port),
                                "--alt-listening-port",
                                std::to_string(alt),
                                "--db",
                                dir + "/turndb",
                                "--pidfile",
                                dir + "/turnserver.pid",
                                "--log-file",
                                "stdout",
                                "--simple-log"};
  std::vector<std::string> udp;
  for (const auto& a : o.addresses) {
    argv.insert(argv.end(), {"--listening-ip", a});
    udp.push_back(a + ":" + std::to_string(o.port));
    if (o.addresses.size() > 1) udp.push_back(a + ":" + std::to_string(alt));
  }
  ok_ = process_.Start(ns, argv, udp, {});
}

Miniupnpd::Miniupnpd(const testnet::Namespace& router, const MiniupnpdOptions& o) {
  // The chains it adds its port mappings to; forwarding stays open.
  const int chains = router.Exec(
      {"nft",
       "add table inet filter; "
       "add chain inet filter forward { type filter hook forward priority 0; policy accept; }; "
       "add chain inet filter miniupnpd; add rule inet filter forward jump miniupnpd; "
       "add chain inet filter prerouting { type nat hook prerouting priority -100; }; "
       "add chain inet filter prerouting_miniupnpd; "
       "add rule inet filter prerouting jump prerouting_miniupnpd; "
       "add chain inet filter postrouting { type nat hook postrouting priority 100; }; "
       "add chain inet filter postrouting_miniupnpd; "
       "add rule inet filter postrouting jump postrouting_miniupnpd"});
  if (chains != 0) return;
  const fs::path conf = process_.dir() / "miniupnpd.conf";
  {
    std::ofstream out(conf);
    out << "ext_ifname=" << o.wanInterface << "\n"
        << "listening_ip=" << o.lanAddress << "\n"
        << "http_port=" << o.httpPort << "\n"
        << "enable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\nsystem_uptime=yes\n"
        << "uuid=6f1d2c3e-5a4b-4c7d-9e8f-0a1b2c3d4e5f\n"
        << "lease_file=" << (process_.dir() / "leases").string() << "\n";
    if (!o.stunServer.empty()) {
      out << "ext_perform_stun=yes\next_stun_host=" << o.stunServer << "\next_stun_port=3478\n";
    }
    out << "allow 1024-65535 0.0.0.0/0 1024-65535\n";
    if (!out) return;
  }
  ok_ = process_.Start(
      router,
      {"miniupnpd", "-d", "-f", conf.string(), "-P", (process_.dir() / "miniupnpd.pid").string()},
      {"*:1900"}, {"*:" + std::to_string(o.httpPort)});
}

}  // namespace kestru::nettest::testing
