#include "Morvane/driver/registration.h"

#include "Morvane/driver/callouts.h"
#include "Morvane/driver/keys.h"
#include "Morvane/driver/state.h"

namespace kestru::morvane {
namespace {

using kp::NTSTATUS;

struct CalloutRow {
  const kp::GUID* key;
  kp::FWPS_CALLOUT_CLASSIFY_FN* classify;
  const kp::GUID* layer;
  const char16_t* calloutName;
  const char16_t* filterName;
};

// In registration order.
const CalloutRow kCallouts[] = {
    {&kRedirectCalloutV4Key, ConnectRedirectClassify, &kp::LAYER_ALE_CONNECT_REDIRECT_V4,
     kRedirectCalloutName, kRedirectFilterV4Name},
    {&kRedirectCalloutV6Key, ConnectRedirectClassify, &kp::LAYER_ALE_CONNECT_REDIRECT_V6,
     kRedirectCalloutName, kRedirectFilterV6Name},
    {&kDatagramCalloutKey, DatagramClassify, &kp::LAYER_DATAGRAM_DATA_V4, kDatagramCalloutName,
     kDatagramFilterName},
    {&kInboundCalloutKey, InboundPacketClassify, &kp::LAYER_INBOUND_IPPACKET_V4,
     kInboundCalloutName, kInboundFilterName},
};

// How far registration got; teardown undoes exactly that, last step first.
struct Progress {
  int calloutsRegistered = 0;
};
Progress g_progress;

void trace(const char* text) {
  kp::DbgPrintEx(kp::DPFLTR_IHVDRIVER_ID, kp::DPFLTR_ERROR_LEVEL, "%s", text);
}

void unregisterCallout(const kp::GUID* key) {
  for (int attempt = 0; attempt < kUnregisterAttempts; ++attempt) {
    const NTSTATUS status = kp::CalloutUnregisterByKey(key);
    if (status != kp::STATUS_DEVICE_BUSY) return;
    // A classification still runs; the engine lets go when it returns.
    kp::DelayExecution(kUnregisterRetryMilliseconds);
  }
  trace("KesEngine: callout still referenced, left registered\n");
}

void teardown() {
  DRIVER_STATE& state = State();
  if (state.EngineHandle != nullptr) {
    // Removes the session's filters (notifying us), callouts and provider.
    kp::EngineClose(state.EngineHandle);
    state.EngineHandle = nullptr;
  }
  for (int i = 0; i < g_progress.calloutsRegistered; ++i) {
    unregisterCallout(kCallouts[i].key);
  }
  g_progress.calloutsRegistered = 0;
  if (state.RedirectHandle != nullptr) {
    kp::RedirectHandleDestroy(state.RedirectHandle);
    state.RedirectHandle = nullptr;
  }
  if (state.InjectionHandle != nullptr) {
    kp::InjectionHandleDestroy(state.InjectionHandle);
    state.InjectionHandle = nullptr;
  }
}

NTSTATUS registerCallouts(kp::DEVICE_OBJECT* device) {
  for (const CalloutRow& row : kCallouts) {
    kp::FWPS_CALLOUT callout{};
    callout.CalloutKey = *row.key;
    callout.ClassifyFn = row.classify;
    callout.NotifyFn = KesCalloutNotify;
    kp::UINT32 id = 0;
    const NTSTATUS status = kp::CalloutRegister(device, &callout, &id);
    if (!kp::NT_SUCCESS(status)) return status;
    ++g_progress.calloutsRegistered;
  }
  return kp::STATUS_SUCCESS;
}

NTSTATUS addSessionObjects(kp::HANDLE engine) {
  kp::FWPM_PROVIDER provider{};
  provider.ProviderKey = kProviderKey;
  provider.DisplayData.Name = kProviderName;
  NTSTATUS status = kp::ProviderAdd(engine, &provider);
  if (!kp::NT_SUCCESS(status)) return status;

  for (const CalloutRow& row : kCallouts) {
    kp::FWPM_CALLOUT callout{};
    callout.CalloutKey = *row.key;
    callout.DisplayData.Name = row.calloutName;
    callout.ProviderKey = &kProviderKey;
    callout.ApplicableLayer = *row.layer;
    status = kp::CalloutAdd(engine, &callout, nullptr);
    if (!kp::NT_SUCCESS(status)) return status;
  }
  for (const CalloutRow& row : kCallouts) {
    kp::FWPM_FILTER filter{};
    filter.DisplayData.Name = row.filterName;
    filter.ProviderKey = &kProviderKey;
    filter.LayerKey = *row.layer;
    filter.SubLayerKey = nullptr;
    filter.WeightEmpty = true;
    filter.NumFilterConditions = 0;
    filter.Action.Type = kp::Action::kCalloutTerminating;
    filter.Action.CalloutKey = *row.key;
    kp::UINT64 id = 0;  // not kept: the session owns the filter
    status = kp::FilterAdd(engine, &filter, &id);
    if (!kp::NT_SUCCESS(status)) return status;
  }
  return kp::STATUS_SUCCESS;
}

NTSTATUS registerAll(kp::DEVICE_OBJECT* device) {
  DRIVER_STATE& state = State();
  NTSTATUS status = kp::InjectionHandleCreate(
      kp::AF_INET_FAMILY, kp::INJECTION_TYPE_TRANSPORT | kp::INJECTION_TYPE_NETWORK,
      &state.InjectionHandle);
  if (!kp::NT_SUCCESS(status)) return status;

  StateInitialize();

  status = kp::RedirectHandleCreate(&kProviderKey, 0, &state.RedirectHandle);
  if (!kp::NT_SUCCESS(status)) return status;

  status = registerCallouts(device);
  if (!kp::NT_SUCCESS(status)) return status;

  kp::FWPM_SESSION session{};
  session.Flags = kp::SESSION_FLAG_DYNAMIC;
  status = kp::EngineOpen(nullptr, kp::RPC_C_AUTHN_WINNT, &session, &state.EngineHandle);
  if (!kp::NT_SUCCESS(status)) return status;

  return addSessionObjects(state.EngineHandle);
}

}  // namespace

NTSTATUS KesEngineRegister(kp::DEVICE_OBJECT* device) {
  g_progress = {};
  const NTSTATUS status = registerAll(device);
  if (!kp::NT_SUCCESS(status)) teardown();
  return status;
}

void KesEngineUnregister() { teardown(); }

NTSTATUS KesCalloutNotify(kp::NotifyType type, const kp::GUID*, kp::FWPS_FILTER*) {
  switch (type) {
    case kp::NotifyType::kAddFilter:
      trace("KesCalloutNotify FWPS_CALLOUT_NOTIFY_ADD_FILTER\n");
      break;
    case kp::NotifyType::kDeleteFilter:
      trace("KesCalloutNotify FWPS_CALLOUT_NOTIFY_DELETE_FILTER\n");
      // Redirection stops as soon as any of the driver's filters is gone.
      State().Active.store(false);
      break;
  }
  return kp::STATUS_SUCCESS;
}

}  // namespace kestru::morvane
