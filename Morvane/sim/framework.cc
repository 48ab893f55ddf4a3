// The driver framework's objects: driver, control device initialisation,
// device, default queue and buffered requests.

#include <cstring>

#include "Morvane/sim/internal.h"

namespace kestru::morvane::kp {

using sim::Current;
using sim::Step;

namespace {

bool isLiveInit(sim::Machine::Impl& m, PWDFDEVICE_INIT init) {
  if (init != nullptr && m.inits.count(init) != 0) return true;
  m.fault("unknown device initialisation used");
  return false;
}

}  // namespace

NTSTATUS WdfDriverCreate(DRIVER_OBJECT* driver_object, const WDF_DRIVER_CONFIG& config,
                         WDFDRIVER* driver) {
  sim::Machine::Impl& m = Current();
  *driver = nullptr;
  if (driver_object != m.driverObject.get()) m.fault("driver object is not the loader's");
  if (auto failure = m.step(Step::kDriverCreate)) return *failure;
  if (!config.NonPnpDriver || config.EvtDriverDeviceAdd != nullptr) {
    m.fault("a control-device driver must be non-Plug-and-Play without add-device");
  }
  m.driver = std::make_unique<FxDriver>(FxDriver{config});
  *driver = m.driver.get();
  return STATUS_SUCCESS;
}

PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER driver, const char16_t* sddl) {
  sim::Machine::Impl& m = Current();
  if (driver == nullptr || driver != m.driver.get()) m.fault("unknown driver");
  if (m.step(Step::kControlDeviceInitAllocate)) return nullptr;
  auto* init = new FxDeviceInit{};
  init->info.initSddl = sim::Narrow(sddl);
  m.inits.insert(init);
  return init;
}

void WdfDeviceInitFree(PWDFDEVICE_INIT init) {
  sim::Machine::Impl& m = Current();
  if (!isLiveInit(m, init)) return;
  m.inits.erase(init);
  delete init;
}

void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT init, bool exclusive) {
  if (isLiveInit(Current(), init)) init->info.exclusive = exclusive;
}

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, ULONG device_type) {
  if (isLiveInit(Current(), init)) init->info.deviceType = device_type;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT init, const char16_t* name) {
  sim::Machine::Impl& m = Current();
  if (!isLiveInit(m, init)) return STATUS_INVALID_PARAMETER;
  if (auto failure = m.step(Step::kAssignName)) return *failure;
  init->info.name = sim::Narrow(name);
  return STATUS_SUCCESS;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, const WDF_FILEOBJECT_CONFIG& config,
                                      const WDF_OBJECT_ATTRIBUTES& attributes) {
  if (!isLiveInit(Current(), init)) return;
  init->files = config;
  init->info.hasFileClose = config.EvtFileClose != nullptr;
  init->info.hasFileCreate = config.EvtDeviceFileCreate != nullptr;
  init->info.hasFileCleanup = config.EvtFileCleanup != nullptr;
  init->info.passiveFileCallbacks =
      attributes.ExecutionLevel == ExecutionLevelKind::kPassive &&
      attributes.SynchronizationScope == SynchronizationScopeKind::kNone;
}

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT init, const char16_t* sddl) {
  sim::Machine::Impl& m = Current();
  if (!isLiveInit(m, init)) return STATUS_INVALID_PARAMETER;
  if (auto failure = m.step(Step::kAssignSddl)) return *failure;
  init->info.sddl = sim::Narrow(sddl);
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, WDFDEVICE* device) {
  sim::Machine::Impl& m = Current();
  *device = nullptr;
  if (!isLiveInit(m, *init)) return STATUS_INVALID_PARAMETER;
  if (auto failure = m.step(Step::kDeviceCreate)) return *failure;
  if (m.device != nullptr) return STATUS_OBJECT_NAME_COLLISION;
  m.device = std::make_unique<FxDevice>();
  m.device->info = (*init)->info;
  m.device->files = (*init)->files;
  m.inits.erase(*init);
  delete *init;
  *init = nullptr;
  *device = m.device.get();
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, const char16_t* link) {
  sim::Machine::Impl& m = Current();
  if (device == nullptr || device != m.device.get()) return STATUS_INVALID_PARAMETER;
  if (auto failure = m.step(Step::kSymbolicLink)) return *failure;
  device->info.symbolicLink = sim::Narrow(link);
  return STATUS_SUCCESS;
}

DEVICE_OBJECT* WdfDeviceWdmGetDeviceObject(WDFDEVICE device) { return &device->wdm; }

void WdfControlFinishInitializing(WDFDEVICE device) { device->info.finished = true; }

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG& config, WDFQUEUE* queue) {
  sim::Machine::Impl& m = Current();
  *queue = nullptr;
  if (device == nullptr || device != m.device.get()) return STATUS_INVALID_PARAMETER;
  if (auto failure = m.step(Step::kQueueCreate)) return *failure;
  if (config.EvtIoDeviceControl == nullptr) m.fault("queue without a device-control callback");
  device->queue = std::make_unique<FxQueue>(FxQueue{config});
  device->info.defaultSequentialQueue =
      config.DefaultQueue && config.DispatchType == DispatchKind::kSequential;
  *queue = device->queue.get();
  return STATUS_SUCCESS;
}

namespace {

NTSTATUS retrieve(WDFREQUEST request, Step step, std::size_t available, std::size_t minimum_length,
                  void** buffer, std::size_t* length) {
  sim::Machine::Impl& m = Current();
  *buffer = nullptr;
  if (length != nullptr) *length = 0;
  if (request->completions != 0) m.fault("buffer of a completed request retrieved");
  if (auto failure = m.step(step)) return *failure;
  if (available == 0 || available < minimum_length) return STATUS_BUFFER_TOO_SMALL;
  *buffer = request->buffer.get();
  if (length != nullptr) *length = available;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, std::size_t minimum_length,
                                       void** buffer, std::size_t* length) {
  return retrieve(request, Step::kRetrieveInputBuffer, request->inputLength, minimum_length, buffer,
                  length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, std::size_t minimum_length,
                                        void** buffer, std::size_t* length) {
  return retrieve(request, Step::kRetrieveOutputBuffer, request->outputLength, minimum_length,
                  buffer, length);
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
  WdfRequestCompleteWithInformation(request, status, 0);
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status,
                                       std::size_t information) {
  ++request->completions;
  request->status = status;
  request->information = information;
}

}  // namespace kestru::morvane::kp
