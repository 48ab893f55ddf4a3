// The machine itself: fault plan, pool, locks, traces, and the driver's load,
// unload and control requests.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Morvane/sim/internal.h"

namespace kestru::morvane::sim {
namespace {

Machine::Impl* g_impl = nullptr;
constexpr std::size_t kTraceLinesKept = 4096;

thread_local kp::KIRQL t_irql = kp::PASSIVE_LEVEL;
thread_local int t_spinLocksHeld = 0;

}  // namespace

Machine::Impl& Current() {
  if (g_impl == nullptr) {
    std::fputs("kernel platform used without a machine\n", stderr);
    std::abort();
  }
  return *g_impl;
}

std::optional<NTSTATUS> Machine::Impl::step(Step which) {
  std::lock_guard lock(mu);
  const unsigned occurrence = stepCounts[which]++;
  if (stepLog.size() == kStepLogLimit) stepLog.pop_front();
  stepLog.push_back({which, occurrence});
  auto planned = plannedFailures.find({which, occurrence});
  if (planned == plannedFailures.end()) return std::nullopt;
  return planned->second;
}

void Machine::Impl::fault(std::string text) {
  std::lock_guard lock(mu);
  faults.push_back(std::move(text));
}

void Machine::Impl::trace(std::string line) {
  std::lock_guard lock(mu);
  if (echo != nullptr) {
    std::fputs(line.c_str(), echo);
    std::fflush(echo);
  }
  traces.push_back(std::move(line));
  if (traces.size() > kTraceLinesKept) traces.pop_front();
}

std::string_view StepName(Step step) {
  switch (step) {
    case Step::kPoolAllocate:
      return "pool allocation";
    case Step::kDriverCreate:
      return "driver object";
    case Step::kControlDeviceInitAllocate:
      return "control device initialisation";
    case Step::kAssignName:
      return "device name";
    case Step::kAssignSddl:
      return "device security descriptor";
    case Step::kDeviceCreate:
      return "device creation";
    case Step::kSymbolicLink:
      return "symbolic link";
    case Step::kQueueCreate:
      return "default queue";
    case Step::kRetrieveInputBuffer:
      return "input buffer";
    case Step::kRetrieveOutputBuffer:
      return "output buffer";
    case Step::kInjectionHandleCreate:
      return "injection handle";
    case Step::kRedirectHandleCreate:
      return "redirect handle";
    case Step::kCalloutRegister:
      return "callout registration";
    case Step::kEngineOpen:
      return "engine session";
    case Step::kProviderAdd:
      return "provider";
    case Step::kCalloutAdd:
      return "callout description";
    case Step::kFilterAdd:
      return "filter";
    case Step::kCalloutUnregister:
      return "callout unregistration";
    case Step::kClassifyHandle:
      return "classify handle";
    case Step::kWritableLayerData:
      return "writable layer data";
    case Step::kCloneNetBufferList:
      return "net buffer list clone";
    case Step::kRetreatDataStart:
      return "data start retreat";
    case Step::kInjectTransportSend:
      return "transport send injection";
    case Step::kInjectNetworkReceive:
      return "network receive injection";
  }
  return "?";
}

std::string StepCallText(const StepCall& call) {
  return std::string(StepName(call.step)) + " #" + std::to_string(call.occurrence);
}

std::string TagText(kp::ULONG tag) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
  return text;
}

std::string GuidText(const kp::GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string Narrow(const char16_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

Machine::Machine() : impl_(new Impl) {
  if (g_impl != nullptr) {
    std::fputs("only one simulated machine at a time\n", stderr);
    std::abort();
  }
  g_impl = impl_;
}

Machine::~Machine() {
  if (impl_->loaded) Unload();
  g_impl = nullptr;
  for (kp::FxDeviceInit* init : impl_->inits) delete init;
  for (auto& [block, info] : impl_->blocks) std::free(block);
  for (kp::NET_BUFFER_LIST* clone : impl_->clones) delete clone;
  delete impl_;
}

void Machine::FailStep(Step step, unsigned occurrence, NTSTATUS status) {
  std::lock_guard lock(impl_->mu);
  impl_->plannedFailures[{step, occurrence}] = status;
}

void Machine::FailNext(Step step, NTSTATUS status) {
  std::lock_guard lock(impl_->mu);
  impl_->plannedFailures[{step, impl_->stepCounts[step]}] = status;
}

std::vector<StepCall> Machine::StepLog() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->stepLog.begin(), impl_->stepLog.end()};
}

std::vector<std::string> Machine::Faults() const {
  std::lock_guard lock(impl_->mu);
  return impl_->faults;
}

std::vector<TagUsage> Machine::PoolInUse() const {
  std::lock_guard lock(impl_->mu);
  std::map<kp::ULONG, TagUsage> byTag;
  for (const auto& [block, info] : impl_->blocks) {
    TagUsage& usage = byTag.try_emplace(info.second, TagUsage{info.second, 0, 0}).first->second;
    usage.bytes += info.first;
    usage.blocks += 1;
  }
  std::vector<TagUsage> out;
  for (const auto& [tag, usage] : byTag) out.push_back(usage);
  return out;
}

std::string Machine::LeakReport() const {
  std::string report;
  for (const TagUsage& usage : PoolInUse()) {
    report += "pool tag " + TagText(usage.tag) + ": " + std::to_string(usage.blocks) + " blocks, " +
              std::to_string(usage.bytes) + " bytes not freed\n";
  }
  if (const std::size_t clones = ClonesHeld(); clones != 0) {
    report += "net buffer list clones not freed: " + std::to_string(clones) + "\n";
  }
  return report;
}

std::vector<std::string> Machine::Traces() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->traces.begin(), impl_->traces.end()};
}

void Machine::ClearTraces() {
  std::lock_guard lock(impl_->mu);
  impl_->traces.clear();
}

void Machine::EchoTraces(std::FILE* sink) {
  std::lock_guard lock(impl_->mu);
  impl_->echo = sink;
}

NTSTATUS Machine::Load(DriverEntryFn* entry) {
  Impl& m = *impl_;
  if (m.loaded) return kp::STATUS_OBJECT_NAME_COLLISION;
  m.driverObject = std::make_unique<kp::DRIVER_OBJECT>();
  const NTSTATUS status = entry(m.driverObject.get(), u"\\Registry\\Machine\\Morvane");
  if (!kp::NT_SUCCESS(status)) {
    // A failed entry gets no unload: its driver object and device go now.
    m.deleteFramework();
    if (!m.inits.empty()) m.fault("device initialisation not freed after a failed load");
    return status;
  }
  if (m.driver == nullptr) {
    m.fault("driver entry succeeded without a driver object");
  }
  m.loaded = true;
  return status;
}

bool Machine::Loaded() const { return impl_->loaded; }

void Machine::Impl::deleteFramework() {
  device.reset();
  driver.reset();
  driverObject.reset();
  loaded = false;
  open = false;
}

UnloadReport Machine::Unload() {
  Impl& m = *impl_;
  UnloadReport report;
  if (!m.loaded) return report;
  if (m.open) Close();
  if (m.driver != nullptr && m.driver->config.EvtDriverUnload != nullptr) {
    m.driver->config.EvtDriverUnload(m.driver.get());
  }
  m.deleteFramework();
  report.leaks = LeakReport();
  EngineListing left = Listing();
  for (const kp::GUID& key : left.kernelCallouts) {
    report.leftovers.push_back("callout " + GuidText(key) + " still registered");
  }
  if (left.injectionHandles != 0) report.leftovers.push_back("injection handle not destroyed");
  if (left.redirectHandles != 0) report.leftovers.push_back("redirect handle not destroyed");
  if (left.sessions != 0) report.leftovers.push_back("engine session not closed");
  for (const std::string& fault : Faults()) report.leftovers.push_back("fault: " + fault);
  return report;
}

std::optional<DeviceInfo> Machine::Device() const {
  if (impl_->device == nullptr) return std::nullopt;
  return impl_->device->info;
}

NTSTATUS Machine::Open() {
  Impl& m = *impl_;
  if (!m.loaded || m.device == nullptr) return kObjectNameNotFound;
  if (!m.device->info.finished) return kDeviceNotReady;
  if (m.open && m.device->info.exclusive) return kp::STATUS_SHARING_VIOLATION;
  m.open = true;
  return kp::STATUS_SUCCESS;
}

bool Machine::IsOpen() const { return impl_->open; }

void Machine::Close() {
  Impl& m = *impl_;
  if (!m.open) return;
  m.open = false;
  if (m.device != nullptr && m.device->files.EvtFileClose != nullptr) {
    m.device->files.EvtFileClose(&m.file);
  }
}

Reply Machine::DeviceIoControl(kp::ULONG code, std::span<const std::uint8_t> input,
                               std::uint32_t output_capacity) {
  Impl& m = *impl_;
  Reply reply;
  if (!m.open || m.device == nullptr || m.device->queue == nullptr) {
    reply.status = kp::STATUS_INVALID_PARAMETER;  // no handle to send it on
    return reply;
  }
  kp::FxRequest request;
  const std::size_t size = std::max<std::size_t>(input.size(), output_capacity);
  request.buffer.reset(new std::uint8_t[size]);
  if (!input.empty()) std::memcpy(request.buffer.get(), input.data(), input.size());
  request.inputLength = input.size();
  request.outputLength = output_capacity;
  m.device->queue->config.EvtIoDeviceControl(m.device->queue.get(), &request, output_capacity,
                                             input.size(), code);
  if (request.completions != 1) {
    m.fault("request 0x" + std::to_string(code) + " completed " +
            std::to_string(request.completions) + " times");
  }
  reply.status = request.status;
  std::size_t returned = request.information;
  if (returned > output_capacity) {
    m.fault("request returned more bytes than the output buffer holds");
    returned = output_capacity;
  }
  reply.information = static_cast<std::uint32_t>(returned);
  reply.output.assign(request.buffer.get(), request.buffer.get() + returned);
  return reply;
}

}  // namespace kestru::morvane::sim

// ---- The platform functions that are not framework or engine calls --------

namespace kestru::morvane::kp {

using sim::Current;
using sim::Step;

void* PoolAllocate(PoolType, std::size_t bytes, ULONG tag) {
  sim::Machine::Impl& m = Current();
  if (sim::t_irql > DISPATCH_LEVEL) m.fault("pool allocation above dispatch level");
  if (tag == 0) m.fault("pool allocation without a tag");
  if (m.step(Step::kPoolAllocate)) return nullptr;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) return nullptr;
  std::lock_guard lock(m.mu);
  m.blocks[block] = {bytes, tag};
  return block;
}

void PoolFree(void* block, ULONG tag) {
  sim::Machine::Impl& m = Current();
  std::unique_lock lock(m.mu);
  auto found = m.blocks.find(block);
  if (found == m.blocks.end()) {
    lock.unlock();
    m.fault("free of a block that is not allocated");
    return;
  }
  const ULONG allocatedTag = found->second.second;
  m.blocks.erase(found);
  lock.unlock();
  if (allocatedTag != tag) {
    m.fault("block of tag " + sim::TagText(allocatedTag) + " freed with tag " + sim::TagText(tag));
  }
  std::free(block);
}

KIRQL CurrentIrql() { return sim::t_irql; }

namespace {

void spinAcquire(std::uintptr_t* value) {
  std::atomic_ref<std::uintptr_t> word(*value);
  std::uintptr_t expected = 0;
  while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    expected = 0;
    std::this_thread::yield();
  }
}

void spinRelease(std::uintptr_t* value) {
  std::atomic_ref<std::uintptr_t>(*value).store(0, std::memory_order_release);
}

KIRQL enterSpinLock() {
  if (sim::t_spinLocksHeld > 0) Current().fault("spin locks nested");
  ++sim::t_spinLocksHeld;
  const KIRQL old = sim::t_irql;
  sim::t_irql = DISPATCH_LEVEL;
  return old;
}

void leaveSpinLock(KIRQL old) {
  --sim::t_spinLocksHeld;
  sim::t_irql = old;
}

}  // namespace

void SpinLockInitialize(KSPIN_LOCK* lock) { lock->Value = 0; }

void AcquireInStackQueuedSpinLock(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle) {
  handle->OldIrql = enterSpinLock();
  handle->Lock = lock;
  spinAcquire(&lock->Value);
}

void ReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* handle) {
  spinRelease(&handle->Lock->Value);
  leaveSpinLock(handle->OldIrql);
}

// Value: -1 held exclusively, n > 0 held by n readers.
KIRQL AcquireSpinLockShared(EX_SPIN_LOCK* lock) {
  const KIRQL old = enterSpinLock();
  std::atomic_ref<std::int32_t> word(lock->Value);
  for (;;) {
    std::int32_t seen = word.load(std::memory_order_relaxed);
    if (seen >= 0 && word.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) {
      return old;
    }
    std::this_thread::yield();
  }
}

void ReleaseSpinLockShared(EX_SPIN_LOCK* lock, KIRQL old_irql) {
  std::atomic_ref<std::int32_t>(lock->Value).fetch_sub(1, std::memory_order_release);
  leaveSpinLock(old_irql);
}

KIRQL AcquireSpinLockExclusive(EX_SPIN_LOCK* lock) {
  const KIRQL old = enterSpinLock();
  std::atomic_ref<std::int32_t> word(lock->Value);
  std::int32_t expected = 0;
  while (!word.compare_exchange_weak(expected, -1, std::memory_order_acquire)) {
    expected = 0;
    std::this_thread::yield();
  }
  return old;
}

void ReleaseSpinLockExclusive(EX_SPIN_LOCK* lock, KIRQL old_irql) {
  std::atomic_ref<std::int32_t>(lock->Value).store(0, std::memory_order_release);
  leaveSpinLock(old_irql);
}

void DelayExecution(UINT32 milliseconds) {
  if (sim::t_irql != PASSIVE_LEVEL) Current().fault("wait above passive level");
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void FastFail(ULONG code) {
  std::fprintf(stderr, "fast fail: code %u\n", code);
  std::abort();
}

void DbgPrintEx(ULONG component, ULONG level, const char* format, ...) {
  if (component != DPFLTR_IHVDRIVER_ID || level != DPFLTR_ERROR_LEVEL) {
    Current().fault("trace outside the driver's component and level");
  }
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Current().trace(line);
}

}  // namespace kestru::morvane::kp
