#pragma once

// The kernel platform that the driver is written against: pool memory with
// tags, spin locks at their levels, the driver framework's objects (driver,
// control device, queue, request, file close), the filtering platform's
// kernel and management calls, and debugger traces.
//
// The driver includes only this header for its platform needs. The functions
// are implemented once per platform: Morvane/sim implements them in user mode
// so that the driver runs and is tested on Linux; a kernel build would
// implement them as thin calls into the real kernel. Nothing here names a
// type of either operating system.
//
// Rules the driver keeps against this interface: every pool block is freed
// with the tag it was allocated with; spin locks are held briefly and never
// nested; framework callbacks complete each request exactly once.

#include <cstddef>
#include <cstdint>

namespace kestru::morvane::kp {

// ---- Basic types and statuses ------------------------------------------

using NTSTATUS = std::int32_t;
using ULONG = std::uint32_t;
using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using HANDLE = void*;

constexpr NTSTATUS Status(std::uint32_t code) { return static_cast<NTSTATUS>(code); }
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = Status(0xC0000001);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = Status(0xC000000D);
constexpr NTSTATUS STATUS_ACCESS_DENIED = Status(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = Status(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = Status(0xC0000035);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = Status(0xC0000043);
constexpr NTSTATUS STATUS_SERVER_DISABLED = Status(0xC0000080);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = Status(0xC000009A);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = Status(0xC00000EF);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = Status(0xC00000F0);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_3 = Status(0xC00000F1);
constexpr NTSTATUS STATUS_DEVICE_BUSY = Status(0x80000011);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = Status(0xC0000206);
constexpr NTSTATUS STATUS_ALREADY_REGISTERED = Status(0xC0000718);

// A 128-bit key in its usual field layout.
struct GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
inline bool SameGuid(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// ---- Pool memory -------------------------------------------------------

// Only non-paged, non-executable pool exists for this driver.
enum class PoolType { kNonPagedNx };

// The four tag characters as they read in a debugger ("CntF" reads "CntF").
constexpr ULONG PoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<UINT8>(text[0])) |
         static_cast<ULONG>(static_cast<UINT8>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<UINT8>(text[2])) << 16 |
         static_cast<ULONG>(static_cast<UINT8>(text[3])) << 24;
}

// Null when no memory is to be had. The block is not zeroed.
void* PoolAllocate(PoolType type, std::size_t bytes, ULONG tag);
// Frees a block from PoolAllocate; the tag must be the allocation's tag.
void PoolFree(void* block, ULONG tag);

// ---- Interrupt levels and spin locks ------------------------------------

using KIRQL = UINT8;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL CurrentIrql();

// A spin lock taken in queued, in-stack mode; raises to dispatch level.
struct KSPIN_LOCK {
  std::uintptr_t Value;
};
// The caller's stack entry for one queued acquisition.
struct KLOCK_QUEUE_HANDLE {
  KSPIN_LOCK* Lock;
  KIRQL OldIrql;
  std::uintptr_t Reserved;
};
void SpinLockInitialize(KSPIN_LOCK* lock);
void AcquireInStackQueuedSpinLock(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle);
void ReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* handle);

// A reader/writer spin lock: shared or exclusive, both at dispatch level.
struct EX_SPIN_LOCK {
  std::int32_t Value;
};
KIRQL AcquireSpinLockShared(EX_SPIN_LOCK* lock);
void ReleaseSpinLockShared(EX_SPIN_LOCK* lock, KIRQL old_irql);
KIRQL AcquireSpinLockExclusive(EX_SPIN_LOCK* lock);
void ReleaseSpinLockExclusive(EX_SPIN_LOCK* lock, KIRQL old_irql);

// Waits at passive level.
void DelayExecution(UINT32 milliseconds);

// The system's fast-fail: ends the system at once with the reason code.
constexpr ULONG FAST_FAIL_CORRUPT_LIST_ENTRY = 3;
[[noreturn]] void FastFail(ULONG code);

// ---- Debugger output ----------------------------------------------------

constexpr ULONG DPFLTR_IHVDRIVER_ID = 77;
constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
void DbgPrintEx(ULONG component, ULONG level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Driver framework ---------------------------------------------------

// Objects of the framework and of the kernel below it, opaque to the driver.
struct DRIVER_OBJECT;  // the kernel's driver object handed to the entry
struct DEVICE_OBJECT;  // the kernel's device object under a framework device
struct FxDriver;
struct FxDeviceInit;
struct FxDevice;
struct FxQueue;
struct FxRequest;
struct FxFileObject;
using WDFDRIVER = FxDriver*;
using WDFDEVICE = FxDevice*;
using WDFQUEUE = FxQueue*;
using WDFREQUEST = FxRequest*;
using WDFFILEOBJECT = FxFileObject*;
using PWDFDEVICE_INIT = FxDeviceInit*;

using EVT_WDF_DRIVER_UNLOAD = void(WDFDRIVER driver);
using EVT_WDF_FILE_CLOSE = void(WDFFILEOBJECT file);
using EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void(WDFQUEUE queue, WDFREQUEST request,
                                                std::size_t output_length, std::size_t input_length,
                                                ULONG io_control_code);

struct WDF_DRIVER_CONFIG {
  bool NonPnpDriver;
  void* EvtDriverDeviceAdd;  // always null for this driver
  EVT_WDF_DRIVER_UNLOAD* EvtDriverUnload;
  ULONG DriverPoolTag;  // 0: the framework's default
};
NTSTATUS WdfDriverCreate(DRIVER_OBJECT* driver_object, const WDF_DRIVER_CONFIG& config,
                         WDFDRIVER* driver);

// Security descriptors are SDDL texts.
PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER driver, const char16_t* sddl);
void WdfDeviceInitFree(PWDFDEVICE_INIT init);
void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT init, bool exclusive);
constexpr ULONG FILE_DEVICE_NETWORK = 0x12;
void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, ULONG device_type);
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT init, const char16_t* name);

enum class FileObjectClassKind { kNotUsed };
enum class ExecutionLevelKind { kInheritFromParent, kPassive };
enum class SynchronizationScopeKind { kInheritFromParent, kNone };
struct WDF_FILEOBJECT_CONFIG {
  void* EvtDeviceFileCreate;  // null: no create callback
  EVT_WDF_FILE_CLOSE* EvtFileClose;
  void* EvtFileCleanup;                 // null: no cleanup callback
  bool AutoForwardCleanupClose;         // the framework's default forwarding
  FileObjectClassKind FileObjectClass;  // no context kept in the file object
};
struct WDF_OBJECT_ATTRIBUTES {
  ExecutionLevelKind ExecutionLevel;
  SynchronizationScopeKind SynchronizationScope;
};
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, const WDF_FILEOBJECT_CONFIG& config,
                                      const WDF_OBJECT_ATTRIBUTES& attributes);
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT init, const char16_t* sddl);
// On success the init is consumed and set to null.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, WDFDEVICE* device);
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, const char16_t* link);
DEVICE_OBJECT* WdfDeviceWdmGetDeviceObject(WDFDEVICE device);
void WdfControlFinishInitializing(WDFDEVICE device);

enum class DispatchKind { kSequential };
struct WDF_IO_QUEUE_CONFIG {
  bool DefaultQueue;
  DispatchKind DispatchType;
  bool PowerManaged;  // the framework's default
  EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* EvtIoDeviceControl;
};
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG& config, WDFQUEUE* queue);

// Buffered requests: input and output share one system buffer, so the input
// is read before the output is written. Retrieval fails with
// STATUS_BUFFER_TOO_SMALL below the minimum length.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, std::size_t minimum_length,
                                       void** buffer, std::size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, std::size_t minimum_length,
                                        void** buffer, std::size_t* length);
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status,
                                       std::size_t information);

constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG CTL_CODE(ULONG device_type, ULONG function, ULONG method, ULONG access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}

// ---- Filtering platform: classification -------------------------------

// Layers are named by key in the management calls and by a 16-bit id in
// classify calls; the platform defines both.
extern const GUID LAYER_ALE_CONNECT_REDIRECT_V4;
extern const GUID LAYER_ALE_CONNECT_REDIRECT_V6;
extern const GUID LAYER_DATAGRAM_DATA_V4;
extern const GUID LAYER_INBOUND_IPPACKET_V4;
extern const UINT16 LAYER_ID_ALE_CONNECT_REDIRECT_V4;
extern const UINT16 LAYER_ID_ALE_CONNECT_REDIRECT_V6;
extern const UINT16 LAYER_ID_DATAGRAM_DATA_V4;
extern const UINT16 LAYER_ID_INBOUND_IPPACKET_V4;

// One classifiable field's value.
enum class ValueType : UINT8 { kEmpty, kUint8, kUint16, kUint32, kUint64, kBytes16, kBlob };
struct ByteBlob {
  UINT32 Size;
  const UINT8* Data;
};
struct FWPS_VALUE {
  ValueType Type;
  union {
    UINT8 Uint8;
    UINT16 Uint16;
    UINT32 Uint32;
    UINT64 Uint64;
    const UINT8* Bytes16;  // 16 bytes (an IPv6 address)
    const ByteBlob* Blob;
  };
};
struct FWPS_INCOMING_VALUES {
  UINT16 LayerId;
  UINT32 ValueCount;
  const FWPS_VALUE* Values;  // indexed by the layer's field indices
};

// Which optional metadata members are present.
constexpr UINT32 METADATA_PROCESS_ID = 1u << 0;
constexpr UINT32 METADATA_TRANSPORT_ENDPOINT_HANDLE = 1u << 1;
constexpr UINT32 METADATA_REMOTE_SCOPE_ID = 1u << 2;
constexpr UINT32 METADATA_TRANSPORT_CONTROL_DATA = 1u << 3;
constexpr UINT32 METADATA_COMPARTMENT_ID = 1u << 4;
constexpr UINT32 METADATA_IP_HEADER_SIZE = 1u << 5;
constexpr UINT32 METADATA_REDIRECT_RECORD_HANDLE = 1u << 6;
struct FWPS_INCOMING_METADATA_VALUES {
  UINT32 CurrentMetadataValues;
  UINT64 ProcessId;
  UINT64 TransportEndpointHandle;
  UINT32 RemoteScopeId;
  const void* ControlData;
  UINT32 ControlDataLength;
  UINT32 CompartmentId;
  UINT32 IpHeaderSize;
  const void* RedirectRecords;
};

enum class Action : UINT32 {
  kNone = 0,
  kBlock = 0x1001,
  kPermit = 0x1002,
  kCalloutTerminating = 0x5003,
};
constexpr UINT32 RIGHT_ACTION_WRITE = 0x1;
constexpr UINT32 CLASSIFY_OUT_FLAG_ABSORB = 0x1;
struct FWPS_CLASSIFY_OUT {
  Action ActionType;
  UINT64 OutContext;
  UINT64 FilterId;
  UINT32 Rights;
  UINT32 Flags;
};

// The filter that led to a classify or notify call.
struct FWPS_FILTER {
  UINT64 FilterId;
  GUID CalloutKey;
};

// Packets as the network stack holds them; opaque to the driver and reached
// only through platform calls.
struct NET_BUFFER_LIST;

using FWPS_CALLOUT_CLASSIFY_FN = void(const FWPS_INCOMING_VALUES* values,
                                      const FWPS_INCOMING_METADATA_VALUES* metadata,
                                      void* layer_data, const void* classify_context,
                                      const FWPS_FILTER* filter, UINT64 flow_context,
                                      FWPS_CLASSIFY_OUT* classify_out);
enum class NotifyType : UINT32 { kAddFilter = 1, kDeleteFilter = 2 };
using FWPS_CALLOUT_NOTIFY_FN = NTSTATUS(NotifyType type, const GUID* filter_key,
                                        FWPS_FILTER* filter);
using FWPS_CALLOUT_FLOW_DELETE_FN = void(UINT16 layer_id, UINT32 callout_id, UINT64 flow_context);

// ---- Filtering platform: kernel registrations --------------------------

constexpr UINT16 AF_INET_FAMILY = 2;
constexpr UINT16 AF_INET6_FAMILY = 23;
constexpr UINT32 INJECTION_TYPE_TRANSPORT = 0x1;
constexpr UINT32 INJECTION_TYPE_NETWORK = 0x2;
NTSTATUS InjectionHandleCreate(UINT16 address_family, UINT32 flags, HANDLE* injection_handle);
NTSTATUS InjectionHandleDestroy(HANDLE injection_handle);
NTSTATUS RedirectHandleCreate(const GUID* provider_key, UINT32 flags, HANDLE* redirect_handle);
void RedirectHandleDestroy(HANDLE redirect_handle);

struct FWPS_CALLOUT {
  GUID CalloutKey;
  UINT32 Flags;
  FWPS_CALLOUT_CLASSIFY_FN* ClassifyFn;
  FWPS_CALLOUT_NOTIFY_FN* NotifyFn;
  FWPS_CALLOUT_FLOW_DELETE_FN* FlowDeleteFn;
};
NTSTATUS CalloutRegister(DEVICE_OBJECT* device, const FWPS_CALLOUT* callout, UINT32* callout_id);
// STATUS_DEVICE_BUSY while the platform still holds a reference to the callout.
NTSTATUS CalloutUnregisterByKey(const GUID* callout_key);

// ---- Filtering platform: management session ----------------------------

constexpr UINT32 RPC_C_AUTHN_WINNT = 10;
constexpr UINT32 SESSION_FLAG_DYNAMIC = 0x1;
struct FWPM_SESSION {
  UINT32 Flags;
};
NTSTATUS EngineOpen(const char16_t* server_name_must_be_null, UINT32 authentication_service,
                    const FWPM_SESSION* session, HANDLE* engine_handle);
NTSTATUS EngineClose(HANDLE engine_handle);

struct FWPM_DISPLAY_DATA {
  const char16_t* Name;
  const char16_t* Description;  // null: none
};
struct FWPM_PROVIDER {
  GUID ProviderKey;
  FWPM_DISPLAY_DATA DisplayData;
  UINT32 Flags;
};
struct FWPM_CALLOUT {
  GUID CalloutKey;
  FWPM_DISPLAY_DATA DisplayData;
  UINT32 Flags;
  const GUID* ProviderKey;
  GUID ApplicableLayer;
};
struct FWPM_ACTION {
  Action Type;
  GUID CalloutKey;
};
struct FWPM_FILTER {
  FWPM_DISPLAY_DATA DisplayData;
  UINT32 Flags;
  const GUID* ProviderKey;
  GUID LayerKey;
  const GUID* SubLayerKey;  // null: the engine's default sublayer
  bool WeightEmpty;         // the engine assigns the weight
  UINT32 NumFilterConditions;
  FWPM_ACTION Action;
};
NTSTATUS ProviderAdd(HANDLE engine_handle, const FWPM_PROVIDER* provider);
NTSTATUS CalloutAdd(HANDLE engine_handle, const FWPM_CALLOUT* callout, UINT32* callout_id);
NTSTATUS FilterAdd(HANDLE engine_handle, const FWPM_FILTER* filter, UINT64* filter_id);

// ---- Filtering platform: classify fields -------------------------------

// Field indices into FWPS_INCOMING_VALUES::Values, per layer. Addresses are
// IPv4 host-order numbers (kUint32) or 16 IPv6 bytes (kBytes16); ports are
// host order (kUint16); the protocol is kUint8; the application id a blob.
constexpr UINT32 FIELD_CONNECT_APP_ID = 0;
constexpr UINT32 FIELD_CONNECT_LOCAL_ADDRESS = 1;
constexpr UINT32 FIELD_CONNECT_LOCAL_PORT = 2;
constexpr UINT32 FIELD_CONNECT_PROTOCOL = 3;
constexpr UINT32 FIELD_CONNECT_REMOTE_ADDRESS = 4;
constexpr UINT32 FIELD_CONNECT_REMOTE_PORT = 5;
constexpr UINT32 FIELD_CONNECT_COUNT = 6;

constexpr UINT32 FIELD_DATAGRAM_PROTOCOL = 0;
constexpr UINT32 FIELD_DATAGRAM_LOCAL_ADDRESS = 1;
constexpr UINT32 FIELD_DATAGRAM_REMOTE_ADDRESS = 2;
constexpr UINT32 FIELD_DATAGRAM_LOCAL_PORT = 3;
constexpr UINT32 FIELD_DATAGRAM_REMOTE_PORT = 4;
constexpr UINT32 FIELD_DATAGRAM_DIRECTION = 5;  // kUint32
constexpr UINT32 FIELD_DATAGRAM_COUNT = 6;

constexpr UINT32 FIELD_INBOUND_FLAGS = 0;                // kUint32
constexpr UINT32 FIELD_INBOUND_INTERFACE_INDEX = 1;      // kUint32
constexpr UINT32 FIELD_INBOUND_SUB_INTERFACE_INDEX = 2;  // kUint32
constexpr UINT32 FIELD_INBOUND_COUNT = 3;

constexpr UINT32 DIRECTION_OUTBOUND = 0;
constexpr UINT32 DIRECTION_INBOUND = 1;
constexpr UINT32 CONDITION_FLAG_IS_LOOPBACK = 0x1;

// ---- Filtering platform: connect requests ------------------------------

// A socket address area large enough for either family, laid out as the
// socket address structures (family at 0, port at 2, network order).
struct SOCKADDR_STORAGE {
  alignas(8) UINT8 Bytes[128];
};

// The writable data of a connect-redirect classification.
struct FWPS_CONNECT_REQUEST {
  SOCKADDR_STORAGE LocalAddressAndPort;
  SOCKADDR_STORAGE RemoteAddressAndPort;
  UINT32 LocalRedirectTargetPID;  // 0: not set
  HANDLE LocalRedirectHandle;
};

// Only valid inside the classify call that received `classify_context`.
NTSTATUS AcquireClassifyHandle(const void* classify_context, UINT32 flags, UINT64* classify_handle);
void ReleaseClassifyHandle(UINT64 classify_handle);
// A writable copy of the layer's data; every successful acquisition is
// followed by exactly one ApplyModifiedLayerData, changed or not.
NTSTATUS AcquireWritableLayerDataPointer(UINT64 classify_handle, UINT64 filter_id, UINT32 flags,
                                         FWPS_CONNECT_REQUEST** writable,
                                         FWPS_CLASSIFY_OUT* classify_out);
void ApplyModifiedLayerData(UINT64 classify_handle, FWPS_CONNECT_REQUEST* writable, UINT32 flags);

enum class RedirectState : UINT32 {
  kNotRedirected,
  kRedirectedByThis,
  kRedirectedByOther,
  kPreviouslyRedirectedByThis,
};
RedirectState QueryConnectionRedirectState(const void* redirect_records, HANDLE redirect_handle);

// ---- Net buffers and injection -----------------------------------------

// One packet of a list; its data may lie in several memory pieces.
struct NET_BUFFER;
NET_BUFFER* FirstNetBuffer(NET_BUFFER_LIST* list);
NET_BUFFER* NextNetBuffer(NET_BUFFER* buffer);
ULONG NetBufferDataLength(const NET_BUFFER* buffer);

// The `bytes` at the data start when they lie in one piece and at an
// address that is `align_multiple` aligned; null otherwise (no copy is made).
void* GetContiguousData(NET_BUFFER* buffer, ULONG bytes, UINT32 align_multiple);
// Moves the data start back over bytes that precede it.
NTSTATUS RetreatNetBufferDataStart(NET_BUFFER* buffer, ULONG bytes);
void AdvanceNetBufferDataStart(NET_BUFFER* buffer, ULONG bytes);

// A new list whose buffers describe the same data as `original` (writing
// through the clone writes the original's bytes).
NTSTATUS AllocateCloneNetBufferList(NET_BUFFER_LIST* original, NET_BUFFER_LIST** clone);
void FreeCloneNetBufferList(NET_BUFFER_LIST* clone);

enum class InjectionState : UINT32 {
  kNotInjected,
  kInjectedBySelf,
  kInjectedByOther,
  kPreviouslyInjectedBySelf,
};
InjectionState QueryPacketInjectionState(HANDLE injection_handle, const NET_BUFFER_LIST* list);

// Called once per accepted injection, when the stack is done with the list.
using FWPS_INJECT_COMPLETE_FN = void(void* context, NET_BUFFER_LIST* list, bool dispatch_level);

struct FWPS_TRANSPORT_SEND_PARAMS {
  const UINT8* RemoteAddress;  // 4 bytes, network order
  UINT32 RemoteScopeId;
  const void* ControlData;
  UINT32 ControlDataLength;
};
NTSTATUS InjectTransportSendAsync(HANDLE injection_handle, HANDLE injection_context,
                                  UINT64 endpoint_handle, UINT32 flags,
                                  const FWPS_TRANSPORT_SEND_PARAMS* params, UINT16 address_family,
                                  UINT32 compartment_id, NET_BUFFER_LIST* list,
                                  FWPS_INJECT_COMPLETE_FN* complete, void* context);
NTSTATUS InjectNetworkReceiveAsync(HANDLE injection_handle, HANDLE injection_context, UINT32 flags,
                                   UINT32 compartment_id, UINT32 interface_index,
                                   UINT32 sub_interface_index, NET_BUFFER_LIST* list,
                                   FWPS_INJECT_COMPLETE_FN* complete, void* context);

// Whether `address` (IPv4, network order) is one of this machine's own
// unicast addresses in the compartment.
bool IsLocalAddressV4(UINT32 address, UINT32 compartment_id);

}  // namespace kestru::morvane::kp
