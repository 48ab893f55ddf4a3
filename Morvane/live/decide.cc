#include "Morvane/live/decide.h"

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <tuple>

#include "Morvane/host/feed.h"
#include "Morvane/live/ruleset.h"

namespace kestru::morvane::live {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint32_t kActionBlock = 0x1001;
constexpr std::uint32_t kInjectTransportSend = 1;
constexpr std::uint32_t kInjectNetworkReceive = 2;
constexpr std::size_t kRememberedFlows = 65536;
// Connections whose SYN was decided, kept for their retransmissions: more
// than a busy machine opens within the minute or two a SYN is retried.
constexpr std::size_t kRememberedSyns = 4096;

void putU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void putRaw(Bytes& out, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + length);
}
void putBytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  putU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// An IPv4 packet's addressing, read from its headers.
struct Ip {
  std::size_t headerBytes = 0;
  std::uint8_t protocol = 0;
  std::uint32_t source = 0;       // network order
  std::uint32_t destination = 0;  // network order
  std::uint16_t sourcePort = 0;   // host order
  std::uint16_t destinationPort = 0;
};

std::optional<Ip> parseIp(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 20 || (bytes[0] >> 4) != 4) return std::nullopt;
  Ip ip;
  ip.headerBytes = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
  if (ip.headerBytes < 20 || bytes.size() < ip.headerBytes + 8) return std::nullopt;
  ip.protocol = bytes[9];
  std::memcpy(&ip.source, &bytes[12], 4);
  std::memcpy(&ip.destination, &bytes[16], 4);
  ip.sourcePort =
      static_cast<std::uint16_t>(bytes[ip.headerBytes] << 8 | bytes[ip.headerBytes + 1]);
  ip.destinationPort =
      static_cast<std::uint16_t>(bytes[ip.headerBytes + 2] << 8 | bytes[ip.headerBytes + 3]);
  return ip;
}

// The header checksum, filled in as the stack does for every packet it sends
// or takes in after a rewrite.
void setIpChecksum(Bytes& packet, std::size_t header_bytes) {
  packet[10] = packet[11] = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < header_bytes; i += 2) sum += packet[i] << 8 | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
  packet[10] = static_cast<std::uint8_t>(checksum >> 8);
  packet[11] = static_cast<std::uint8_t>(checksum);
}

// A feed reply: the classify result with its rewrite and injections.
struct Injected {
  std::uint32_t kind = 0;
  std::uint32_t remoteAddress = 0;  // network order
  std::vector<Bytes> buffers;
};
struct Outcome {
  std::uint32_t action = 0;
  std::optional<std::pair<std::uint32_t, std::uint16_t>> redirectTo;  // address, host-order port
  std::vector<Injected> injections;
};

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint32_t U32() {
    std::uint32_t value = 0;
    if (at_ + 4 > bytes_.size()) return good_ = false, 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes_[at_ + i]) << (8 * i);
    at_ += 4;
    return value;
  }
  std::span<const std::uint8_t> Take(std::size_t count) {
    if (at_ + count > bytes_.size()) return good_ = false, std::span<const std::uint8_t>{};
    auto taken = bytes_.subspan(at_, count);
    at_ += count;
    return taken;
  }
  bool good() const { return good_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool good_ = true;
};

std::optional<Outcome> parseOutcome(const Bytes& reply) {
  Cursor in(reply);
  if (in.U32() != 0) return std::nullopt;
  in.U32();  // body length
  Outcome outcome;
  outcome.action = in.U32();
  in.U32();  // classify flags
  in.U32();  // rights
  if (in.U32() == 1) {
    const auto remote = in.Take(28);
    in.U32();  // the proxy's process id: the proxy accepts whatever arrives
    if (remote.size() == 28 && remote[0] == AF_INET) {
      std::uint32_t address = 0;
      std::memcpy(&address, remote.data() + 4, 4);
      outcome.redirectTo.emplace(address, static_cast<std::uint16_t>(remote[2] << 8 | remote[3]));
    }
  }
  const std::uint32_t count = in.U32();
  for (std::uint32_t i = 0; i < count && in.good(); ++i) {
    Injected injected;
    injected.kind = in.U32();
    std::memcpy(&injected.remoteAddress, in.Take(4).data(), in.good() ? 4 : 0);
    const std::uint32_t buffers = in.U32();
    for (std::uint32_t b = 0; b < buffers && in.good(); ++b) {
      const auto bytes = in.Take(in.U32());
      injected.buffers.emplace_back(bytes.begin(), bytes.end());
    }
    outcome.injections.push_back(std::move(injected));
  }
  if (!in.good()) return std::nullopt;
  return outcome;
}

void putAddress16(Bytes& out, std::uint32_t address) {
  putRaw(out, &address, 4);
  out.resize(out.size() + 12, 0);
}

}  // namespace

// One connection attempt: a retransmitted SYN repeats the addresses, the
// ports and the initial sequence number; a new connection from the same port
// starts with another sequence number.
using SynKey =
    std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t, std::uint32_t>;

SynKey synKey(const Ip& ip, std::span<const std::uint8_t> packet) {
  const std::size_t at = ip.headerBytes + 4;  // parseIp saw 8 transport bytes
  const std::uint32_t sequence = static_cast<std::uint32_t>(packet[at]) << 24 |
                                 static_cast<std::uint32_t>(packet[at + 1]) << 16 |
                                 static_cast<std::uint32_t>(packet[at + 2]) << 8 | packet[at + 3];
  return {ip.source, ip.sourcePort, ip.destination, ip.destinationPort, sequence};
}

// What the connect layer made of a connection, kept for its retransmissions.
struct ConnectOutcome {
  bool blocked = false;
  std::optional<std::pair<std::uint32_t, std::uint16_t>> redirectTo;  // address, host-order port
};

// The latest connections' outcomes, oldest forgotten first.
class RecentConnects {
 public:
  const ConnectOutcome* Find(const SynKey& key) const {
    const auto found = outcomes_.find(key);
    return found == outcomes_.end() ? nullptr : &found->second;
  }
  const ConnectOutcome& Remember(const SynKey& key, ConnectOutcome outcome) {
    if (order_.size() >= kRememberedSyns) {
      outcomes_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    return outcomes_[key] = std::move(outcome);
  }

 private:
  std::map<SynKey, ConnectOutcome> outcomes_;
  std::deque<SynKey> order_;
};

struct PacketDecider::Impl {
  sim::Machine& machine;
  FindOwner findOwner;
  AddRedirect addRedirect;
  unsigned loopbackIndex;
  // UDP flows already seen at the connect layer: source port, remote address, remote port.
  std::set<std::tuple<std::uint16_t, std::uint32_t, std::uint16_t>> udpFlows;
  RecentConnects recentConnects;

  Bytes feed(std::uint32_t kind, const Bytes& body) { return host::Feed(machine, kind, body); }

  std::optional<Outcome> classifyConnect(const Ip& ip) {
    const SocketKey key{ip.protocol, ip.source, ip.sourcePort, ip.destination, ip.destinationPort};
    const std::optional<SocketOwner> owner = findOwner(key);
    Bytes body;
    putU32(body, 4);
    putU32(body, ip.protocol);
    putAddress16(body, ip.source);
    putU32(body, ip.sourcePort);
    putAddress16(body, ip.destination);
    putU32(body, ip.destinationPort);
    putU32(body, owner ? host::kFeedHasProcessId : 0);
    const std::uint64_t pid = owner ? static_cast<std::uint64_t>(owner->pid) : 0;
    putU32(body, static_cast<std::uint32_t>(pid));
    putU32(body, static_cast<std::uint32_t>(pid >> 32));
    putBytes(body, owner ? ApplicationId(owner->executable) : Bytes{0, 0});
    return parseOutcome(feed(host::kFeedConnect, body));
  }

  // A connection meets the connect layer once, at its first SYN; its
  // retransmissions (still new to connection tracking until the server
  // answers) get the same outcome without another record.
  Decision connectDecision(const Ip& ip, const Bytes& packet) {
    const SynKey key = synKey(ip, packet);
    const ConnectOutcome* outcome = recentConnects.Find(key);
    if (outcome == nullptr) {
      const auto classified = classifyConnect(ip);
      if (!classified) return {};
      outcome = &recentConnects.Remember(
          key, {classified->action == kActionBlock, classified->redirectTo});
    }
    Decision decision;
    if (outcome->blocked) decision.verdict = Verdict::kDrop;
    if (outcome->redirectTo) {
      const auto [address, port] = *outcome->redirectTo;
      // The connection was reported as redirected: without its translation it
      // is held back rather than let through to the real destination.
      if (addRedirect(kTcp, ip.sourcePort, address, port)) {
        decision.mark = kRedirectMark;
      } else {
        decision.verdict = Verdict::kDrop;
      }
    }
    return decision;
  }

  Decision datagramDecision(const Ip& ip, const Bytes& packet) {
    Decision decision;
    const auto flow = std::tuple{ip.sourcePort, ip.destination, ip.destinationPort};
    if (!udpFlows.contains(flow)) {
      // A new flow meets the connect layer once, as a socket's first send does.
      if (udpFlows.size() >= kRememberedFlows) udpFlows.clear();
      udpFlows.insert(flow);
      classifyConnect(ip);
    }
    Bytes body;
    putU32(body, kUdp);
    putRaw(body, &ip.source, 4);
    putRaw(body, &ip.destination, 4);
    putU32(body, ip.sourcePort);
    putU32(body, ip.destinationPort);
    putU32(body, 0);  // outbound
    putU32(body, 0);
    putU32(body, 0);
    putU32(body, 0);  // no control data
    putBytes(body, std::span(packet).subspan(ip.headerBytes));
    const auto outcome = parseOutcome(feed(host::kFeedDatagram, body));
    if (!outcome) return decision;
    if (outcome->action == kActionBlock) decision.verdict = Verdict::kDrop;
    for (const Injected& injected : outcome->injections) {
      if (injected.kind != kInjectTransportSend || injected.buffers.size() != 1) continue;
      // The copy leaves from the same socket: the original's IP header with
      // the new destination ahead of the rewritten transport bytes.
      Bytes rewritten(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(ip.headerBytes));
      std::memcpy(&rewritten[16], &injected.remoteAddress, 4);
      rewritten.insert(rewritten.end(), injected.buffers[0].begin(), injected.buffers[0].end());
      const auto total = static_cast<std::uint16_t>(rewritten.size());
      rewritten[2] = static_cast<std::uint8_t>(total >> 8);
      rewritten[3] = static_cast<std::uint8_t>(total);
      setIpChecksum(rewritten, ip.headerBytes);
      decision = {Verdict::kAccept, std::nullopt, std::move(rewritten)};
      break;
    }
    return decision;
  }

  Decision inboundDecision(const Ip& ip, const QueuedPacket& packet) {
    Decision decision;
    Bytes body;
    putU32(body, packet.inInterface == loopbackIndex ? kp::CONDITION_FLAG_IS_LOOPBACK : 0);
    putU32(body, packet.inInterface);
    putU32(body, 0);
    putU32(body, static_cast<std::uint32_t>(ip.headerBytes));
    putU32(body, 0);
    putU32(body, 0);
    putBytes(body, packet.bytes);
    const auto outcome = parseOutcome(feed(host::kFeedInbound, body));
    if (!outcome) return decision;
    if (outcome->action == kActionBlock) decision.verdict = Verdict::kDrop;
    for (const Injected& injected : outcome->injections) {
      if (injected.kind != kInjectNetworkReceive || injected.buffers.size() != 1) continue;
      Bytes received = injected.buffers[0];
      if (received.size() < ip.headerBytes) continue;
      setIpChecksum(received, ip.headerBytes);
      decision = {Verdict::kAccept, std::nullopt, std::move(received)};
      break;
    }
    return decision;
  }

  Decision decide(const QueuedPacket& packet) {
    const auto ip = parseIp(packet.bytes);
    if (!ip) return {};
    if (packet.hook == kHookLocalOut && ip->protocol == kTcp) {
      return connectDecision(*ip, packet.bytes);
    }
    if (packet.hook == kHookLocalOut && ip->protocol == kUdp) {
      return datagramDecision(*ip, packet.bytes);
    }
    if ((packet.hook == kHookLocalIn || packet.hook == kHookPreRouting) && ip->protocol == kUdp) {
      return inboundDecision(*ip, packet);
    }
    return {};
  }
};

PacketDecider::PacketDecider(sim::Machine& machine, FindOwner find_owner, AddRedirect add_redirect,
                             unsigned loopback_index)
    : impl_(new Impl{
          machine, std::move(find_owner), std::move(add_redirect), loopback_index, {}, {}}) {}
PacketDecider::~PacketDecider() = default;
PacketDecider::PacketDecider(PacketDecider&&) noexcept = default;

Decision PacketDecider::Decide(const QueuedPacket& packet) { return impl_->decide(packet); }

}  // namespace kestru::morvane::live
