#include "Morvane/driver/entry.h"

#include "Morvane/driver/control.h"
#include "Morvane/driver/keys.h"
#include "Morvane/driver/registration.h"
#include "Morvane/driver/state.h"

namespace kestru::morvane {
namespace {

using kp::NTSTATUS;

void trace(const char* text) {
  kp::DbgPrintEx(kp::DPFLTR_IHVDRIVER_ID, kp::DPFLTR_ERROR_LEVEL, "%s", text);
}

NTSTATUS KesEngineCtlDriverInit(kp::WDFDEVICE device) {
  trace("KesEngine: KesEngineCtlDriverInit\n");
  kp::WDF_IO_QUEUE_CONFIG config{};
  config.DefaultQueue = true;
  config.DispatchType = kp::DispatchKind::kSequential;
  config.PowerManaged = true;
  config.EvtIoDeviceControl = KesEngineEvtDeviceControl;
  kp::WDFQUEUE queue = nullptr;
  return kp::WdfIoQueueCreate(device, config, &queue);
}

// Builds the control device and registers with the filtering platform,
// stopping at the first failure. Owns `init` until the device exists.
NTSTATUS MorvaneEvtDeviceAdd(kp::PWDFDEVICE_INIT init) {
  trace("KesEngine:MorvaneEvtDeviceAdd\n");
  kp::WdfDeviceInitSetExclusive(init, true);
  kp::WdfDeviceInitSetDeviceType(init, kp::FILE_DEVICE_NETWORK);
  NTSTATUS status = kp::WdfDeviceInitAssignName(init, kDeviceName);
  if (kp::NT_SUCCESS(status)) {
    kp::WDF_FILEOBJECT_CONFIG files{};
    files.EvtDeviceFileCreate = nullptr;
    files.EvtFileClose = KesEngineEvtFileClose;
    files.EvtFileCleanup = nullptr;
    files.AutoForwardCleanupClose = true;
    files.FileObjectClass = kp::FileObjectClassKind::kNotUsed;
    kp::WDF_OBJECT_ATTRIBUTES attributes{};
    attributes.ExecutionLevel = kp::ExecutionLevelKind::kPassive;
    attributes.SynchronizationScope = kp::SynchronizationScopeKind::kNone;
    kp::WdfDeviceInitSetFileObjectConfig(init, files, attributes);
    status = kp::WdfDeviceInitAssignSDDLString(init, kDeviceSddl);
  }
  kp::WDFDEVICE device = nullptr;
  if (kp::NT_SUCCESS(status)) status = kp::WdfDeviceCreate(&init, &device);
  if (!kp::NT_SUCCESS(status)) {
    // Never became a device: the initialisation is still ours to free.
    kp::WdfDeviceInitFree(init);
    return status;
  }
  // From here the framework deletes the device with the driver object.
  status = kp::WdfDeviceCreateSymbolicLink(device, kSymbolicLinkName);
  if (!kp::NT_SUCCESS(status)) return status;
  status = KesEngineCtlDriverInit(device);
  if (!kp::NT_SUCCESS(status)) return status;
  status = KesEngineRegister(kp::WdfDeviceWdmGetDeviceObject(device));
  if (!kp::NT_SUCCESS(status)) return status;
  kp::WdfControlFinishInitializing(device);
  return kp::STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DriverEntry(kp::DRIVER_OBJECT* driver_object, const char16_t*) {
  StateReset();
  trace("KesEngine: DriverEntry\n");
  kp::WDF_DRIVER_CONFIG config{};
  config.NonPnpDriver = true;
  config.EvtDriverDeviceAdd = nullptr;
  config.EvtDriverUnload = KesEngineEvtDriverUnload;
  config.DriverPoolTag = 0;
  kp::WDFDRIVER driver = nullptr;
  NTSTATUS status = kp::WdfDriverCreate(driver_object, config, &driver);
  if (!kp::NT_SUCCESS(status)) return status;

  kp::PWDFDEVICE_INIT init = kp::WdfControlDeviceInitAllocate(driver, kDeviceInitSddl);
  if (init == nullptr) return kp::STATUS_INSUFFICIENT_RESOURCES;
  return MorvaneEvtDeviceAdd(init);
}

void KesEngineEvtDriverUnload(kp::WDFDRIVER) {
  trace("KesEngine:KesEngineEvtDriverUnload\n");
  KesEngineUnregister();
  PendingQueueEmpty();
  FlowTableEmpty();
  RulesFree();
}

void KesEngineEvtFileClose(kp::WDFFILEOBJECT) {
  trace("KesEngine: KesEngineEvtFileClose\n");
  State().Active.store(false);
}

}  // namespace kestru::morvane
