// The filtering engine: kernel callout registrations, injection and redirect
// handles, and management sessions whose dynamic objects go with the session.

#include <algorithm>

#include "Morvane/sim/internal.h"

namespace kestru::morvane::kp {

// This machine's own layer keys and ids.
const GUID LAYER_ALE_CONNECT_REDIRECT_V4 = {0x5A1E0001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const GUID LAYER_ALE_CONNECT_REDIRECT_V6 = {0x5A1E0001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
const GUID LAYER_DATAGRAM_DATA_V4 = {0x5A1E0001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
const GUID LAYER_INBOUND_IPPACKET_V4 = {0x5A1E0001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 4}};
const UINT16 LAYER_ID_ALE_CONNECT_REDIRECT_V4 = 101;
const UINT16 LAYER_ID_ALE_CONNECT_REDIRECT_V6 = 102;
const UINT16 LAYER_ID_DATAGRAM_DATA_V4 = 103;
const UINT16 LAYER_ID_INBOUND_IPPACKET_V4 = 104;

}  // namespace kestru::morvane::kp

namespace kestru::morvane::sim {
namespace {

using kp::GUID;

bool knownLayer(const GUID& layer) {
  for (const GUID* known : {&kp::LAYER_ALE_CONNECT_REDIRECT_V4, &kp::LAYER_ALE_CONNECT_REDIRECT_V6,
                            &kp::LAYER_DATAGRAM_DATA_V4, &kp::LAYER_INBOUND_IPPACKET_V4}) {
    if (kp::SameGuid(*known, layer)) return true;
  }
  return false;
}

const GUID* layerKeyOfId(kp::UINT16 id) {
  if (id == kp::LAYER_ID_ALE_CONNECT_REDIRECT_V4) return &kp::LAYER_ALE_CONNECT_REDIRECT_V4;
  if (id == kp::LAYER_ID_ALE_CONNECT_REDIRECT_V6) return &kp::LAYER_ALE_CONNECT_REDIRECT_V6;
  if (id == kp::LAYER_ID_DATAGRAM_DATA_V4) return &kp::LAYER_DATAGRAM_DATA_V4;
  if (id == kp::LAYER_ID_INBOUND_IPPACKET_V4) return &kp::LAYER_INBOUND_IPPACKET_V4;
  return nullptr;
}

KernelCallout* kernelCallout(Machine::Impl& m, const GUID& key) {
  for (KernelCallout& callout : m.kernelCallouts) {
    if (kp::SameGuid(callout.key, key)) return &callout;
  }
  return nullptr;
}

bool providerExists(const Machine::Impl& m, const GUID& key) {
  return std::any_of(m.providers.begin(), m.providers.end(),
                     [&](const auto& p) { return kp::SameGuid(p.info.key, key); });
}

std::uintptr_t sessionOf(Machine::Impl& m, kp::HANDLE engine) {
  const auto id = reinterpret_cast<std::uintptr_t>(engine);
  return m.sessions.count(id) != 0 ? id : 0;
}

std::optional<GUID> optionalKey(const GUID* key) {
  if (key == nullptr) return std::nullopt;
  return *key;
}

}  // namespace

// Notifies the filter's callout, if registered, after the filter is gone.
void Machine::Impl::removeFilter(std::size_t index) {
  FilterInfo removed = filters[index].info;
  filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(index));
  if (KernelCallout* callout = kernelCallout(*this, removed.calloutKey)) {
    kp::FWPS_FILTER filter{removed.id, removed.calloutKey};
    callout->notify(kp::NotifyType::kDeleteFilter, nullptr, &filter);
  }
}

void Machine::SetEngineRunning(bool running) { impl_->engineRunning = running; }

EngineListing Machine::Listing() const {
  const Impl& m = *impl_;
  EngineListing listing;
  for (const auto& p : m.providers) listing.providers.push_back(p.info);
  for (const auto& c : m.callouts) listing.callouts.push_back(c.info);
  for (const auto& f : m.filters) listing.filters.push_back(f.info);
  for (const KernelCallout& k : m.kernelCallouts) listing.kernelCallouts.push_back(k.key);
  listing.injectionHandles = m.injectionHandles.size();
  listing.redirectHandles = m.redirectHandles.size();
  listing.sessions = m.sessions.size();
  return listing;
}

kp::HANDLE Machine::InjectionHandleOfDriver() const {
  if (impl_->injectionHandles.size() != 1) return nullptr;
  return reinterpret_cast<kp::HANDLE>(*impl_->injectionHandles.begin());
}

kp::HANDLE Machine::RedirectHandleOfDriver() const {
  if (impl_->redirectHandles.size() != 1) return nullptr;
  return reinterpret_cast<kp::HANDLE>(*impl_->redirectHandles.begin());
}

NTSTATUS Machine::DeleteFilter(kp::UINT64 filter_id) {
  Impl& m = *impl_;
  for (std::size_t i = 0; i < m.filters.size(); ++i) {
    if (m.filters[i].info.id == filter_id) {
      m.removeFilter(i);
      return kp::STATUS_SUCCESS;
    }
  }
  return kFwpFilterNotFound;
}

kp::FWPS_CLASSIFY_OUT Machine::Classify(kp::UINT16 layer_id, const kp::FWPS_INCOMING_VALUES& values,
                                        const kp::FWPS_INCOMING_METADATA_VALUES& metadata,
                                        void* layer_data, ConnectContext* classify_context) {
  Impl& m = *impl_;
  kp::FWPS_CLASSIFY_OUT out{};
  out.ActionType = kp::Action::kPermit;
  const GUID* layer = layerKeyOfId(layer_id);
  if (layer == nullptr) return out;
  for (const auto& f : std::vector(m.filters)) {
    if (!kp::SameGuid(f.info.layer, *layer) || f.info.action != kp::Action::kCalloutTerminating) {
      continue;
    }
    KernelCallout* callout = kernelCallout(m, f.info.calloutKey);
    if (callout == nullptr) continue;
    out = {};
    out.Rights = kp::RIGHT_ACTION_WRITE;
    out.FilterId = f.info.id;
    kp::FWPS_FILTER filter{f.info.id, f.info.calloutKey};
    callout->classify(&values, &metadata, layer_data, classify_context, &filter, 0, &out);
    if (classify_context != nullptr && classify_context->handlesHeld != 0) {
      m.fault("classify handle not released");
      classify_context->handlesHeld = 0;
    }
  }
  return out;
}

}  // namespace kestru::morvane::sim

namespace kestru::morvane::kp {

using sim::Current;
using sim::Step;

NTSTATUS InjectionHandleCreate(UINT16 address_family, UINT32 flags, HANDLE* injection_handle) {
  sim::Machine::Impl& m = Current();
  *injection_handle = nullptr;
  if (auto failure = m.step(Step::kInjectionHandleCreate)) return *failure;
  if (address_family != AF_INET_FAMILY && address_family != AF_INET6_FAMILY &&
      address_family != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  if ((flags & (INJECTION_TYPE_TRANSPORT | INJECTION_TYPE_NETWORK)) == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const std::uintptr_t id = m.nextHandle++;
  m.injectionHandles.insert(id);
  *injection_handle = reinterpret_cast<HANDLE>(id);
  return STATUS_SUCCESS;
}

NTSTATUS InjectionHandleDestroy(HANDLE injection_handle) {
  sim::Machine::Impl& m = Current();
  if (m.injectionHandles.erase(reinterpret_cast<std::uintptr_t>(injection_handle)) == 0) {
    m.fault("unknown injection handle destroyed");
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS RedirectHandleCreate(const GUID* provider_key, UINT32, HANDLE* redirect_handle) {
  sim::Machine::Impl& m = Current();
  *redirect_handle = nullptr;
  if (provider_key == nullptr) return STATUS_INVALID_PARAMETER;
  if (auto failure = m.step(Step::kRedirectHandleCreate)) return *failure;
  const std::uintptr_t id = m.nextHandle++;
  m.redirectHandles.insert(id);
  *redirect_handle = reinterpret_cast<HANDLE>(id);
  return STATUS_SUCCESS;
}

void RedirectHandleDestroy(HANDLE redirect_handle) {
  sim::Machine::Impl& m = Current();
  if (m.redirectHandles.erase(reinterpret_cast<std::uintptr_t>(redirect_handle)) == 0) {
    m.fault("unknown redirect handle destroyed");
  }
}

NTSTATUS CalloutRegister(DEVICE_OBJECT* device, const FWPS_CALLOUT* callout, UINT32* callout_id) {
  sim::Machine::Impl& m = Current();
  if (device == nullptr || m.device == nullptr || device != &m.device->wdm) {
    m.fault("callout registered without the driver's device object");
    return STATUS_INVALID_PARAMETER;
  }
  if (callout->ClassifyFn == nullptr || callout->NotifyFn == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (auto failure = m.step(Step::kCalloutRegister)) return *failure;
  if (sim::kernelCallout(m, callout->CalloutKey) != nullptr) return sim::kFwpAlreadyExists;
  const UINT32 id = m.nextCalloutId++;
  m.kernelCallouts.push_back({callout->CalloutKey, callout->ClassifyFn, callout->NotifyFn, id});
  if (callout_id != nullptr) *callout_id = id;
  return STATUS_SUCCESS;
}

NTSTATUS CalloutUnregisterByKey(const GUID* callout_key) {
  sim::Machine::Impl& m = Current();
  if (auto failure = m.step(Step::kCalloutUnregister)) return *failure;
  auto found = std::find_if(m.kernelCallouts.begin(), m.kernelCallouts.end(),
                            [&](const auto& c) { return SameGuid(c.key, *callout_key); });
  if (found == m.kernelCallouts.end()) return sim::kFwpCalloutNotFound;
  // A filter that still sends classifications here keeps a reference.
  for (const auto& f : m.filters) {
    if (SameGuid(f.info.calloutKey, *callout_key)) return STATUS_DEVICE_BUSY;
  }
  m.kernelCallouts.erase(found);
  return STATUS_SUCCESS;
}

NTSTATUS EngineOpen(const char16_t* server_name, UINT32 authentication_service,
                    const FWPM_SESSION* session, HANDLE* engine_handle) {
  sim::Machine::Impl& m = Current();
  *engine_handle = nullptr;
  if (server_name != nullptr || authentication_service != RPC_C_AUTHN_WINNT) {
    return STATUS_INVALID_PARAMETER;
  }
  if (auto failure = m.step(Step::kEngineOpen)) return *failure;
  if (!m.engineRunning) return sim::kEngineNotRunning;
  const std::uintptr_t id = m.nextHandle++;
  m.sessions[id] = {session != nullptr && (session->Flags & SESSION_FLAG_DYNAMIC) != 0};
  *engine_handle = reinterpret_cast<HANDLE>(id);
  return STATUS_SUCCESS;
}

NTSTATUS EngineClose(HANDLE engine_handle) {
  sim::Machine::Impl& m = Current();
  const std::uintptr_t session = sim::sessionOf(m, engine_handle);
  if (session == 0) {
    m.fault("unknown engine handle closed");
    return sim::kFwpInvalidHandle;
  }
  const bool dynamic = m.sessions[session].dynamic;
  m.sessions.erase(session);
  if (!dynamic) return STATUS_SUCCESS;
  // Filters first (their callouts hear of it), then callouts, then providers.
  for (std::size_t i = m.filters.size(); i-- > 0;) {
    if (m.filters[i].session == session) m.removeFilter(i);
  }
  std::erase_if(m.callouts, [&](const auto& c) { return c.session == session; });
  std::erase_if(m.providers, [&](const auto& p) { return p.session == session; });
  return STATUS_SUCCESS;
}

NTSTATUS ProviderAdd(HANDLE engine_handle, const FWPM_PROVIDER* provider) {
  sim::Machine::Impl& m = Current();
  const std::uintptr_t session = sim::sessionOf(m, engine_handle);
  if (session == 0) return sim::kFwpInvalidHandle;
  if (auto failure = m.step(Step::kProviderAdd)) return *failure;
  if (sim::providerExists(m, provider->ProviderKey)) return sim::kFwpAlreadyExists;
  m.providers.push_back(
      {{provider->ProviderKey, sim::Narrow(provider->DisplayData.Name)}, session});
  return STATUS_SUCCESS;
}

NTSTATUS CalloutAdd(HANDLE engine_handle, const FWPM_CALLOUT* callout, UINT32* callout_id) {
  sim::Machine::Impl& m = Current();
  const std::uintptr_t session = sim::sessionOf(m, engine_handle);
  if (session == 0) return sim::kFwpInvalidHandle;
  if (auto failure = m.step(Step::kCalloutAdd)) return *failure;
  if (callout->ProviderKey != nullptr && !sim::providerExists(m, *callout->ProviderKey)) {
    return sim::kFwpProviderNotFound;
  }
  if (!sim::knownLayer(callout->ApplicableLayer)) return sim::kFwpIncompatibleLayer;
  for (const auto& c : m.callouts) {
    if (SameGuid(c.info.key, callout->CalloutKey)) return sim::kFwpAlreadyExists;
  }
  const UINT32 id = m.nextCalloutId++;
  m.callouts.push_back({{callout->CalloutKey, sim::Narrow(callout->DisplayData.Name),
                         sim::optionalKey(callout->ProviderKey), callout->ApplicableLayer, id},
                        session});
  if (callout_id != nullptr) *callout_id = id;
  return STATUS_SUCCESS;
}

NTSTATUS FilterAdd(HANDLE engine_handle, const FWPM_FILTER* filter, UINT64* filter_id) {
  sim::Machine::Impl& m = Current();
  const std::uintptr_t session = sim::sessionOf(m, engine_handle);
  if (session == 0) return sim::kFwpInvalidHandle;
  if (auto failure = m.step(Step::kFilterAdd)) return *failure;
  if (filter->ProviderKey != nullptr && !sim::providerExists(m, *filter->ProviderKey)) {
    return sim::kFwpProviderNotFound;
  }
  if (!sim::knownLayer(filter->LayerKey)) return sim::kFwpIncompatibleLayer;
  if (filter->Action.Type == Action::kCalloutTerminating) {
    auto described = std::find_if(m.callouts.begin(), m.callouts.end(), [&](const auto& c) {
      return SameGuid(c.info.key, filter->Action.CalloutKey);
    });
    if (described == m.callouts.end()) return sim::kFwpCalloutNotFound;
    if (!SameGuid(described->info.layer, filter->LayerKey)) return sim::kFwpIncompatibleLayer;
  }
  const UINT64 id = m.nextFilterId++;
  m.filters.push_back(
      {{id, sim::Narrow(filter->DisplayData.Name), sim::optionalKey(filter->ProviderKey),
        filter->LayerKey, filter->SubLayerKey == nullptr, filter->WeightEmpty,
        filter->NumFilterConditions, filter->Action.Type, filter->Action.CalloutKey, filter->Flags},
       session});
  if (filter_id != nullptr) *filter_id = id;
  if (sim::KernelCallout* callout = sim::kernelCallout(m, filter->Action.CalloutKey)) {
    FWPS_FILTER added{id, filter->Action.CalloutKey};
    callout->notify(NotifyType::kAddFilter, nullptr, &added);
  }
  return STATUS_SUCCESS;
}

}  // namespace kestru::morvane::kp
