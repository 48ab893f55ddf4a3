#pragma once

// A user-mode machine that implements the kernel platform of Morvane/kp for
// one driver: a counting pool, spin locks with level and nesting checks, the
// driver framework's objects with one control device, and an in-memory
// filtering engine. Every fallible platform call is a numbered step that a
// test can make fail. Integrity faults (a block freed with the wrong tag, a
// request completed twice, nested spin locks, objects left registered) are
// collected, not thrown.
//
// One Machine exists at a time; it installs itself as the platform on
// construction and removes itself on destruction.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Morvane/kp/kp.h"

namespace kestru::morvane::sim {

using kp::NTSTATUS;

// The engine's answer while the filtering engine service is not running.
constexpr NTSTATUS kEngineNotRunning = kp::Status(0xC0020017);
// The engine's own statuses.
constexpr NTSTATUS kFwpAlreadyExists = kp::Status(0xC0220009);
constexpr NTSTATUS kFwpCalloutNotFound = kp::Status(0xC0220001);
constexpr NTSTATUS kFwpProviderNotFound = kp::Status(0xC0220005);
constexpr NTSTATUS kFwpFilterNotFound = kp::Status(0xC0220003);
constexpr NTSTATUS kFwpIncompatibleLayer = kp::Status(0xC0220014);
constexpr NTSTATUS kFwpInvalidHandle = kp::Status(0xC022002A);
constexpr NTSTATUS kObjectNameNotFound = kp::Status(0xC0000034);
constexpr NTSTATUS kDeviceNotReady = kp::Status(0xC00000A3);

// The platform calls that can fail.
enum class Step {
  kPoolAllocate,
  kDriverCreate,
  kControlDeviceInitAllocate,
  kAssignName,
  kAssignSddl,
  kDeviceCreate,
  kSymbolicLink,
  kQueueCreate,
  kRetrieveInputBuffer,
  kRetrieveOutputBuffer,
  kInjectionHandleCreate,
  kRedirectHandleCreate,
  kCalloutRegister,
  kEngineOpen,
  kProviderAdd,
  kCalloutAdd,
  kFilterAdd,
  kCalloutUnregister,
  kClassifyHandle,
  kWritableLayerData,
  kCloneNetBufferList,
  kRetreatDataStart,
  kInjectTransportSend,
  kInjectNetworkReceive,
};
std::string_view StepName(Step step);

// One fallible call as it happened: the step and how many calls of that step
// came before it on this machine.
struct StepCall {
  Step step;
  unsigned occurrence;
  bool operator==(const StepCall&) const = default;
};
std::string StepCallText(const StepCall& call);
// How many of the latest fallible calls the machine keeps in its log; a
// long run over live traffic would otherwise grow it without bound.
constexpr std::size_t kStepLogLimit = 4096;

struct TagUsage {
  kp::ULONG tag;
  std::size_t bytes;
  std::size_t blocks;
};

std::string TagText(kp::ULONG tag);
std::string GuidText(const kp::GUID& guid);
std::string Narrow(const char16_t* text);

struct ProviderInfo {
  kp::GUID key;
  std::string name;
};
struct CalloutInfo {
  kp::GUID key;
  std::string name;
  std::optional<kp::GUID> providerKey;
  kp::GUID layer;
  kp::UINT32 id;
};
struct FilterInfo {
  kp::UINT64 id;
  std::string name;
  std::optional<kp::GUID> providerKey;
  kp::GUID layer;
  bool defaultSubLayer;
  bool weightEmpty;
  kp::UINT32 conditions;
  kp::Action action;
  kp::GUID calloutKey;
  kp::UINT32 flags;
};
// What the engine holds, as a management tool would list it.
struct EngineListing {
  std::vector<ProviderInfo> providers;
  std::vector<CalloutInfo> callouts;
  std::vector<FilterInfo> filters;
  std::vector<kp::GUID> kernelCallouts;  // registered classify functions
  std::size_t injectionHandles = 0;
  std::size_t redirectHandles = 0;
  std::size_t sessions = 0;
  bool Empty() const {
    return providers.empty() && callouts.empty() && filters.empty() && kernelCallouts.empty() &&
           injectionHandles == 0 && redirectHandles == 0 && sessions == 0;
  }
};

// The control device as the driver configured it.
struct DeviceInfo {
  std::string name;
  std::string symbolicLink;
  std::string initSddl;
  std::string sddl;
  bool exclusive = false;
  kp::ULONG deviceType = 0;
  bool hasFileClose = false;
  bool hasFileCreate = false;
  bool hasFileCleanup = false;
  bool passiveFileCallbacks = false;
  bool defaultSequentialQueue = false;
  bool finished = false;
};

struct Reply {
  NTSTATUS status = 0;
  std::uint32_t information = 0;  // bytes returned
  std::vector<std::uint8_t> output;
};

struct UnloadReport {
  std::string leaks;                   // the pool's leak report; empty when nothing was held
  std::vector<std::string> leftovers;  // objects the driver left registered
  bool Clean() const { return leaks.empty() && leftovers.empty(); }
};

using Bytes = std::vector<std::uint8_t>;

// A packet that a test hands to a classify call: one or more net buffers,
// each made of one or more memory pieces (so a header can be split), all
// with the data start `dataOffset` bytes into the buffer.
struct PacketSpec {
  std::vector<std::vector<Bytes>> buffers;
  std::size_t dataOffset = 0;
  kp::HANDLE injectedBy = nullptr;  // as if injected earlier with that handle
};
class Packet {
 public:
  explicit Packet(const PacketSpec& spec);
  ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  kp::NET_BUFFER_LIST* List() { return list_; }
  // The bytes of one buffer from its current data start, and that start.
  Bytes Data(std::size_t buffer = 0) const;
  std::size_t DataOffset(std::size_t buffer = 0) const;

 private:
  kp::NET_BUFFER_LIST* list_;
};

// The classify context of a connect-redirect classification: the connect
// request as the layer holds it and what the callout applied to it.
struct ConnectContext {
  kp::FWPS_CONNECT_REQUEST request{};
  std::optional<kp::FWPS_CONNECT_REQUEST> applied;
  int handlesHeld = 0;
  std::unique_ptr<kp::FWPS_CONNECT_REQUEST> writable;
};

// The metadata's redirect records: who redirected this connection before.
struct RedirectRecords {
  kp::HANDLE redirectedBy = nullptr;  // null: nobody
};

enum class InjectionKind { kTransportSend, kNetworkReceive };
// One accepted injection as the stack saw it.
struct Injection {
  InjectionKind kind;
  std::vector<Bytes> buffers;  // each from its data start
  Bytes remoteAddress;         // transport send: 4 bytes, network order
  std::uint32_t remoteScopeId = 0;
  Bytes controlData;
  std::uint16_t family = 0;
  std::uint32_t compartment = 0;
  std::uint64_t endpoint = 0;
  std::uint32_t interfaceIndex = 0;
  std::uint32_t subInterfaceIndex = 0;
  bool completionContext = false;
};

using DriverEntryFn = NTSTATUS(kp::DRIVER_OBJECT*, const char16_t*);

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- Faults
  // Fails the call of `step` whose occurrence is given (0 is the first call
  // on this machine) with `status`; allocations fail by returning null.
  void FailStep(Step step, unsigned occurrence, NTSTATUS status);
  // Fails the next call of `step`.
  void FailNext(Step step, NTSTATUS status);
  // The latest fallible calls (at most kStepLogLimit), in order.
  std::vector<StepCall> StepLog() const;
  // Integrity faults seen so far.
  std::vector<std::string> Faults() const;

  // ---- Pool
  std::vector<TagUsage> PoolInUse() const;
  std::string LeakReport() const;

  // ---- Debugger output
  std::vector<std::string> Traces() const;
  void ClearTraces();
  // Also writes every trace line to `sink` (null: keep them only).
  void EchoTraces(std::FILE* sink);

  // ---- Filtering engine
  void SetEngineRunning(bool running);
  EngineListing Listing() const;
  // Deletes a filter the way an administrator's tool would.
  NTSTATUS DeleteFilter(kp::UINT64 filter_id);
  // Runs the classification of `layer_id` through every filter at that layer
  // whose callout is registered; the last callout's output is returned.
  // `classify_context` is a ConnectContext for the connect-redirect layers.
  kp::FWPS_CLASSIFY_OUT Classify(kp::UINT16 layer_id, const kp::FWPS_INCOMING_VALUES& values,
                                 const kp::FWPS_INCOMING_METADATA_VALUES& metadata,
                                 void* layer_data, ConnectContext* classify_context = nullptr);

  // The driver's injection and redirect handles (null unless exactly one exists).
  kp::HANDLE InjectionHandleOfDriver() const;
  kp::HANDLE RedirectHandleOfDriver() const;

  // ---- Packets
  // Accepted injections so far, in order; completions have run.
  std::vector<Injection> Injections() const;
  void ClearInjections();
  // Whether Injections() keeps them (on by default; long runs turn it off).
  void KeepInjections(bool keep);
  std::size_t ClonesHeld() const;
  // This machine's own unicast addresses (network order); loopback is implied.
  void SetLocalAddresses(std::vector<std::uint32_t> addresses);

  // ---- The driver
  NTSTATUS Load(DriverEntryFn* entry);
  bool Loaded() const;
  // Calls the driver's unload, deletes its framework objects and reports
  // what it left behind.
  UnloadReport Unload();
  std::optional<DeviceInfo> Device() const;

  // ---- The control device, as a user-mode caller sees it
  NTSTATUS Open();
  bool IsOpen() const;
  void Close();
  Reply DeviceIoControl(kp::ULONG code, std::span<const std::uint8_t> input,
                        std::uint32_t output_capacity);

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace kestru::morvane::sim
