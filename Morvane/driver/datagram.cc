// DatagramClassify and InboundPacketClassify: a redirected UDP flow's
// datagrams go to the local relay, and the relay's answers come back to the
// flow's socket as if from the real peer. InjectionComplete frees what an
// injection carried.

#include <cstring>

#include "Morvane/driver/byteorder.h"
#include "Morvane/driver/callouts.h"
#include "Morvane/driver/state.h"

namespace kestru::morvane {
namespace {

using kp::FWPS_VALUE;
using kp::ValueType;

constexpr UINT8 kProtocolUdp = 17;
constexpr kp::ULONG kUdpHeaderBytes = 8;
constexpr kp::ULONG kMinIpHeaderBytes = 20;
constexpr kp::ULONG kIpProtocolOffset = 9;
constexpr kp::ULONG kIpChecksumOffset = 10;
constexpr kp::ULONG kIpSourceOffset = 12;

// One per injected outgoing datagram, tag "CntF".
struct INJECTION_CONTEXT {
  void* ControlData;  // a copy of the datagram's transport control data, or null
  UINT32 ControlDataLength;
  UINT32 DestinationAddress;  // network order
};
static_assert(sizeof(INJECTION_CONTEXT) == 16);

struct UDP_HEADER {
  UINT16 SourcePort;
  UINT16 DestinationPort;
  UINT16 Length;
  UINT16 Checksum;
};

const FWPS_VALUE* field(const kp::FWPS_INCOMING_VALUES* values, UINT32 index, ValueType type) {
  if (values == nullptr || values->Values == nullptr || index >= values->ValueCount) {
    return nullptr;
  }
  const FWPS_VALUE* value = &values->Values[index];
  return value->Type == type ? value : nullptr;
}

bool readUint16(const kp::FWPS_INCOMING_VALUES* values, UINT32 index, UINT16* out) {
  const FWPS_VALUE* value = field(values, index, ValueType::kUint16);
  if (value == nullptr) return false;
  *out = value->Uint16;
  return true;
}

bool readUint32(const kp::FWPS_INCOMING_VALUES* values, UINT32 index, UINT32* out) {
  const FWPS_VALUE* value = field(values, index, ValueType::kUint32);
  if (value == nullptr) return false;
  *out = value->Uint32;
  return true;
}

void permit(kp::FWPS_CLASSIFY_OUT* out) {
  if (out != nullptr && (out->Rights & kp::RIGHT_ACTION_WRITE) != 0) {
    out->ActionType = kp::Action::kPermit;
  }
}

// The original goes nowhere; the write right is given up so that no later
// filter changes that.
void block(kp::FWPS_CLASSIFY_OUT* out) {
  out->ActionType = kp::Action::kBlock;
  out->Rights &= ~kp::RIGHT_ACTION_WRITE;
}

bool injectedBySelf(const void* layer_data) {
  const kp::InjectionState injected = kp::QueryPacketInjectionState(
      State().InjectionHandle, static_cast<const kp::NET_BUFFER_LIST*>(layer_data));
  return injected == kp::InjectionState::kInjectedBySelf ||
         injected == kp::InjectionState::kPreviouslyInjectedBySelf;
}

void freeContext(INJECTION_CONTEXT* context) {
  if (context == nullptr) return;
  if (context->ControlData != nullptr) kp::PoolFree(context->ControlData, kTagRecords);
  kp::PoolFree(context, kTagRecords);
}

// A zeroed context with a copy of the control data, if any; null without memory.
INJECTION_CONTEXT* makeContext(const kp::FWPS_INCOMING_METADATA_VALUES* metadata,
                               UINT32 destination) {
  auto* context = static_cast<INJECTION_CONTEXT*>(
      kp::PoolAllocate(kp::PoolType::kNonPagedNx, sizeof(INJECTION_CONTEXT), kTagRecords));
  if (context == nullptr) return nullptr;
  std::memset(context, 0, sizeof *context);
  context->DestinationAddress = destination;
  if ((metadata->CurrentMetadataValues & kp::METADATA_TRANSPORT_CONTROL_DATA) != 0 &&
      metadata->ControlData != nullptr && metadata->ControlDataLength != 0) {
    void* copy =
        kp::PoolAllocate(kp::PoolType::kNonPagedNx, metadata->ControlDataLength, kTagRecords);
    if (copy == nullptr) {
      freeContext(context);
      return nullptr;
    }
    std::memcpy(copy, metadata->ControlData, metadata->ControlDataLength);
    context->ControlData = copy;
    context->ControlDataLength = metadata->ControlDataLength;
  }
  return context;
}

// Every net buffer of the clone: from the flow id to the relay's port, no
// checksum. A header that is not in one piece is left as it is.
void rewriteOutgoing(kp::NET_BUFFER_LIST* clone, UINT16 flow_id) {
  const UINT16 relayPort = State().Config.UdpRelayV4.Port;
  for (kp::NET_BUFFER* buffer = kp::FirstNetBuffer(clone); buffer != nullptr;
       buffer = kp::NextNetBuffer(buffer)) {
    auto* header = static_cast<UDP_HEADER*>(kp::GetContiguousData(buffer, kUdpHeaderBytes, 2));
    if (header == nullptr) continue;
    header->SourcePort = flow_id;
    header->DestinationPort = relayPort;
    header->Checksum = 0;
  }
}

// Only the local relay speaks for a flow's real peer: a packet to a flow id
// from anywhere else would otherwise reach the game as if from its server.
// The relay's answers always come over loopback. The source address proves
// nothing: another host can claim this machine's address or the loopback
// net, and this layer sees its packets before the checks that drop them.
bool fromRelay(const UDP_HEADER* udp, UINT32 flags) {
  return udp->SourcePort == State().Config.UdpRelayV4.Port &&
         (flags & kp::CONDITION_FLAG_IS_LOOPBACK) != 0;
}

}  // namespace

UINT16 InternetChecksum(const UINT8* bytes, kp::ULONG length) {
  UINT32 sum = 0;
  for (kp::ULONG i = 0; i + 1 < length; i += 2) {
    sum += static_cast<UINT32>(bytes[i]) << 8 | bytes[i + 1];
  }
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum = (sum >> 16) + (sum & 0xFFFF);
  return Swap16(static_cast<UINT16>(~sum & 0xFFFF));
}

void InjectionComplete(void* context, kp::NET_BUFFER_LIST* list, bool) {
  freeContext(static_cast<INJECTION_CONTEXT*>(context));
  kp::FreeCloneNetBufferList(list);
}

void DatagramClassify(const kp::FWPS_INCOMING_VALUES* values,
                      const kp::FWPS_INCOMING_METADATA_VALUES* metadata, void* layer_data,
                      const void*, const kp::FWPS_FILTER*, kp::UINT64, kp::FWPS_CLASSIFY_OUT* out) {
  permit(out);
  DRIVER_STATE& state = State();
  if (out == nullptr || metadata == nullptr || layer_data == nullptr) return;
  if (!state.Active.load(std::memory_order_acquire) || values == nullptr ||
      values->LayerId != kp::LAYER_ID_DATAGRAM_DATA_V4) {
    return;
  }
  const FWPS_VALUE* protocol = field(values, kp::FIELD_DATAGRAM_PROTOCOL, ValueType::kUint8);
  UINT32 direction = 0;
  if (protocol == nullptr || protocol->Uint8 != kProtocolUdp ||
      !readUint32(values, kp::FIELD_DATAGRAM_DIRECTION, &direction) ||
      direction != kp::DIRECTION_OUTBOUND) {
    return;
  }
  // Our own copies come by here again on their way out.
  if (injectedBySelf(layer_data)) return;
  if ((out->Rights & kp::RIGHT_ACTION_WRITE) == 0) return;

  UINT32 localAddress = 0;
  UINT32 remoteAddress = 0;
  UINT16 localPort = 0;
  UINT16 remotePort = 0;
  if (!readUint32(values, kp::FIELD_DATAGRAM_LOCAL_ADDRESS, &localAddress) ||
      !readUint32(values, kp::FIELD_DATAGRAM_REMOTE_ADDRESS, &remoteAddress) ||
      !readUint16(values, kp::FIELD_DATAGRAM_LOCAL_PORT, &localPort) ||
      !readUint16(values, kp::FIELD_DATAGRAM_REMOTE_PORT, &remotePort)) {
    return;
  }
  UINT16 flowId = 0;
  if (!FlowLookupByFlow(Swap16(localPort), Swap16(remotePort), Swap32(remoteAddress), &flowId)) {
    return;
  }
  kp::DbgPrintEx(kp::DPFLTR_IHVDRIVER_ID, kp::DPFLTR_ERROR_LEVEL, "Process over proxy!\n");

  auto* original = static_cast<kp::NET_BUFFER_LIST*>(layer_data);
  kp::NET_BUFFER_LIST* clone = nullptr;
  if (!kp::NT_SUCCESS(kp::AllocateCloneNetBufferList(original, &clone))) {
    block(out);
    return;
  }
  // The context comes before the rewrite: the clone shares the datagram's
  // bytes, so a datagram that goes out unredirected must not have been touched.
  INJECTION_CONTEXT* context = makeContext(metadata, Swap32(localAddress));
  if (context == nullptr) {
    kp::FreeCloneNetBufferList(clone);
    return;  // the datagram goes out unredirected
  }
  rewriteOutgoing(clone, flowId);

  kp::FWPS_TRANSPORT_SEND_PARAMS send{};
  send.RemoteAddress = reinterpret_cast<const UINT8*>(&context->DestinationAddress);
  send.RemoteScopeId = metadata->RemoteScopeId;
  send.ControlData = context->ControlData;
  send.ControlDataLength = context->ControlDataLength;
  const kp::NTSTATUS injected = kp::InjectTransportSendAsync(
      state.InjectionHandle, nullptr, metadata->TransportEndpointHandle, 0, &send,
      kp::AF_INET_FAMILY, metadata->CompartmentId, clone, InjectionComplete, context);
  // The clone and the context are the completion's from here on.
  block(out);
  if (kp::NT_SUCCESS(injected)) {
    out->Flags |= kp::CLASSIFY_OUT_FLAG_ABSORB;
    return;
  }
  kp::FreeCloneNetBufferList(clone);
  freeContext(context);
}

void InboundPacketClassify(const kp::FWPS_INCOMING_VALUES* values,
                           const kp::FWPS_INCOMING_METADATA_VALUES* metadata, void* layer_data,
                           const void*, const kp::FWPS_FILTER*, kp::UINT64,
                           kp::FWPS_CLASSIFY_OUT* out) {
  permit(out);
  DRIVER_STATE& state = State();
  if (out == nullptr || metadata == nullptr || layer_data == nullptr) return;
  if (!state.Active.load(std::memory_order_acquire) || values == nullptr ||
      values->LayerId != kp::LAYER_ID_INBOUND_IPPACKET_V4) {
    return;
  }
  if (injectedBySelf(layer_data)) return;
  auto* original = static_cast<kp::NET_BUFFER_LIST*>(layer_data);
  kp::NET_BUFFER* own = kp::FirstNetBuffer(original);
  if ((out->Rights & kp::RIGHT_ACTION_WRITE) == 0 ||
      (metadata->CurrentMetadataValues & kp::METADATA_IP_HEADER_SIZE) == 0 || own == nullptr ||
      kp::GetContiguousData(own, kUdpHeaderBytes, 1) == nullptr) {
    return;
  }
  UINT32 flags = 0;
  UINT32 interfaceIndex = 0;
  UINT32 subInterfaceIndex = 0;
  readUint32(values, kp::FIELD_INBOUND_FLAGS, &flags);
  readUint32(values, kp::FIELD_INBOUND_INTERFACE_INDEX, &interfaceIndex);
  readUint32(values, kp::FIELD_INBOUND_SUB_INTERFACE_INDEX, &subInterfaceIndex);
  const kp::ULONG ipHeaderSize = metadata->IpHeaderSize;

  // The clone must start at the IP header, so the packet's own start moves
  // back for the clone and forward again after it.
  if (!kp::NT_SUCCESS(kp::RetreatNetBufferDataStart(own, ipHeaderSize))) return;
  kp::NET_BUFFER_LIST* clone = nullptr;
  const kp::NTSTATUS cloned = kp::AllocateCloneNetBufferList(original, &clone);
  kp::AdvanceNetBufferDataStart(own, ipHeaderSize);
  if (!kp::NT_SUCCESS(cloned)) {
    block(out);
    return;
  }

  kp::NET_BUFFER* buffer = kp::FirstNetBuffer(clone);
  auto* ip = static_cast<UINT8*>(kp::GetContiguousData(buffer, ipHeaderSize, 1));
  // A header size that no IPv4 header has is left alone, as is its packet.
  if (ipHeaderSize < kMinIpHeaderBytes || ipHeaderSize % 4 != 0 || ip == nullptr ||
      ip[kIpProtocolOffset] != kProtocolUdp) {
    kp::FreeCloneNetBufferList(clone);
    return;
  }
  kp::AdvanceNetBufferDataStart(buffer, ipHeaderSize);
  auto* udp = static_cast<UDP_HEADER*>(kp::GetContiguousData(buffer, kUdpHeaderBytes, 2));
  if (udp == nullptr) {
    kp::FreeCloneNetBufferList(clone);
    return;
  }

  SOCKADDR_IN4 remote{};
  UINT16 localPort = 0;
  const bool rewritten =
      fromRelay(udp, flags) && FlowLookupById(udp->DestinationPort, &remote, &localPort);
  if (rewritten) {
    std::memcpy(ip + kIpSourceOffset, &remote.Address, 4);
    // A loopback packet: its header checksum is checked, so it gets a valid one.
    ip[kIpChecksumOffset] = 0;
    ip[kIpChecksumOffset + 1] = 0;
    const UINT16 checksum = InternetChecksum(ip, ipHeaderSize);
    std::memcpy(ip + kIpChecksumOffset, &checksum, 2);
    udp->SourcePort = remote.Port;
    udp->DestinationPort = localPort;
    udp->Checksum = 0;
  }
  if (!rewritten) {
    kp::FreeCloneNetBufferList(clone);
    return;
  }
  if (!kp::NT_SUCCESS(kp::RetreatNetBufferDataStart(buffer, ipHeaderSize))) {
    // The shared bytes are already rewritten: the packet cannot go on as it was.
    kp::FreeCloneNetBufferList(clone);
    block(out);
    return;
  }
  const kp::NTSTATUS injected = kp::InjectNetworkReceiveAsync(
      state.InjectionHandle, nullptr, 0, metadata->CompartmentId, interfaceIndex, subInterfaceIndex,
      clone, InjectionComplete, nullptr);
  block(out);
  if (kp::NT_SUCCESS(injected)) {
    out->Flags |= kp::CLASSIFY_OUT_FLAG_ABSORB;
    return;
  }
  kp::FreeCloneNetBufferList(clone);
}

}  // namespace kestru::morvane
