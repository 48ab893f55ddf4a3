#pragma once

// The machine's state, shared by the files that implement the platform.

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Morvane/sim/sim.h"

namespace kestru::morvane::kp {

struct DRIVER_OBJECT {
  int unused;
};
struct DEVICE_OBJECT {
  int unused;
};
struct FxDriver {
  WDF_DRIVER_CONFIG config;
};
struct FxDeviceInit {
  sim::DeviceInfo info;
  WDF_FILEOBJECT_CONFIG files{};
};
struct FxQueue {
  WDF_IO_QUEUE_CONFIG config;
};
struct FxDevice {
  sim::DeviceInfo info;
  WDF_FILEOBJECT_CONFIG files{};
  DEVICE_OBJECT wdm{};
  std::unique_ptr<FxQueue> queue;
};
struct FxFileObject {
  int unused;
};
struct FxRequest {
  std::unique_ptr<std::uint8_t[]> buffer;  // exactly max(input, output) bytes
  std::size_t inputLength = 0;
  std::size_t outputLength = 0;
  int completions = 0;
  NTSTATUS status = 0;
  std::size_t information = 0;
};

struct NET_BUFFER {
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> pieces;
  std::size_t dataOffset = 0;  // from the start of the first piece
  NET_BUFFER* next = nullptr;
};
struct NET_BUFFER_LIST {
  std::vector<std::unique_ptr<NET_BUFFER>> buffers;
  HANDLE injectedBy = nullptr;
};

}  // namespace kestru::morvane::kp

namespace kestru::morvane::sim {

struct Session {
  bool dynamic;
};
struct KernelCallout {
  kp::GUID key;
  kp::FWPS_CALLOUT_CLASSIFY_FN* classify;
  kp::FWPS_CALLOUT_NOTIFY_FN* notify;
  kp::UINT32 id;
};
template <typename T>
struct Owned {
  T info;
  std::uintptr_t session;
};

struct Machine::Impl {
  // Pool and traces may be reached from any thread.
  mutable std::mutex mu;
  std::map<void*, std::pair<std::size_t, kp::ULONG>> blocks;
  std::deque<std::string> traces;
  std::FILE* echo = nullptr;
  std::vector<std::string> faults;

  std::map<Step, unsigned> stepCounts;
  std::map<std::pair<Step, unsigned>, NTSTATUS> plannedFailures;
  std::deque<StepCall> stepLog;  // the latest kStepLogLimit calls

  // Framework.
  std::unique_ptr<kp::DRIVER_OBJECT> driverObject;
  std::unique_ptr<kp::FxDriver> driver;
  std::set<kp::FxDeviceInit*> inits;
  std::unique_ptr<kp::FxDevice> device;
  bool loaded = false;
  bool open = false;
  kp::FxFileObject file{};

  // Filtering engine.
  bool engineRunning = true;
  std::uintptr_t nextHandle = 0x1000;
  std::map<std::uintptr_t, Session> sessions;
  std::set<std::uintptr_t> injectionHandles;
  std::set<std::uintptr_t> redirectHandles;
  std::vector<Owned<ProviderInfo>> providers;
  std::vector<Owned<CalloutInfo>> callouts;
  std::vector<Owned<FilterInfo>> filters;
  std::vector<KernelCallout> kernelCallouts;
  kp::UINT32 nextCalloutId = 1;
  kp::UINT64 nextFilterId = 1;

  // Packets.
  std::set<kp::NET_BUFFER_LIST*> clones;
  std::vector<Injection> injections;
  bool keepInjections = true;
  std::vector<std::uint32_t> localAddresses;

  // Counts the call and answers the planned status for it, if any.
  std::optional<NTSTATUS> step(Step which);
  void fault(std::string text);
  void trace(std::string line);
  void deleteFramework();
  void removeFilter(std::size_t index);
};

// The machine that the platform functions act on; aborts when there is none.
Machine::Impl& Current();

}  // namespace kestru::morvane::sim
