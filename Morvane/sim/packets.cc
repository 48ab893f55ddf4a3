// Net buffer lists, their clones and data starts, injection with its
// completion, connect requests with their classify handles, and the
// injection and redirect state queries.

#include <algorithm>
#include <cstring>

#include "Morvane/sim/internal.h"

namespace kestru::morvane::sim {
namespace {

std::size_t totalLength(const kp::NET_BUFFER& buffer) {
  std::size_t total = 0;
  for (const auto& piece : buffer.pieces) total += piece->size();
  return total;
}

Bytes dataOf(const kp::NET_BUFFER& buffer) {
  Bytes all;
  for (const auto& piece : buffer.pieces) all.insert(all.end(), piece->begin(), piece->end());
  if (buffer.dataOffset >= all.size()) return {};
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(buffer.dataOffset), all.end());
}

void linkBuffers(kp::NET_BUFFER_LIST& list) {
  for (std::size_t i = 0; i + 1 < list.buffers.size(); ++i) {
    list.buffers[i]->next = list.buffers[i + 1].get();
  }
}

}  // namespace

Packet::Packet(const PacketSpec& spec) : list_(new kp::NET_BUFFER_LIST) {
  for (const std::vector<Bytes>& pieces : spec.buffers) {
    auto buffer = std::make_unique<kp::NET_BUFFER>();
    for (const Bytes& piece : pieces) {
      buffer->pieces.push_back(std::make_shared<std::vector<std::uint8_t>>(piece));
    }
    buffer->dataOffset = spec.dataOffset;
    list_->buffers.push_back(std::move(buffer));
  }
  linkBuffers(*list_);
  list_->injectedBy = spec.injectedBy;
}

Packet::~Packet() { delete list_; }

Bytes Packet::Data(std::size_t buffer) const { return dataOf(*list_->buffers.at(buffer)); }

std::size_t Packet::DataOffset(std::size_t buffer) const {
  return list_->buffers.at(buffer)->dataOffset;
}

std::vector<Injection> Machine::Injections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->injections;
}

void Machine::ClearInjections() {
  std::lock_guard lock(impl_->mu);
  impl_->injections.clear();
}

void Machine::KeepInjections(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->keepInjections = keep;
}

std::size_t Machine::ClonesHeld() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clones.size();
}

void Machine::SetLocalAddresses(std::vector<std::uint32_t> addresses) {
  std::lock_guard lock(impl_->mu);
  impl_->localAddresses = std::move(addresses);
}

}  // namespace kestru::morvane::sim

namespace kestru::morvane::kp {

using sim::Current;
using sim::Step;

NET_BUFFER* FirstNetBuffer(NET_BUFFER_LIST* list) {
  return list == nullptr || list->buffers.empty() ? nullptr : list->buffers.front().get();
}

NET_BUFFER* NextNetBuffer(NET_BUFFER* buffer) { return buffer->next; }

ULONG NetBufferDataLength(const NET_BUFFER* buffer) {
  const std::size_t total = sim::totalLength(*buffer);
  return static_cast<ULONG>(total > buffer->dataOffset ? total - buffer->dataOffset : 0);
}

void* GetContiguousData(NET_BUFFER* buffer, ULONG bytes, UINT32 align_multiple) {
  if (bytes == 0 || bytes > NetBufferDataLength(buffer)) return nullptr;
  std::size_t start = 0;
  for (const auto& piece : buffer->pieces) {
    const std::size_t end = start + piece->size();
    if (buffer->dataOffset < end) {
      if (buffer->dataOffset + bytes > end) return nullptr;  // split across pieces
      std::uint8_t* at = piece->data() + (buffer->dataOffset - start);
      if (align_multiple > 1 && reinterpret_cast<std::uintptr_t>(at) % align_multiple != 0) {
        return nullptr;
      }
      return at;
    }
    start = end;
  }
  return nullptr;
}

NTSTATUS RetreatNetBufferDataStart(NET_BUFFER* buffer, ULONG bytes) {
  sim::Machine::Impl& m = Current();
  if (auto failure = m.step(Step::kRetreatDataStart)) return *failure;
  // Only the space in front of the data start is reused; no new memory.
  if (bytes > buffer->dataOffset) return STATUS_INSUFFICIENT_RESOURCES;
  buffer->dataOffset -= bytes;
  return STATUS_SUCCESS;
}

void AdvanceNetBufferDataStart(NET_BUFFER* buffer, ULONG bytes) {
  if (bytes > NetBufferDataLength(buffer)) {
    Current().fault("data start advanced past the end of the data");
    buffer->dataOffset = sim::totalLength(*buffer);
    return;
  }
  buffer->dataOffset += bytes;
}

NTSTATUS AllocateCloneNetBufferList(NET_BUFFER_LIST* original, NET_BUFFER_LIST** clone) {
  sim::Machine::Impl& m = Current();
  *clone = nullptr;
  if (CurrentIrql() > DISPATCH_LEVEL) m.fault("clone above dispatch level");
  if (auto failure = m.step(Step::kCloneNetBufferList)) return *failure;
  auto* copy = new NET_BUFFER_LIST;
  for (const auto& buffer : original->buffers) {
    auto described = std::make_unique<NET_BUFFER>();
    described->pieces = buffer->pieces;  // the same memory
    described->dataOffset = buffer->dataOffset;
    copy->buffers.push_back(std::move(described));
  }
  sim::linkBuffers(*copy);
  std::lock_guard lock(m.mu);
  m.clones.insert(copy);
  *clone = copy;
  return STATUS_SUCCESS;
}

void FreeCloneNetBufferList(NET_BUFFER_LIST* clone) {
  sim::Machine::Impl& m = Current();
  std::unique_lock lock(m.mu);
  if (m.clones.erase(clone) == 0) {
    lock.unlock();
    m.fault("free of a net buffer list that is not a live clone");
    return;
  }
  lock.unlock();
  delete clone;
}

InjectionState QueryPacketInjectionState(HANDLE injection_handle, const NET_BUFFER_LIST* list) {
  if (list == nullptr || list->injectedBy == nullptr) return InjectionState::kNotInjected;
  return list->injectedBy == injection_handle ? InjectionState::kInjectedBySelf
                                              : InjectionState::kInjectedByOther;
}

namespace {

bool checkInjection(sim::Machine::Impl& m, HANDLE injection_handle, NET_BUFFER_LIST* list) {
  if (m.injectionHandles.count(reinterpret_cast<std::uintptr_t>(injection_handle)) == 0) {
    m.fault("injection with an unknown injection handle");
    return false;
  }
  bool live = false;
  {
    std::lock_guard lock(m.mu);
    live = m.clones.count(list) != 0;
  }
  if (!live) m.fault("injection of a list that is not a live clone");
  return live;
}

// Records what the stack took, marks it as injected and completes it.
void deliver(sim::Machine::Impl& m, sim::Injection injection, HANDLE injection_handle,
             NET_BUFFER_LIST* list, FWPS_INJECT_COMPLETE_FN* complete, void* context) {
  for (const auto& buffer : list->buffers) injection.buffers.push_back(sim::dataOf(*buffer));
  injection.completionContext = context != nullptr;
  list->injectedBy = injection_handle;
  {
    std::lock_guard lock(m.mu);
    if (m.keepInjections) m.injections.push_back(std::move(injection));
  }
  if (complete == nullptr) {
    m.fault("injection without a completion");
    return;
  }
  // Completed at once, so a driver that still touches the list after
  // handing it over reads freed memory.
  complete(context, list, false);
}

}  // namespace

NTSTATUS InjectTransportSendAsync(HANDLE injection_handle, HANDLE, UINT64 endpoint_handle, UINT32,
                                  const FWPS_TRANSPORT_SEND_PARAMS* params, UINT16 address_family,
                                  UINT32 compartment_id, NET_BUFFER_LIST* list,
                                  FWPS_INJECT_COMPLETE_FN* complete, void* context) {
  sim::Machine::Impl& m = Current();
  if (!checkInjection(m, injection_handle, list)) return STATUS_INVALID_PARAMETER;
  if (auto failure = m.step(Step::kInjectTransportSend)) return *failure;
  sim::Injection injection{};
  injection.kind = sim::InjectionKind::kTransportSend;
  if (params != nullptr) {
    if (params->RemoteAddress != nullptr) {
      injection.remoteAddress.assign(params->RemoteAddress, params->RemoteAddress + 4);
    }
    injection.remoteScopeId = params->RemoteScopeId;
    if (params->ControlData != nullptr) {
      const auto* data = static_cast<const std::uint8_t*>(params->ControlData);
      injection.controlData.assign(data, data + params->ControlDataLength);
    }
  }
  injection.family = address_family;
  injection.compartment = compartment_id;
  injection.endpoint = endpoint_handle;
  deliver(m, std::move(injection), injection_handle, list, complete, context);
  return STATUS_SUCCESS;
}

NTSTATUS InjectNetworkReceiveAsync(HANDLE injection_handle, HANDLE, UINT32, UINT32 compartment_id,
                                   UINT32 interface_index, UINT32 sub_interface_index,
                                   NET_BUFFER_LIST* list, FWPS_INJECT_COMPLETE_FN* complete,
                                   void* context) {
  sim::Machine::Impl& m = Current();
  if (!checkInjection(m, injection_handle, list)) return STATUS_INVALID_PARAMETER;
  if (auto failure = m.step(Step::kInjectNetworkReceive)) return *failure;
  sim::Injection injection{};
  injection.kind = sim::InjectionKind::kNetworkReceive;
  injection.compartment = compartment_id;
  injection.interfaceIndex = interface_index;
  injection.subInterfaceIndex = sub_interface_index;
  deliver(m, std::move(injection), injection_handle, list, complete, context);
  return STATUS_SUCCESS;
}

bool IsLocalAddressV4(UINT32 address, UINT32) {
  sim::Machine::Impl& m = Current();
  std::lock_guard lock(m.mu);
  return std::find(m.localAddresses.begin(), m.localAddresses.end(), address) !=
         m.localAddresses.end();
}

NTSTATUS AcquireClassifyHandle(const void* classify_context, UINT32, UINT64* classify_handle) {
  sim::Machine::Impl& m = Current();
  *classify_handle = 0;
  if (classify_context == nullptr) return STATUS_INVALID_PARAMETER;
  if (auto failure = m.step(Step::kClassifyHandle)) return *failure;
  auto* context =
      const_cast<sim::ConnectContext*>(static_cast<const sim::ConnectContext*>(classify_context));
  ++context->handlesHeld;
  *classify_handle = reinterpret_cast<UINT64>(context);
  return STATUS_SUCCESS;
}

void ReleaseClassifyHandle(UINT64 classify_handle) {
  auto* context = reinterpret_cast<sim::ConnectContext*>(classify_handle);
  if (context == nullptr || context->handlesHeld == 0) {
    Current().fault("release of a classify handle that is not held");
    return;
  }
  if (context->writable != nullptr) {
    Current().fault("writable layer data acquired and never applied");
    context->writable.reset();
  }
  --context->handlesHeld;
}

NTSTATUS AcquireWritableLayerDataPointer(UINT64 classify_handle, UINT64, UINT32,
                                         FWPS_CONNECT_REQUEST** writable, FWPS_CLASSIFY_OUT*) {
  sim::Machine::Impl& m = Current();
  *writable = nullptr;
  auto* context = reinterpret_cast<sim::ConnectContext*>(classify_handle);
  if (context == nullptr || context->handlesHeld == 0) {
    m.fault("writable layer data without a classify handle");
    return STATUS_INVALID_PARAMETER;
  }
  if (auto failure = m.step(Step::kWritableLayerData)) return *failure;
  if (context->writable != nullptr) {
    m.fault("writable layer data acquired twice");
    return STATUS_INVALID_PARAMETER;
  }
  context->writable = std::make_unique<FWPS_CONNECT_REQUEST>(context->request);
  *writable = context->writable.get();
  return STATUS_SUCCESS;
}

void ApplyModifiedLayerData(UINT64 classify_handle, FWPS_CONNECT_REQUEST* writable, UINT32) {
  auto* context = reinterpret_cast<sim::ConnectContext*>(classify_handle);
  if (context == nullptr || context->writable.get() != writable || writable == nullptr) {
    Current().fault("applied layer data that was not acquired");
    return;
  }
  context->applied = *writable;
  context->writable.reset();
}

RedirectState QueryConnectionRedirectState(const void* redirect_records, HANDLE redirect_handle) {
  const auto* records = static_cast<const sim::RedirectRecords*>(redirect_records);
  if (records == nullptr || records->redirectedBy == nullptr) {
    return RedirectState::kNotRedirected;
  }
  return records->redirectedBy == redirect_handle ? RedirectState::kRedirectedByThis
                                                  : RedirectState::kRedirectedByOther;
}

}  // namespace kestru::morvane::kp
