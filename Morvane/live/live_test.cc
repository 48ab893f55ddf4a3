// The driver on the kernel's own traffic: morvane-host --live and the example
// relay in a client namespace, servers in a second one behind a veth pair.
// Root only; every namespace, process and rule goes at the end.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Morvane/driver/records.h"
#include "Morvane/host/frames.h"
#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/nettest/testnet.h"
#include "tests/support/child.h"

namespace kestru::morvane {
namespace {

namespace fs = std::filesystem;
using nettest::testnet::Namespace;

constexpr const char* kClientAddress = "192.0.2.2";
constexpr const char* kServerAddress = "192.0.2.10";
constexpr const char* kProxyPort = "9000";
constexpr const char* kRelayPort = "9001";
// Servers: TCP 7000 and 7002, UDP 7001 and 7003; 7002 and 7003 are excluded.
constexpr const char* kExcludedTcp = "7002";
constexpr const char* kExcludedUdp = "7003";

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = nettest::testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string tag = std::to_string(getpid());
    client_ = std::make_unique<Namespace>("mvlive-c" + tag);
    server_ = std::make_unique<Namespace>("mvlive-s" + tag);
    ASSERT_TRUE(client_->created() && server_->created());
    const std::string c = client_->name();
    const std::string s = server_->name();
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "mvc0", "netns", c, "type", "veth", "peer", "name", "mvs0",
              "netns", s},
             {"ip", "-n", c, "addr", "add", std::string(kClientAddress) + "/24", "dev", "mvc0"},
             {"ip", "-n", s, "addr", "add", std::string(kServerAddress) + "/24", "dev", "mvs0"},
             {"ip", "-n", c, "link", "set", "mvc0", "up"},
             {"ip", "-n", s, "link", "set", "mvs0", "up"},
             {"ip", "-n", c, "link", "set", "lo", "up"},
             {"ip", "-n", s, "link", "set", "lo", "up"}}) {
      ASSERT_EQ(nettest::testnet::Run(command), 0) << command[3];
    }
    dir_ = fs::temp_directory_path() / ("mvlive-" + tag);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // One program under a name the patterns match and one they do not.
    testing::LinkOrCopy(MORVANE_PEER_PATH, dir_ / "gameclient");
    testing::LinkOrCopy(MORVANE_PEER_PATH, dir_ / "otherclient");
    for (const char* service :
         {"tcp-server 7000", "udp-server 7001", "tcp-server 7002", "udp-server 7003"}) {
      const std::string text = service;
      const auto space = text.find(' ');
      servers_.push_back(InNamespace(*server_, MORVANE_PEER_PATH,
                                     {text.substr(0, space), text.substr(space + 1)},
                                     "server" + std::to_string(servers_.size())));
    }
  }

  void TearDown() override {
    relay_.reset();
    host_.reset();
    servers_.clear();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::unique_ptr<testing::Child> InNamespace(const Namespace& ns, const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::string& log,
                                              const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> all = {"netns", "exec", ns.name(), program};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<testing::Child>(
        "ip", all, env, (dir_ / log).string(),
        testing::SpawnOptions{.nullInput = true, .searchPath = true});
  }

  std::string Device() const { return (dir_ / "device.sock").string(); }

  void StartHost() {
    host_ =
        InNamespace(*client_, MORVANE_HOST_PATH, {"--device", Device(), "--live", "7"}, "host.log");
    ASSERT_TRUE(
        testing::WaitFor([&] { return Ruleset().find("MORVANE_CONNECTS") != std::string::npos; },
                         std::chrono::seconds(10)))
        << testing::ReadFile(dir_ / "host.log");
  }

  void StartRelay(const std::string& proxy_port = kProxyPort,
                  const std::string& relay_port = kRelayPort) {
    relay_ = InNamespace(
        *client_, MORVANE_RELAY_PATH,
        {"--device", Device(), "--proxy-port", proxy_port, "--relay-port", relay_port, "--program",
         "game*", "--exclude-port", kExcludedTcp, "--exclude-port", kExcludedUdp},
        "relay.log");
    ASSERT_TRUE(testing::WaitFor([&] { return RelayLog().find("ready") != std::string::npos; },
                                 std::chrono::seconds(10)))
        << RelayLog() << testing::ReadFile(dir_ / "host.log");
  }

  std::string RelayLog() const { return testing::ReadFile(dir_ / "relay.log"); }
  std::string Ruleset() const {
    std::string out;
    client_->Exec({"nft", "list", "ruleset"}, &out);
    return out;
  }

  // Runs a client in the client namespace; its output.
  std::string Client(const std::string& program, std::vector<std::string> args) {
    std::string out;
    args.insert(args.begin(), (dir_ / program).string());
    client_->Exec(args, &out);
    return out;
  }

  // A gameclient's redirected UDP exchange with the server, then, from the
  // server's side, a datagram to its flow id from the relay's port (as only
  // the relay may send), its source address rewritten to `claimed` on the way
  // out when not empty, and after it a marker to the client's own port. The
  // client's output once the marker arrived: whatever the forged datagram
  // became was decided before, as both pass the same queue in order.
  std::string SendToFlowIdFromServerSide(const std::string& claimed) {
    if (!claimed.empty()) {
      std::string error;
      const int added = server_->Exec(
          {"nft",
           "add table ip forge; add chain ip forge out { type filter hook postrouting "
           "priority 0; policy accept; }; add rule ip forge out udp sport " +
               std::string(kRelayPort) + " counter ip saddr set " + claimed},
          &error);
      EXPECT_EQ(added, 0) << error;
      if (added != 0) return "";
    }
    const std::size_t relayLogBefore = RelayLog().size();
    const std::string log = "client" + std::to_string(++clients_) + ".log";
    auto client = InNamespace(*client_, (dir_ / "gameclient").string(),
                              {"udp-client", kServerAddress, "7001", "first", "60000"}, log);
    std::smatch local;
    const std::regex localPort(R"(local=[0-9.]+:(\d+)\|reply-from)");
    std::string seen;
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          seen = testing::ReadFile(dir_ / log);
          return std::regex_search(seen, local, localPort);
        },
        std::chrono::seconds(10)))
        << seen << RelayLog();
    const std::string relayLog = RelayLog().substr(relayLogBefore);
    std::smatch flow;
    EXPECT_TRUE(std::regex_search(relayLog, flow, std::regex(R"(flow (\d+) )"))) << relayLog;
    if (local.empty() || flow.empty()) return seen;
    const std::string clientPort = local[1];
    std::string out;
    EXPECT_EQ(
        server_->Exec(
            {MORVANE_PEER_PATH, "udp-send", kRelayPort, kClientAddress, flow[1], "forged"}, &out),
        0)
        << out;
    EXPECT_EQ(
        server_->Exec({MORVANE_PEER_PATH, "udp-send", "7999", kClientAddress, clientPort, "marker"},
                      &out),
        0)
        << out;
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          seen = testing::ReadFile(dir_ / log);
          return seen.find("marker") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << seen;
    if (!claimed.empty()) {
      std::string rules;
      server_->Exec({"nft", "list", "table", "ip", "forge"}, &rules);
      EXPECT_NE(rules.find("packets 1 "), std::string::npos) << "nothing was forged: " << rules;
      server_->Exec({"nft", "delete", "table", "ip", "forge"});
    }
    return seen;
  }

  std::unique_ptr<Namespace> client_, server_;
  fs::path dir_;
  std::vector<std::unique_ptr<testing::Child>> servers_;
  std::unique_ptr<testing::Child> host_, relay_;
  int clients_ = 0;
};

// The control device held by the test itself, as a controller holds it.
class Controller {
 public:
  explicit Controller(const std::string& path)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const timeval timeout{10, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ =
        connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }

  // The completion status and output, or nullopt when the host is gone.
  std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> Call(
      std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t capacity) {
    const auto request = host::EncodeRequest(code, input, capacity);
    if (!fdio::WriteAll(fd_.get(), request.data(), request.size())) return std::nullopt;
    std::uint8_t header[host::kReplyHeaderBytes];
    if (!fdio::ReadAll(fd_.get(), header, sizeof header)) return std::nullopt;
    std::vector<std::uint8_t> output(fdio::GetU32Le(header + 4));
    if (!fdio::ReadAll(fd_.get(), output.data(), output.size())) return std::nullopt;
    return std::pair{fdio::GetU32Le(header), std::move(output)};
  }

  // Starts the engine with no program patterns: every connection is reported
  // and none redirected.
  bool StartReportingOnly() {
    ENGINE_CONFIG config{};
    config.Size = sizeof config;
    config.ProxyProcessId = static_cast<UINT32>(getpid());
    config.TcpProxyV4 = {2, htons(9000), htonl(INADDR_LOOPBACK), {}};
    config.TcpProxyV6.Family = 23;
    config.UdpRelayV4 = {2, htons(9001), 0, {}};
    config.UdpRelayV6.Family = 23;
    std::vector<std::uint8_t> input(sizeof config);
    std::memcpy(input.data(), &config, sizeof config);
    const auto reply = Call(IOCTL_ENGINE_START, input, sizeof(UINT32));
    return reply && reply->first == 0;
  }

  // Every record waiting in the driver.
  std::vector<CONNECTION_RECORD> CollectAll() {
    std::vector<CONNECTION_RECORD> records;
    for (;;) {
      const auto reply = Call(IOCTL_ENGINE_GET_CONNECTION, {}, sizeof(CONNECTION_RECORD));
      if (!reply || reply->first != 0 || reply->second.size() != sizeof(CONNECTION_RECORD)) {
        return records;
      }
      std::memcpy(&records.emplace_back(), reply->second.data(), sizeof(CONNECTION_RECORD));
    }
  }

 private:
  fdio::UniqueFd fd_;
  bool connected_ = false;
};

// A connection to a server that never answers: the client retransmits its
// SYN, each as new to connection tracking as the first, and the connection is
// still reported once.
TEST_F(LiveTest, UnansweredConnectionIsReportedOnceThroughItsRetransmissions) {
  StartHost();
  constexpr const char* kSilentPort = "7998";
  std::string error;
  ASSERT_EQ(server_->Exec({"nft", std::string("add table ip silent; add chain ip silent in { type "
                                              "filter hook input priority 0; policy accept; }; "
                                              "add rule ip silent in tcp dport ") +
                                      kSilentPort + " counter drop"},
                          &error),
            0)
      << error;
  // A few retransmissions within seconds, then the client gives up.
  ASSERT_EQ(client_->Exec({"sysctl", "-q", "-w", "net.ipv4.tcp_syn_retries=2"}, &error), 0)
      << error;
  Controller controller(Device());
  ASSERT_TRUE(controller.connected());
  ASSERT_TRUE(controller.StartReportingOnly());

  const std::string out = Client("otherclient", {"tcp-client", kServerAddress, kSilentPort, "x"});
  std::string dropped;
  server_->Exec({"nft", "list", "table", "ip", "silent"}, &dropped);
  std::smatch sent;
  ASSERT_TRUE(std::regex_search(dropped, sent, std::regex(R"(packets (\d+) )"))) << dropped;
  ASSERT_GE(std::stoi(sent[1]), 3) << "not retransmitted: " << dropped;

  int reports = 0;
  for (const CONNECTION_RECORD& record : controller.CollectAll()) {
    SOCKADDR_IN4 remote;
    std::memcpy(&remote, record.Remote, sizeof remote);
    reports += ntohs(remote.Port) == std::stoi(kSilentPort);
  }
  EXPECT_EQ(reports, 1) << out;
}

// "local=IP:PORT|...from=IP:PORT|message": the client's own port and the
// port the server saw it come from.
struct Seen {
  std::string clientPort;
  std::string replySource;  // UDP only: where the answer came from
  std::string serverSawPort;
  std::string message;
};
std::optional<Seen> parseSeen(const std::string& out) {
  static const std::regex shape(
      R"(local=[0-9.]+:(\d+)\|(?:reply-from=([0-9.:]+)\|)?from=[0-9.]+:(\d+)\|([^\n]*)\n?)");
  std::smatch m;
  if (!std::regex_search(out, m, shape)) return std::nullopt;
  return Seen{m[1], m[2], m[3], m[4]};
}

TEST_F(LiveTest, MatchingProgramsGoThroughProxyAndRelayOthersDirect) {
  StartHost();
  StartRelay();
  struct Case {
    const char* program;
    const char* kind;
    const char* port;
    bool redirected;
  };
  const Case cases[] = {
      {"gameclient", "tcp-client", "7000", true},
      {"gameclient", "udp-client", "7001", true},
      {"otherclient", "tcp-client", "7000", false},
      {"otherclient", "udp-client", "7001", false},
      {"gameclient", "tcp-client", kExcludedTcp, false},
      {"gameclient", "udp-client", kExcludedUdp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.kind + " " + c.port);
    const std::string message = std::string("payload \x01\x7f ") + c.port;
    const std::size_t logBefore = RelayLog().size();
    std::vector<std::string> args = {c.kind, kServerAddress, c.port, message};
    const bool udp = std::string(c.kind) == "udp-client";
    if (udp) args.push_back("0");
    const std::string out = Client(c.program, args);
    const auto seen = parseSeen(out);
    ASSERT_TRUE(seen) << out << RelayLog();
    // The answer arrives whole and, for UDP, from the real server.
    EXPECT_EQ(seen->message, message);
    if (udp) {
      EXPECT_EQ(seen->replySource, std::string(kServerAddress) + ":" + c.port);
    }
    // Through the proxy or relay the server meets another socket than the client's.
    EXPECT_EQ(seen->serverSawPort != seen->clientPort, c.redirected) << out;
    const std::string logged =
        udp ? std::string(" ") + kServerAddress + ":" + c.port : ":" + seen->clientPort + " -> ";
    EXPECT_EQ(RelayLog().find(logged, logBefore) != std::string::npos, c.redirected) << RelayLog();
  }
}

TEST_F(LiveTest, SpoofedPacketToFlowIdIsNotDeliveredAsTheServers) {
  StartHost();
  StartRelay();
  const std::string seen = SendToFlowIdFromServerSide("");
  EXPECT_NE(seen.find("first"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("forged"), std::string::npos) << seen;
}

// The relay answers over loopback only: a packet from the other host that
// claims this machine's own address, or the loopback net, is not its answer,
// and the kernel's own checks then drop it.
TEST_F(LiveTest, PacketClaimingThisMachinesAddressIsNotTakenForTheRelays) {
  StartHost();
  StartRelay();
  for (const char* claimed : {kClientAddress, "127.0.0.1"}) {
    SCOPED_TRACE(claimed);
    const std::string seen = SendToFlowIdFromServerSide(claimed);
    EXPECT_EQ(seen.find("forged"), std::string::npos) << seen;
  }
}

TEST_F(LiveTest, StoppingRedirectionLeavesLaterConnectionsDirect) {
  StartHost();
  StartRelay();
  const auto before = parseSeen(Client("gameclient", {"tcp-client", kServerAddress, "7000", "a"}));
  ASSERT_TRUE(before);
  ASSERT_NE(before->serverSawPort, before->clientPort);
  // The relay's handle closes, which ends redirection.
  relay_->Signal(SIGTERM);
  ASSERT_EQ(relay_->Wait(std::chrono::seconds(10)), 0);
  for (const char* kind : {"tcp-client", "udp-client"}) {
    SCOPED_TRACE(kind);
    std::vector<std::string> args = {kind, kServerAddress,
                                     std::string(kind) == "tcp-client" ? "7000" : "7001", "b"};
    if (std::string(kind) == "udp-client") args.push_back("0");
    const std::string out = Client("gameclient", args);
    const auto after = parseSeen(out);
    ASSERT_TRUE(after) << out;
    EXPECT_EQ(after->serverSawPort, after->clientPort);
    EXPECT_EQ(after->message, "b");
  }
}

// The relay restarts on other ports: a connection from a source port that
// was redirected to the old proxy moments ago reaches the new one.
TEST_F(LiveTest, ConnectionFromAReusedSourcePortReachesTheMovedProxy) {
  // A second server, so the second connection is not the first one's
  // 4-tuple (still in TIME_WAIT).
  servers_.push_back(
      InNamespace(*server_, MORVANE_PEER_PATH, {"tcp-server", "7004"}, "server7004"));
  StartHost();
  StartRelay();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return parseSeen(Client("otherclient", {"tcp-client", kServerAddress, "7004", "w"}))
            .has_value();
      },
      std::chrono::seconds(10)));
  constexpr const char* kSourcePort = "41000";
  const struct {
    const char* serverPort;
    const char* proxyPort;
    const char* relayPort;
  } steps[] = {{"7000", kProxyPort, kRelayPort}, {"7004", "9010", "9011"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.proxyPort);
    if (step.proxyPort != kProxyPort) {
      relay_->Signal(SIGTERM);
      ASSERT_EQ(relay_->Wait(std::chrono::seconds(10)), 0);
      StartRelay(step.proxyPort, step.relayPort);
    }
    const std::string out =
        Client("gameclient", {"tcp-client", kServerAddress, step.serverPort, "m", kSourcePort});
    const auto seen = parseSeen(out);
    ASSERT_TRUE(seen) << out << RelayLog();
    EXPECT_EQ(seen->clientPort, kSourcePort);
    EXPECT_NE(seen->serverSawPort, seen->clientPort) << out;
    EXPECT_NE(RelayLog().find(std::string(":") + kSourcePort + " -> "), std::string::npos)
        << RelayLog();
  }
}

// Whether stopped or killed, the host leaves no table, chain or queue rule,
// and traffic flows as before.
TEST_F(LiveTest, HostRemovesItsRulesWhenStoppedOrKilled) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    StartHost();
    StartRelay();
    host_->Signal(signal);
    host_->Wait(std::chrono::seconds(10));
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          const std::string rules = Ruleset();
          return rules.find("morvane") == std::string::npos &&
                 rules.find("MORVANE") == std::string::npos &&
                 rules.find("queue") == std::string::npos;
        },
        std::chrono::seconds(10)))
        << Ruleset();
    relay_.reset();
    host_.reset();
    const std::string out = Client("gameclient", {"tcp-client", kServerAddress, "7000", "c"});
    const auto seen = parseSeen(out);
    ASSERT_TRUE(seen) << out;
    EXPECT_EQ(seen->serverSawPort, seen->clientPort);
  }
}

// The host runs as root: the packet-filter tools it starts are the system's
// own, never whatever a PATH it inherited finds first.
TEST_F(LiveTest, HostRunsTheSystemsPacketFilterToolsWhateverItsPath) {
  const fs::path fakes = dir_ / "fakes";
  const fs::path ran = dir_ / "fake-ran";
  fs::create_directories(fakes);
  for (const char* tool : {"nft", "iptables"}) {
    const fs::path fake = fakes / tool;
    {
      std::ofstream script(fake);
      script << "#!/bin/sh\necho \"$0 $*\" >> " << ran.string() << "\nexit 1\n";
    }
    fs::permissions(fake, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::string> env = {
      {"PATH", fakes.string() + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin")}};
  host_ = InNamespace(*client_, MORVANE_HOST_PATH, {"--device", Device(), "--live", "7"},
                      "host.log", env);
  const bool installed =
      testing::WaitFor([&] { return Ruleset().find("MORVANE_CONNECTS") != std::string::npos; },
                       std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(ran)) << testing::ReadFile(ran);
  ASSERT_TRUE(installed) << testing::ReadFile(dir_ / "host.log");
  // Removing the rules, by the host and by its guard, takes the system's tools too.
  host_->Signal(SIGTERM);
  EXPECT_EQ(host_->Wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(testing::WaitFor([&] { return Ruleset().find("MORVANE") == std::string::npos; },
                               std::chrono::seconds(10)))
      << Ruleset();
  EXPECT_FALSE(fs::exists(ran)) << testing::ReadFile(ran);
}

// A bad queue number, or --live with --sim, is a command-line error before
// anything is loaded or touched.
TEST(LiveArguments, AreRefusedWithExitCodeTwo) {
  const fs::path log = fs::temp_directory_path() / ("mvlive-args-" + std::to_string(getpid()));
  const std::vector<std::vector<std::string>> cases = {{"--live", "seven"},
                                                       {"--live", "65536"},
                                                       {"--live", ""},
                                                       {"--live", "1", "--sim", "/nowhere"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    std::vector<std::string> all = {"--device", "/nonexistent/mv.sock"};
    all.insert(all.end(), args.begin(), args.end());
    testing::Child host(MORVANE_HOST_PATH, all, {}, log.string());
    EXPECT_EQ(host.Wait(std::chrono::seconds(10)), 2) << testing::ReadFile(log);
  }
  fs::remove(log);
}

}  // namespace
}  // namespace kestru::morvane
