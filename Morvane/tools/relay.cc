// morvane-relay: the example proxy and relay the driver hands connections to
// (a development tool). It opens the control device of morvane-host, gives
// the driver its endpoints, the program patterns and the port rules, starts
// redirection and then
//  - accepts each redirected TCP connection, finds its CONNECTION_RECORD by
//    the client's address and port, connects to the record's real
//    destination and copies bytes both ways;
//  - takes each redirected UDP datagram, whose source port is the flow id,
//    sends it on to the flow's real peer from a socket of its own, and sends
//    the peer's answers back to the flow id, for the driver to re-inject.
// SIGTERM or SIGINT closes the device, which ends redirection.
//
//   morvane-relay --device PATH --proxy-port P --relay-port P --program PATTERN...
//                 [--exclude-port N]...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Morvane/driver/records.h"
#include "launcher/internal/fdio/fdio.h"

namespace {

using namespace kestru::morvane;
using kestru::fdio::UniqueFd;
using Bytes = std::vector<std::uint8_t>;

struct Options {
  std::string device;
  std::uint16_t proxyPort = 0;
  std::uint16_t relayPort = 0;
  std::vector<std::string> programs;
  std::vector<std::uint16_t> excludedPorts;
};

int usage(const char* message) {
  std::fprintf(stderr,
               "morvane-relay: %s\nusage: morvane-relay --device PATH --proxy-port P "
               "--relay-port P --program PATTERN... [--exclude-port N]...\n",
               message);
  return 2;
}

void putU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The control device: one request frame, one reply frame.
class Device {
 public:
  bool Open(const std::string& path) {
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return fd_ && connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // The completion status and output, or nullopt when the device is gone.
  std::optional<std::pair<std::uint32_t, Bytes>> Call(std::uint32_t code, const Bytes& input,
                                                      std::uint32_t capacity) {
    Bytes frame;
    putU32(frame, code);
    putU32(frame, static_cast<std::uint32_t>(input.size()));
    putU32(frame, capacity);
    frame.insert(frame.end(), input.begin(), input.end());
    std::uint32_t head[2] = {};
    if (!kestru::fdio::WriteAll(fd_.get(), frame.data(), frame.size()) ||
        !kestru::fdio::ReadAll(fd_.get(), head, sizeof head) || head[1] > capacity) {
      return std::nullopt;
    }
    Bytes output(head[1]);
    if (!output.empty() && !kestru::fdio::ReadAll(fd_.get(), output.data(), output.size())) {
      return std::nullopt;
    }
    return std::pair{head[0], std::move(output)};
  }

 private:
  UniqueFd fd_;
};

template <typename T>
Bytes bytesOf(const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  return Bytes(p, p + sizeof value);
}

Bytes ruleSet(std::uint32_t kind,
              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ports) {
  Bytes words;
  const std::uint32_t wordCount = 4 + 1 + 1 + 2 * static_cast<std::uint32_t>(ports.size()) + 1 + 2;
  for (std::uint32_t word : {1u, wordCount, kind, 1u, 3u /* both protocols */}) putU32(words, word);
  putU32(words, static_cast<std::uint32_t>(ports.size()));
  for (auto [low, high] : ports) {
    putU32(words, low);
    putU32(words, high);
  }
  putU32(words, 1);
  putU32(words, 0);
  putU32(words, 0xFFFFFFFF);
  return words;
}

bool configure(Device& device, const Options& options) {
  PROCESS_LIST list{};
  list.Size = sizeof list;
  std::size_t at = 0;
  for (const std::string& program : options.programs) {
    if (at + program.size() + 1 >= kPatternUnits) return false;
    for (char c : program) {
      list.Patterns[at++] = static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    list.Patterns[at++] = 0;
  }
  list.Count = static_cast<UINT16>(options.programs.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> excluded;
  for (std::uint16_t port : options.excludedPorts) excluded.emplace_back(port, port);

  ENGINE_CONFIG config{};
  config.Size = sizeof config;
  config.ProxyProcessId = static_cast<UINT32>(getpid());
  config.TcpProxyV4.Family = kp::AF_INET_FAMILY;
  config.TcpProxyV4.Port = htons(options.proxyPort);
  config.TcpProxyV6.Family = kp::AF_INET6_FAMILY;
  config.UdpRelayV4.Family = kp::AF_INET_FAMILY;
  config.UdpRelayV4.Port = htons(options.relayPort);
  config.UdpRelayV6.Family = kp::AF_INET6_FAMILY;

  const std::pair<std::uint32_t, Bytes> calls[] = {
      {IOCTL_ENGINE_SET_PROCESS_LIST, bytesOf(list)},
      {IOCTL_ENGINE_SET_RULES, ruleSet(kRuleListInclude, {{1, 65535}})},
      {IOCTL_ENGINE_SET_RULES, ruleSet(kRuleListExclude, excluded)},
      {IOCTL_ENGINE_START, bytesOf(config)},
  };
  for (const auto& [code, input] : calls) {
    const auto reply = device.Call(code, input, 4);
    if (!reply || reply->first != 0) {
      std::fprintf(stderr, "morvane-relay: control code 0x%X: 0x%08X\n", code,
                   reply ? reply->first : 0xFFFFFFFFu);
      return false;
    }
  }
  return true;
}

sockaddr_in addressOf(const UINT8 (&record_address)[28]) {
  SOCKADDR_IN4 in4{};
  std::memcpy(&in4, record_address, sizeof in4);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = in4.Port;
  address.sin_addr.s_addr = in4.Address;
  return address;
}

std::string text(const sockaddr_in& address) {
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer);
  return std::string(buffer) + ":" + std::to_string(ntohs(address.sin_port));
}

// The records collected so far, by kind and local port (the flow id for UDP).
class Records {
 public:
  explicit Records(Device& device) : device_(device) {}
  // Collects every record waiting in the driver.
  void Collect() {
    for (;;) {
      const auto reply = device_.Call(IOCTL_ENGINE_GET_CONNECTION, {}, sizeof(CONNECTION_RECORD));
      if (!reply || reply->first != 0 || reply->second.size() != sizeof(CONNECTION_RECORD)) return;
      CONNECTION_RECORD record;
      std::memcpy(&record, reply->second.data(), sizeof record);
      if (record.Redirected == 0) continue;
      const sockaddr_in local = addressOf(record.Local);
      byPort_[{record.IsUdp != 0, local.sin_port}] = addressOf(record.Remote);
    }
  }
  // The real destination of the redirected connection from `port` (network order).
  std::optional<sockaddr_in> Find(bool udp, std::uint16_t port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      Collect();
      if (auto found = byPort_.find({udp, port}); found != byPort_.end()) return found->second;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

 private:
  Device& device_;
  std::map<std::pair<bool, std::uint16_t>, sockaddr_in> byPort_;
};

UniqueFd listening(int type, std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(fd.get(), 64) != 0)) {
    return UniqueFd();
  }
  return fd;
}

// Copies both ways until both sides have finished.
void pump(UniqueFd client, UniqueFd server) {
  std::vector<char> buffer(64 * 1024);
  bool open[2] = {true, true};
  int fds[2] = {client.get(), server.get()};
  while (open[0] || open[1]) {
    pollfd polled[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
    if (poll(polled, 2, -1) < 0) return;
    for (int side = 0; side < 2; ++side) {
      if (polled[side].revents == 0) continue;
      const ssize_t got = read(fds[side], buffer.data(), buffer.size());
      if (got <= 0 ||
          !kestru::fdio::WriteAll(fds[1 - side], buffer.data(), static_cast<std::size_t>(got))) {
        open[side] = false;
        shutdown(fds[1 - side], SHUT_WR);
      }
    }
  }
}

void proxyConnection(UniqueFd client, sockaddr_in destination) {
  UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(server.get(), reinterpret_cast<sockaddr*>(&destination), sizeof destination) != 0) {
    return;
  }
  pump(std::move(client), std::move(server));
}

struct Flow {
  UniqueFd upstream;
  sockaddr_in client{};  // where the flow's datagrams come from: its address and flow id
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--device") {
      options.device = value;
    } else if (arg == "--proxy-port") {
      options.proxyPort = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--relay-port") {
      options.relayPort = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--program") {
      options.programs.push_back(value);
    } else if (arg == "--exclude-port") {
      options.excludedPorts.push_back(static_cast<std::uint16_t>(std::atoi(value.c_str())));
    } else {
      return usage(("unknown argument " + std::string(arg)).c_str());
    }
  }
  if (argc % 2 == 0) return usage("an option lacks its value");
  if (options.device.empty() || options.proxyPort == 0 || options.relayPort == 0 ||
      options.programs.empty()) {
    return usage("--device, --proxy-port, --relay-port and --program are required");
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  UniqueFd stop(signalfd(-1, &stopSignals, SFD_CLOEXEC));

  UniqueFd proxy = listening(SOCK_STREAM, options.proxyPort);
  UniqueFd relay = listening(SOCK_DGRAM, options.relayPort);
  if (!proxy || !relay) return usage("cannot listen on the proxy or relay port");
  Device device;
  if (!device.Open(options.device)) return usage("cannot open the control device");
  if (!configure(device, options)) return 3;
  Records records(device);
  std::fprintf(stdout, "ready\n");
  std::fflush(stdout);

  std::map<std::uint16_t, Flow> flows;  // by flow id, network order
  std::vector<char> datagram(65536);
  for (;;) {
    std::vector<pollfd> fds = {
        {stop.get(), POLLIN, 0}, {proxy.get(), POLLIN, 0}, {relay.get(), POLLIN, 0}};
    std::vector<std::uint16_t> order;
    for (const auto& [id, flow] : flows) {
      fds.push_back({flow.upstream.get(), POLLIN, 0});
      order.push_back(id);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      UniqueFd client(
          accept4(proxy.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
      if (client) {
        if (auto destination = records.Find(false, from.sin_port)) {
          std::fprintf(stdout, "tcp %s -> %s\n", text(from).c_str(), text(*destination).c_str());
          std::fflush(stdout);
          std::thread(proxyConnection, std::move(client), *destination).detach();
        }
      }
    }
    if (fds[2].revents != 0) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = recvfrom(relay.get(), datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (got >= 0) {
        auto flow = flows.find(from.sin_port);
        if (flow == flows.end()) {
          if (auto destination = records.Find(true, from.sin_port)) {
            Flow made{UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), from};
            if (connect(made.upstream.get(), reinterpret_cast<sockaddr*>(&*destination),
                        sizeof *destination) == 0) {
              std::fprintf(stdout, "flow %u %s\n", ntohs(from.sin_port),
                           text(*destination).c_str());
              std::fflush(stdout);
              flow = flows.emplace(from.sin_port, std::move(made)).first;
            }
          }
        }
        if (flow != flows.end()) {
          flow->second.client = from;
          send(flow->second.upstream.get(), datagram.data(), static_cast<std::size_t>(got), 0);
        }
      }
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (fds[3 + i].revents == 0) continue;
      const Flow& flow = flows.at(order[i]);
      const ssize_t got = recv(flow.upstream.get(), datagram.data(), datagram.size(), 0);
      if (got < 0) continue;
      sendto(relay.get(), datagram.data(), static_cast<std::size_t>(got), 0,
             reinterpret_cast<const sockaddr*>(&flow.client), sizeof flow.client);
    }
  }
  std::fprintf(stdout, "stopped\n");
  return 0;
}
