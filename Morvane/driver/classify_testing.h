#pragma once

// Test helpers for the callouts: classify inputs built from plain fields,
// the driver started with patterns and rules, and packet headers with their
// checksums computed here, independently of the driver.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Morvane/driver/callouts.h"
#include "Morvane/driver/harness_testing.h"
#include "Morvane/driver/testing.h"

namespace kestru::morvane::testing {

constexpr UINT8 kTcp = 6;
constexpr UINT8 kUdp = 17;

// a.b.c.d as a host-order number, the form of the layers' address fields.
constexpr UINT32 Ip(UINT32 a, UINT32 b, UINT32 c, UINT32 d) {
  return a << 24 | b << 16 | c << 8 | d;
}
inline Bytes Octets(UINT32 host_order) {
  return {static_cast<UINT8>(host_order >> 24), static_cast<UINT8>(host_order >> 16),
          static_cast<UINT8>(host_order >> 8), static_cast<UINT8>(host_order)};
}
inline std::array<UINT8, 16> Mapped(UINT32 host_order) {
  std::array<UINT8, 16> out{};
  out[10] = out[11] = 0xFF;
  const Bytes o = Octets(host_order);
  std::copy(o.begin(), o.end(), out.begin() + 12);
  return out;
}

// A rule entry: protocol, port ranges, address ranges.
struct RuleEntry {
  UINT32 protocol;
  std::vector<std::pair<UINT32, UINT32>> ports;
  std::vector<std::pair<UINT32, UINT32>> addresses;
};
inline Bytes RuleSet(UINT32 list_kind, const std::vector<RuleEntry>& entries) {
  std::vector<UINT32> words = {1, 0, list_kind, static_cast<UINT32>(entries.size())};
  for (const RuleEntry& e : entries) {
    words.push_back(e.protocol);
    words.push_back(static_cast<UINT32>(e.ports.size()));
    for (auto [low, high] : e.ports) words.insert(words.end(), {low, high});
    words.push_back(static_cast<UINT32>(e.addresses.size()));
    for (auto [low, high] : e.addresses) words.insert(words.end(), {low, high});
  }
  words[1] = static_cast<UINT32>(words.size());
  Bytes out(words.size() * 4);
  std::memcpy(out.data(), words.data(), out.size());
  return out;
}
// Every port and every address, for the given protocol.
inline RuleEntry Everything(UINT32 protocol = 3) {
  return {protocol, {{0, 65535}}, {{0, 0xFFFFFFFF}}};
}

// Patterns as the process list holds them: each ended by a zero.
inline std::u16string Patterns(std::initializer_list<std::u16string> patterns) {
  std::u16string out;
  for (const auto& p : patterns) {
    out += p;
    out.push_back(0);
  }
  return out;
}

// One connection attempt at a connect-redirect layer.
struct Connection {
  bool ipv6 = false;
  UINT8 protocol = kTcp;
  UINT32 local = Ip(192, 0, 2, 10);
  UINT16 localPort = 50000;
  UINT32 remote = Ip(203, 0, 113, 9);
  UINT16 remotePort = 443;
  // IPv6 layer: the addresses as given (default: the mapped IPv4 ones).
  std::optional<std::array<UINT8, 16>> local6;
  std::optional<std::array<UINT8, 16>> remote6;
  std::u16string app = u"\\device\\harddiskvolume2\\games\\game1.exe";
  std::optional<kp::UINT64> pid = 1234;
  enum class Before { kNobody, kThisDriver, kAnother } redirectedBefore = Before::kNobody;
  UINT32 presetTargetPid = 0;
  UINT32 rights = kp::RIGHT_ACTION_WRITE;
};

// What a connection attempt left behind.
struct ConnectOutcome {
  kp::Action action;
  std::optional<CONNECTION_RECORD> record;  // collected through the control device
  kp::FWPS_CONNECT_REQUEST original{};
  std::optional<kp::FWPS_CONNECT_REQUEST> applied;
  bool Rewritten() const {
    return applied && std::memcmp(&*applied, &original, sizeof original) != 0;
  }
};

inline void PutV4(kp::SOCKADDR_STORAGE& storage, UINT32 address, UINT16 port) {
  std::memset(storage.Bytes, 0, sizeof storage.Bytes);
  storage.Bytes[0] = 2;
  storage.Bytes[2] = static_cast<UINT8>(port >> 8);
  storage.Bytes[3] = static_cast<UINT8>(port);
  const Bytes o = Octets(address);
  std::copy(o.begin(), o.end(), storage.Bytes + 4);
}
inline void PutV6(kp::SOCKADDR_STORAGE& storage, const std::array<UINT8, 16>& address,
                  UINT16 port) {
  std::memset(storage.Bytes, 0, sizeof storage.Bytes);
  storage.Bytes[0] = 23;
  storage.Bytes[2] = static_cast<UINT8>(port >> 8);
  storage.Bytes[3] = static_cast<UINT8>(port);
  std::copy(address.begin(), address.end(), storage.Bytes + 8);
}

// One datagram at the outbound datagram-data layer.
struct Datagram {
  UINT8 protocol = kUdp;
  UINT32 local = Ip(192, 0, 2, 10);
  UINT16 localPort = 50000;
  UINT32 remote = Ip(203, 0, 113, 9);
  UINT16 remotePort = 3074;
  UINT32 direction = kp::DIRECTION_OUTBOUND;
  Bytes controlData;
  bool injectedBySelf = false;
  UINT32 rights = kp::RIGHT_ACTION_WRITE;
};

// UDP header and payload; checksum given.
inline Bytes UdpBytes(UINT16 source, UINT16 destination, UINT16 checksum, const Bytes& payload) {
  const UINT16 length = static_cast<UINT16>(8 + payload.size());
  Bytes out = {static_cast<UINT8>(source >> 8),      static_cast<UINT8>(source),
               static_cast<UINT8>(destination >> 8), static_cast<UINT8>(destination),
               static_cast<UINT8>(length >> 8),      static_cast<UINT8>(length),
               static_cast<UINT8>(checksum >> 8),    static_cast<UINT8>(checksum)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// RFC 1071 by the book: 32-bit accumulation, folded until no carry remains.
inline UINT16 ReferenceChecksum(const Bytes& header) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < header.size(); i += 2) {
    sum +=
        static_cast<std::uint64_t>(header[i]) * 256 + (i + 1 < header.size() ? header[i + 1] : 0);
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(~sum);
}

// A 20-byte IPv4 header (plus `options` bytes) for `payload_length` bytes of
// `protocol`; `checksum` nullopt means computed here.
inline Bytes Ipv4Header(UINT32 source, UINT32 destination, UINT8 protocol,
                        std::size_t payload_length, std::optional<UINT16> checksum = {},
                        std::size_t options = 0) {
  const std::size_t headerLength = 20 + options;
  const UINT16 total = static_cast<UINT16>(headerLength + payload_length);
  Bytes h = {static_cast<UINT8>(0x40 | headerLength / 4),
             0,
             static_cast<UINT8>(total >> 8),
             static_cast<UINT8>(total),
             0x12,
             0x34,
             0x40,
             0,
             64,
             protocol,
             0,
             0};
  for (UINT32 a : {source, destination}) {
    const Bytes o = Octets(a);
    h.insert(h.end(), o.begin(), o.end());
  }
  h.resize(headerLength, 1);  // options as no-operation bytes
  const UINT16 sum = checksum ? *checksum : ReferenceChecksum(h);
  h[10] = static_cast<UINT8>(sum >> 8);
  h[11] = static_cast<UINT8>(sum);
  return h;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The driver loaded, opened and started, with a process list and rules.
class ClassifyTest : public DriverTest {
 protected:
  void SetUp() override { DriverTest::SetUp(); }

  // Starts with `config`, the patterns and both rule lists.
  void Configure(const std::u16string& patterns = Patterns({u"game?.exe"}),
                 const std::optional<Bytes>& include = RuleSet(1, {Everything()}),
                 const std::optional<Bytes>& exclude = std::nullopt) {
    const PROCESS_LIST list = ProcessListWith(patterns.data(), patterns.size(), 1);
    ASSERT_EQ(Call(IOCTL_ENGINE_SET_PROCESS_LIST, BytesOf(list)).status, kp::STATUS_SUCCESS);
    if (include) {
      ASSERT_EQ(Call(IOCTL_ENGINE_SET_RULES, *include).status, kp::STATUS_SUCCESS);
    }
    if (exclude) {
      ASSERT_EQ(Call(IOCTL_ENGINE_SET_RULES, *exclude).status, kp::STATUS_SUCCESS);
    }
    ASSERT_EQ(Start(config).status, kp::STATUS_SUCCESS);
  }

  std::optional<CONNECTION_RECORD> Collect() {
    const sim::Reply reply = Call(IOCTL_ENGINE_GET_CONNECTION, {}, sizeof(CONNECTION_RECORD));
    EXPECT_EQ(reply.status, kp::STATUS_SUCCESS);
    if (reply.output.size() != sizeof(CONNECTION_RECORD)) return std::nullopt;
    CONNECTION_RECORD record;
    std::memcpy(&record, reply.output.data(), sizeof record);
    return record;
  }

  ConnectOutcome Connect(const Connection& c) {
    ConnectOutcome outcome;
    const kp::UINT16 layer =
        c.ipv6 ? kp::LAYER_ID_ALE_CONNECT_REDIRECT_V6 : kp::LAYER_ID_ALE_CONNECT_REDIRECT_V4;
    const std::array<UINT8, 16> local6 = c.local6.value_or(Mapped(c.local));
    const std::array<UINT8, 16> remote6 = c.remote6.value_or(Mapped(c.remote));
    Bytes appBytes((c.app.size() + 1) * 2, 0);
    std::memcpy(appBytes.data(), c.app.data(), c.app.size() * 2);
    kp::ByteBlob blob{static_cast<UINT32>(appBytes.size()), appBytes.data()};

    kp::FWPS_VALUE v[kp::FIELD_CONNECT_COUNT] = {};
    v[kp::FIELD_CONNECT_APP_ID].Type = kp::ValueType::kBlob;
    v[kp::FIELD_CONNECT_APP_ID].Blob = &blob;
    v[kp::FIELD_CONNECT_PROTOCOL].Type = kp::ValueType::kUint8;
    v[kp::FIELD_CONNECT_PROTOCOL].Uint8 = c.protocol;
    v[kp::FIELD_CONNECT_LOCAL_PORT].Type = kp::ValueType::kUint16;
    v[kp::FIELD_CONNECT_LOCAL_PORT].Uint16 = c.localPort;
    v[kp::FIELD_CONNECT_REMOTE_PORT].Type = kp::ValueType::kUint16;
    v[kp::FIELD_CONNECT_REMOTE_PORT].Uint16 = c.remotePort;
    if (c.ipv6) {
      v[kp::FIELD_CONNECT_LOCAL_ADDRESS].Type = kp::ValueType::kBytes16;
      v[kp::FIELD_CONNECT_LOCAL_ADDRESS].Bytes16 = local6.data();
      v[kp::FIELD_CONNECT_REMOTE_ADDRESS].Type = kp::ValueType::kBytes16;
      v[kp::FIELD_CONNECT_REMOTE_ADDRESS].Bytes16 = remote6.data();
      PutV6(outcome.original.LocalAddressAndPort, local6, c.localPort);
      PutV6(outcome.original.RemoteAddressAndPort, remote6, c.remotePort);
    } else {
      v[kp::FIELD_CONNECT_LOCAL_ADDRESS].Type = kp::ValueType::kUint32;
      v[kp::FIELD_CONNECT_LOCAL_ADDRESS].Uint32 = c.local;
      v[kp::FIELD_CONNECT_REMOTE_ADDRESS].Type = kp::ValueType::kUint32;
      v[kp::FIELD_CONNECT_REMOTE_ADDRESS].Uint32 = c.remote;
      PutV4(outcome.original.LocalAddressAndPort, c.local, c.localPort);
      PutV4(outcome.original.RemoteAddressAndPort, c.remote, c.remotePort);
    }
    outcome.original.LocalRedirectTargetPID = c.presetTargetPid;
    const kp::FWPS_INCOMING_VALUES values{layer, kp::FIELD_CONNECT_COUNT, v};

    sim::RedirectRecords records;
    if (c.redirectedBefore == Connection::Before::kThisDriver) {
      records.redirectedBy = State().RedirectHandle;
    } else if (c.redirectedBefore == Connection::Before::kAnother) {
      records.redirectedBy = reinterpret_cast<kp::HANDLE>(0xBAD);
    }
    kp::FWPS_INCOMING_METADATA_VALUES metadata{};
    metadata.CurrentMetadataValues = kp::METADATA_REDIRECT_RECORD_HANDLE;
    metadata.RedirectRecords = &records;
    if (c.pid) {
      metadata.CurrentMetadataValues |= kp::METADATA_PROCESS_ID;
      metadata.ProcessId = *c.pid;
    }
    sim::ConnectContext context;
    context.request = outcome.original;
    kp::FWPS_CLASSIFY_OUT out{};
    out.Rights = c.rights;
    kp::FWPS_FILTER filter{7, {}};
    // Called directly, so that the rights can be chosen.
    ConnectRedirectClassify(&values, &metadata, nullptr, &context, &filter, 0, &out);
    EXPECT_EQ(context.handlesHeld, 0) << "classify handle not released";
    outcome.action = out.ActionType;
    outcome.applied = context.applied;
    outcome.record = Collect();
    return outcome;
  }

  kp::FWPS_CLASSIFY_OUT Send(const Datagram& d, sim::Packet& packet) {
    kp::FWPS_VALUE v[kp::FIELD_DATAGRAM_COUNT] = {};
    v[kp::FIELD_DATAGRAM_PROTOCOL].Type = kp::ValueType::kUint8;
    v[kp::FIELD_DATAGRAM_PROTOCOL].Uint8 = d.protocol;
    v[kp::FIELD_DATAGRAM_LOCAL_ADDRESS].Type = kp::ValueType::kUint32;
    v[kp::FIELD_DATAGRAM_LOCAL_ADDRESS].Uint32 = d.local;
    v[kp::FIELD_DATAGRAM_REMOTE_ADDRESS].Type = kp::ValueType::kUint32;
    v[kp::FIELD_DATAGRAM_REMOTE_ADDRESS].Uint32 = d.remote;
    v[kp::FIELD_DATAGRAM_LOCAL_PORT].Type = kp::ValueType::kUint16;
    v[kp::FIELD_DATAGRAM_LOCAL_PORT].Uint16 = d.localPort;
    v[kp::FIELD_DATAGRAM_REMOTE_PORT].Type = kp::ValueType::kUint16;
    v[kp::FIELD_DATAGRAM_REMOTE_PORT].Uint16 = d.remotePort;
    v[kp::FIELD_DATAGRAM_DIRECTION].Type = kp::ValueType::kUint32;
    v[kp::FIELD_DATAGRAM_DIRECTION].Uint32 = d.direction;
    const kp::FWPS_INCOMING_VALUES values{kp::LAYER_ID_DATAGRAM_DATA_V4, kp::FIELD_DATAGRAM_COUNT,
                                          v};
    kp::FWPS_INCOMING_METADATA_VALUES metadata{};
    metadata.CurrentMetadataValues = kp::METADATA_TRANSPORT_ENDPOINT_HANDLE |
                                     kp::METADATA_REMOTE_SCOPE_ID | kp::METADATA_COMPARTMENT_ID;
    metadata.TransportEndpointHandle = 0xE11D;
    metadata.RemoteScopeId = 3;
    metadata.CompartmentId = 1;
    if (!d.controlData.empty()) {
      metadata.CurrentMetadataValues |= kp::METADATA_TRANSPORT_CONTROL_DATA;
      metadata.ControlData = d.controlData.data();
      metadata.ControlDataLength = static_cast<UINT32>(d.controlData.size());
    }
    kp::FWPS_CLASSIFY_OUT out{};
    out.Rights = d.rights;
    DatagramClassify(&values, &metadata, packet.List(), nullptr, nullptr, 0, &out);
    return out;
  }

  // An incoming packet at the inbound IP packet layer; the packet's data
  // start is after its IP header.
  kp::FWPS_CLASSIFY_OUT Receive(sim::Packet& packet, UINT32 flags, UINT32 ip_header_size,
                                bool header_size_present = true,
                                UINT32 rights = kp::RIGHT_ACTION_WRITE) {
    kp::FWPS_VALUE v[kp::FIELD_INBOUND_COUNT] = {};
    v[kp::FIELD_INBOUND_FLAGS].Type = kp::ValueType::kUint32;
    v[kp::FIELD_INBOUND_FLAGS].Uint32 = flags;
    v[kp::FIELD_INBOUND_INTERFACE_INDEX].Type = kp::ValueType::kUint32;
    v[kp::FIELD_INBOUND_INTERFACE_INDEX].Uint32 = 5;
    v[kp::FIELD_INBOUND_SUB_INTERFACE_INDEX].Type = kp::ValueType::kUint32;
    v[kp::FIELD_INBOUND_SUB_INTERFACE_INDEX].Uint32 = 6;
    const kp::FWPS_INCOMING_VALUES values{kp::LAYER_ID_INBOUND_IPPACKET_V4, kp::FIELD_INBOUND_COUNT,
                                          v};
    kp::FWPS_INCOMING_METADATA_VALUES metadata{};
    metadata.CurrentMetadataValues = kp::METADATA_COMPARTMENT_ID;
    metadata.CompartmentId = 1;
    if (header_size_present) {
      metadata.CurrentMetadataValues |= kp::METADATA_IP_HEADER_SIZE;
      metadata.IpHeaderSize = ip_header_size;
    }
    kp::FWPS_CLASSIFY_OUT out{};
    out.Rights = rights;
    InboundPacketClassify(&values, &metadata, packet.List(), nullptr, nullptr, 0, &out);
    return out;
  }

  ENGINE_CONFIG config = ValidConfig();
};

}  // namespace kestru::morvane::testing
