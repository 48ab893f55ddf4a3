#include "Morvane/host/feed.h"

#include <cstring>

namespace kestru::morvane::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads little-endian fields off the front of a body; any overrun makes it bad.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint32_t U32() {
    std::uint32_t value = 0;
    if (!Need(4)) return 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes_[at_ + i]) << (8 * i);
    at_ += 4;
    return value;
  }
  Bytes Take(std::size_t count) {
    if (!Need(count)) return {};
    Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
              bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
    at_ += count;
    return out;
  }
  bool Good() const { return good_ && at_ == bytes_.size(); }

 private:
  bool Need(std::size_t count) {
    if (!good_ || bytes_.size() - at_ < count) good_ = false;
    return good_;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool good_ = true;
};

void putU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void putBytes(Bytes& out, const Bytes& bytes) {
  putU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint32_t hostOrder(const Bytes& four) {
  return static_cast<std::uint32_t>(four[0]) << 24 | static_cast<std::uint32_t>(four[1]) << 16 |
         static_cast<std::uint32_t>(four[2]) << 8 | four[3];
}

Bytes frame(std::uint32_t status, const Bytes& body) {
  Bytes out;
  putU32(out, status);
  putBytes(out, body);
  return out;
}

Bytes invalid() { return frame(static_cast<std::uint32_t>(kp::STATUS_INVALID_PARAMETER), {}); }

// The packet's pieces: split in two at `split` (0: one piece).
sim::PacketSpec packetOf(const Bytes& bytes, std::uint32_t split, std::size_t data_offset,
                         std::uint32_t flags, kp::HANDLE injection_handle) {
  sim::PacketSpec spec;
  if (split == 0 || split >= bytes.size()) {
    spec.buffers = {{bytes}};
  } else {
    spec.buffers = {
        {Bytes(bytes.begin(), bytes.begin() + split), Bytes(bytes.begin() + split, bytes.end())}};
  }
  spec.dataOffset = data_offset;
  if ((flags & kFeedInjectedByThisDriver) != 0) spec.injectedBy = injection_handle;
  return spec;
}

// The result common to every kind: action, flags, rights, the connect
// request (when one was applied) and the injections.
Bytes result(const kp::FWPS_CLASSIFY_OUT& out,
             const std::optional<kp::FWPS_CONNECT_REQUEST>& applied,
             const std::vector<sim::Injection>& injections) {
  Bytes body;
  putU32(body, static_cast<std::uint32_t>(out.ActionType));
  putU32(body, out.Flags);
  putU32(body, out.Rights);
  putU32(body, applied ? 1 : 0);
  if (applied) {
    const std::uint8_t* remote = applied->RemoteAddressAndPort.Bytes;
    body.insert(body.end(), remote, remote + 28);
    putU32(body, applied->LocalRedirectTargetPID);
  }
  putU32(body, static_cast<std::uint32_t>(injections.size()));
  for (const sim::Injection& injection : injections) {
    putU32(body, injection.kind == sim::InjectionKind::kTransportSend ? 1 : 2);
    Bytes address = injection.remoteAddress;
    address.resize(4, 0);
    body.insert(body.end(), address.begin(), address.end());
    putU32(body, static_cast<std::uint32_t>(injection.buffers.size()));
    for (const Bytes& buffer : injection.buffers) putBytes(body, buffer);
  }
  return frame(0, body);
}

Bytes feedConnect(sim::Machine& machine, Reader& in) {
  const std::uint32_t layer = in.U32();
  const std::uint32_t protocol = in.U32();
  const Bytes local = in.Take(16);
  const std::uint32_t localPort = in.U32();
  const Bytes remote = in.Take(16);
  const std::uint32_t remotePort = in.U32();
  const std::uint32_t flags = in.U32();
  const std::uint64_t pid = in.U32() | static_cast<std::uint64_t>(in.U32()) << 32;
  const std::uint32_t appLength = in.U32();
  const Bytes app = in.Take(appLength);
  if (!in.Good() || (layer != 4 && layer != 6)) return invalid();
  const bool ipv6 = layer == 6;

  kp::ByteBlob blob{static_cast<std::uint32_t>(app.size()), app.data()};
  kp::FWPS_VALUE v[kp::FIELD_CONNECT_COUNT] = {};
  v[kp::FIELD_CONNECT_APP_ID].Type = kp::ValueType::kBlob;
  v[kp::FIELD_CONNECT_APP_ID].Blob = &blob;
  v[kp::FIELD_CONNECT_PROTOCOL].Type = kp::ValueType::kUint8;
  v[kp::FIELD_CONNECT_PROTOCOL].Uint8 = static_cast<std::uint8_t>(protocol);
  v[kp::FIELD_CONNECT_LOCAL_PORT].Type = kp::ValueType::kUint16;
  v[kp::FIELD_CONNECT_LOCAL_PORT].Uint16 = static_cast<std::uint16_t>(localPort);
  v[kp::FIELD_CONNECT_REMOTE_PORT].Type = kp::ValueType::kUint16;
  v[kp::FIELD_CONNECT_REMOTE_PORT].Uint16 = static_cast<std::uint16_t>(remotePort);
  sim::ConnectContext context;
  auto put = [&](kp::SOCKADDR_STORAGE& storage, const Bytes& address, std::uint32_t port) {
    storage.Bytes[0] = ipv6 ? kp::AF_INET6_FAMILY : kp::AF_INET_FAMILY;
    storage.Bytes[2] = static_cast<std::uint8_t>(port >> 8);
    storage.Bytes[3] = static_cast<std::uint8_t>(port);
    std::memcpy(storage.Bytes + (ipv6 ? 8 : 4), address.data(), ipv6 ? 16 : 4);
  };
  put(context.request.LocalAddressAndPort, local, localPort);
  put(context.request.RemoteAddressAndPort, remote, remotePort);
  for (auto [index, address] : {std::pair{kp::FIELD_CONNECT_LOCAL_ADDRESS, &local},
                                std::pair{kp::FIELD_CONNECT_REMOTE_ADDRESS, &remote}}) {
    if (ipv6) {
      v[index].Type = kp::ValueType::kBytes16;
      v[index].Bytes16 = address->data();
    } else {
      v[index].Type = kp::ValueType::kUint32;
      v[index].Uint32 = hostOrder(*address);
    }
  }
  const kp::UINT16 layerId =
      ipv6 ? kp::LAYER_ID_ALE_CONNECT_REDIRECT_V6 : kp::LAYER_ID_ALE_CONNECT_REDIRECT_V4;
  const kp::FWPS_INCOMING_VALUES values{layerId, kp::FIELD_CONNECT_COUNT, v};

  sim::RedirectRecords records;
  if ((flags & kFeedRedirectedByThisDriver) != 0) {
    records.redirectedBy = machine.RedirectHandleOfDriver();
  } else if ((flags & kFeedRedirectedByAnother) != 0) {
    records.redirectedBy = reinterpret_cast<kp::HANDLE>(0xBAD);
  }
  kp::FWPS_INCOMING_METADATA_VALUES metadata{};
  metadata.CurrentMetadataValues = kp::METADATA_REDIRECT_RECORD_HANDLE;
  metadata.RedirectRecords = &records;
  if ((flags & kFeedHasProcessId) != 0) {
    metadata.CurrentMetadataValues |= kp::METADATA_PROCESS_ID;
    metadata.ProcessId = pid;
  }
  machine.ClearInjections();
  const kp::FWPS_CLASSIFY_OUT out = machine.Classify(layerId, values, metadata, nullptr, &context);
  return result(out, context.applied, machine.Injections());
}

Bytes feedDatagram(sim::Machine& machine, Reader& in) {
  const std::uint32_t protocol = in.U32();
  const Bytes local = in.Take(4);
  const Bytes remote = in.Take(4);
  const std::uint32_t localPort = in.U32();
  const std::uint32_t remotePort = in.U32();
  const std::uint32_t direction = in.U32();
  const std::uint32_t flags = in.U32();
  const std::uint32_t split = in.U32();
  const Bytes control = in.Take(in.U32());
  const Bytes packetBytes = in.Take(in.U32());
  if (!in.Good() || packetBytes.empty()) return invalid();

  kp::FWPS_VALUE v[kp::FIELD_DATAGRAM_COUNT] = {};
  v[kp::FIELD_DATAGRAM_PROTOCOL].Type = kp::ValueType::kUint8;
  v[kp::FIELD_DATAGRAM_PROTOCOL].Uint8 = static_cast<std::uint8_t>(protocol);
  v[kp::FIELD_DATAGRAM_LOCAL_ADDRESS].Type = kp::ValueType::kUint32;
  v[kp::FIELD_DATAGRAM_LOCAL_ADDRESS].Uint32 = hostOrder(local);
  v[kp::FIELD_DATAGRAM_REMOTE_ADDRESS].Type = kp::ValueType::kUint32;
  v[kp::FIELD_DATAGRAM_REMOTE_ADDRESS].Uint32 = hostOrder(remote);
  v[kp::FIELD_DATAGRAM_LOCAL_PORT].Type = kp::ValueType::kUint16;
  v[kp::FIELD_DATAGRAM_LOCAL_PORT].Uint16 = static_cast<std::uint16_t>(localPort);
  v[kp::FIELD_DATAGRAM_REMOTE_PORT].Type = kp::ValueType::kUint16;
  v[kp::FIELD_DATAGRAM_REMOTE_PORT].Uint16 = static_cast<std::uint16_t>(remotePort);
  v[kp::FIELD_DATAGRAM_DIRECTION].Type = kp::ValueType::kUint32;
  v[kp::FIELD_DATAGRAM_DIRECTION].Uint32 = direction;
  const kp::FWPS_INCOMING_VALUES values{kp::LAYER_ID_DATAGRAM_DATA_V4, kp::FIELD_DATAGRAM_COUNT, v};
  kp::FWPS_INCOMING_METADATA_VALUES metadata{};
  metadata.CurrentMetadataValues = kp::METADATA_TRANSPORT_ENDPOINT_HANDLE |
                                   kp::METADATA_REMOTE_SCOPE_ID | kp::METADATA_COMPARTMENT_ID;
  metadata.TransportEndpointHandle = 1;
  metadata.CompartmentId = 1;
  if (!control.empty()) {
    metadata.CurrentMetadataValues |= kp::METADATA_TRANSPORT_CONTROL_DATA;
    metadata.ControlData = control.data();
    metadata.ControlDataLength = static_cast<std::uint32_t>(control.size());
  }
  sim::Packet packet(packetOf(packetBytes, split, 0, flags, machine.InjectionHandleOfDriver()));
  machine.ClearInjections();
  const kp::FWPS_CLASSIFY_OUT out =
      machine.Classify(kp::LAYER_ID_DATAGRAM_DATA_V4, values, metadata, packet.List());
  return result(out, std::nullopt, machine.Injections());
}

Bytes feedInbound(sim::Machine& machine, Reader& in) {
  const std::uint32_t fieldFlags = in.U32();
  const std::uint32_t interfaceIndex = in.U32();
  const std::uint32_t subInterfaceIndex = in.U32();
  const std::uint32_t ipHeaderSize = in.U32();
  const std::uint32_t flags = in.U32();
  const std::uint32_t split = in.U32();
  const Bytes packetBytes = in.Take(in.U32());
  if (!in.Good() || packetBytes.size() < ipHeaderSize || packetBytes.empty()) return invalid();

  kp::FWPS_VALUE v[kp::FIELD_INBOUND_COUNT] = {};
  v[kp::FIELD_INBOUND_FLAGS].Type = kp::ValueType::kUint32;
  v[kp::FIELD_INBOUND_FLAGS].Uint32 = fieldFlags;
  v[kp::FIELD_INBOUND_INTERFACE_INDEX].Type = kp::ValueType::kUint32;
  v[kp::FIELD_INBOUND_INTERFACE_INDEX].Uint32 = interfaceIndex;
  v[kp::FIELD_INBOUND_SUB_INTERFACE_INDEX].Type = kp::ValueType::kUint32;
  v[kp::FIELD_INBOUND_SUB_INTERFACE_INDEX].Uint32 = subInterfaceIndex;
  const kp::FWPS_INCOMING_VALUES values{kp::LAYER_ID_INBOUND_IPPACKET_V4, kp::FIELD_INBOUND_COUNT,
                                        v};
  kp::FWPS_INCOMING_METADATA_VALUES metadata{};
  metadata.CurrentMetadataValues = kp::METADATA_COMPARTMENT_ID;
  metadata.CompartmentId = 1;
  if (ipHeaderSize != 0) {
    metadata.CurrentMetadataValues |= kp::METADATA_IP_HEADER_SIZE;
    metadata.IpHeaderSize = ipHeaderSize;
  }
  // The layer hands the packet over positioned after its IP header.
  sim::Packet packet(
      packetOf(packetBytes, split, ipHeaderSize, flags, machine.InjectionHandleOfDriver()));
  machine.ClearInjections();
  const kp::FWPS_CLASSIFY_OUT out =
      machine.Classify(kp::LAYER_ID_INBOUND_IPPACKET_V4, values, metadata, packet.List());
  return result(out, std::nullopt, machine.Injections());
}

}  // namespace

std::optional<FeedHeader> ParseFeedHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFeedHeaderBytes) return std::nullopt;
  Reader in(bytes.first(kFeedHeaderBytes));
  const std::uint32_t kind = in.U32();
  return FeedHeader{kind, in.U32()};
}

std::vector<std::uint8_t> Feed(sim::Machine& machine, std::uint32_t kind,
                               std::span<const std::uint8_t> body) {
  Reader in(body);
  switch (kind) {
    case kFeedConnect:
      return feedConnect(machine, in);
    case kFeedDatagram:
      return feedDatagram(machine, in);
    case kFeedInbound:
      return feedInbound(machine, in);
    default:
      return invalid();
  }
}

}  // namespace kestru::morvane::host
