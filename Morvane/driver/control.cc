#include "Morvane/driver/control.h"

#include <cstring>

#include "Morvane/driver/locks.h"
#include "Morvane/driver/records.h"
#include "Morvane/driver/state.h"

namespace kestru::morvane {
namespace {

using kp::NTSTATUS;
using kp::WDFREQUEST;

// Writes the version into the output buffer and completes with 4 bytes.
void completeWithVersion(WDFREQUEST request) {
  void* output = nullptr;
  NTSTATUS status = kp::WdfRequestRetrieveOutputBuffer(request, sizeof(UINT32), &output, nullptr);
  if (!kp::NT_SUCCESS(status)) {
    kp::WdfRequestComplete(request, status);
    return;
  }
  const UINT32 version = kEngineVersion;
  std::memcpy(output, &version, sizeof version);
  kp::WdfRequestCompleteWithInformation(request, kp::STATUS_SUCCESS, sizeof version);
}

void getVersion(WDFREQUEST request, std::size_t output_length) {
  if (output_length < sizeof(UINT32)) {
    kp::WdfRequestComplete(request, kp::STATUS_BUFFER_TOO_SMALL);
    return;
  }
  completeWithVersion(request);
}

void start(WDFREQUEST request, std::size_t input_length) {
  DRIVER_STATE& state = State();
  if (state.Active.load()) {
    kp::WdfRequestComplete(request, kp::STATUS_ALREADY_REGISTERED);
    return;
  }
  if (input_length != sizeof(ENGINE_CONFIG)) {
    kp::WdfRequestComplete(request, kp::STATUS_INVALID_BUFFER_SIZE);
    return;
  }
  void* input = nullptr;
  NTSTATUS status =
      kp::WdfRequestRetrieveInputBuffer(request, sizeof(ENGINE_CONFIG), &input, nullptr);
  if (!kp::NT_SUCCESS(status)) {
    kp::WdfRequestComplete(request, status);
    return;
  }
  ENGINE_CONFIG config;
  std::memcpy(&config, input, sizeof config);
  if (config.Size != sizeof(ENGINE_CONFIG)) {
    kp::WdfRequestComplete(request, kp::STATUS_INVALID_PARAMETER_1);
    return;
  }
  if (config.TcpProxyV4.Family != kp::AF_INET_FAMILY ||
      config.UdpRelayV4.Family != kp::AF_INET_FAMILY) {
    kp::WdfRequestComplete(request, kp::STATUS_INVALID_PARAMETER_2);
    return;
  }
  if (config.TcpProxyV6.Family != kp::AF_INET6_FAMILY ||
      config.UdpRelayV6.Family != kp::AF_INET6_FAMILY) {
    kp::WdfRequestComplete(request, kp::STATUS_INVALID_PARAMETER_3);
    return;
  }
  // Written only while Active is clear, so the callouts never see it change.
  state.Config = config;

  void* output = nullptr;
  status = kp::WdfRequestRetrieveOutputBuffer(request, sizeof(UINT32), &output, nullptr);
  if (!kp::NT_SUCCESS(status)) {
    kp::WdfRequestComplete(request, status);
    return;
  }
  PendingQueueEmpty();
  FlowTableEmpty();
  state.Active.store(true);
  const UINT32 version = kEngineVersion;
  std::memcpy(output, &version, sizeof version);
  kp::WdfRequestCompleteWithInformation(request, kp::STATUS_SUCCESS, sizeof version);
}

void stop(WDFREQUEST request) {
  // Exchange, so that a racing filter deletion cannot make a stop of an
  // already inactive engine look successful.
  const bool was_active = State().Active.exchange(false);
  kp::WdfRequestComplete(request, was_active ? kp::STATUS_SUCCESS : kp::STATUS_SERVER_DISABLED);
}

void getConnection(WDFREQUEST request, std::size_t output_length) {
  if (output_length < sizeof(CONNECTION_RECORD)) {
    kp::WdfRequestComplete(request, kp::STATUS_BUFFER_TOO_SMALL);
    return;
  }
  PENDING_RECORD* record = PendingQueueTakeOldest();
  if (record == nullptr) {
    kp::WdfRequestCompleteWithInformation(request, kp::STATUS_SUCCESS, 0);
    return;
  }
  void* output = nullptr;
  NTSTATUS status =
      kp::WdfRequestRetrieveOutputBuffer(request, sizeof(CONNECTION_RECORD), &output, nullptr);
  if (!kp::NT_SUCCESS(status)) {
    // Not lost: it stays the next record to be collected.
    PendingQueuePutBack(record);
    kp::WdfRequestComplete(request, status);
    return;
  }
  std::memcpy(output, &record->Record, sizeof(CONNECTION_RECORD));
  PendingRecordFree(record);
  kp::WdfRequestCompleteWithInformation(request, kp::STATUS_SUCCESS, sizeof(CONNECTION_RECORD));
}

void setProcessList(WDFREQUEST request, std::size_t input_length) {
  if (input_length != sizeof(PROCESS_LIST)) {
    kp::WdfRequestComplete(request, kp::STATUS_INVALID_BUFFER_SIZE);
    return;
  }
  void* input = nullptr;
  NTSTATUS status =
      kp::WdfRequestRetrieveInputBuffer(request, sizeof(PROCESS_LIST), &input, nullptr);
  if (!kp::NT_SUCCESS(status)) {
    kp::WdfRequestComplete(request, status);
    return;
  }
  const auto* list = static_cast<const PROCESS_LIST*>(input);
  if (list->Size != sizeof(PROCESS_LIST)) {
    kp::WdfRequestComplete(request, kp::STATUS_INVALID_PARAMETER_1);
    return;
  }
  if (list->Count > kMaxProcessCount) {
    kp::WdfRequestComplete(request, kp::STATUS_INVALID_PARAMETER_2);
    return;
  }
  {
    ExclusiveSpinLockGuard lock(&State().RulesLock);
    std::memcpy(&State().ProcessList, list, sizeof(PROCESS_LIST));
  }
  kp::WdfRequestComplete(request, kp::STATUS_SUCCESS);
}

void setRules(WDFREQUEST request, std::size_t input_length) {
  if (input_length < sizeof(RULE_SET)) {
    kp::WdfRequestComplete(request, kp::STATUS_INVALID_BUFFER_SIZE);
    return;
  }
  void* input = nullptr;
  std::size_t length = 0;
  NTSTATUS status = kp::WdfRequestRetrieveInputBuffer(request, input_length, &input, &length);
  if (!kp::NT_SUCCESS(status)) {
    kp::WdfRequestComplete(request, status);
    return;
  }
  // The buffer's own length rules; it cannot be shorter than asked for.
  const auto* words = static_cast<const UINT32*>(input);
  const auto* head = static_cast<const RULE_SET*>(input);
  if (head->Version != 1) {
    kp::WdfRequestComplete(request, kRulesBadVersion);
    return;
  }
  if (length % sizeof(UINT32) != 0 || head->WordCount != length / sizeof(UINT32)) {
    kp::WdfRequestComplete(request, kp::STATUS_INVALID_BUFFER_SIZE);
    return;
  }
  if (head->ListKind > kRuleListInclude) {
    kp::WdfRequestComplete(request, kRulesBadListKind);
    return;
  }
  status = CheckRuleEntries(words, head->WordCount);
  if (!kp::NT_SUCCESS(status)) {
    kp::WdfRequestComplete(request, status);
    return;
  }
  RulesReplace(head->ListKind, words, static_cast<UINT32>(length));
  kp::WdfRequestComplete(request, kp::STATUS_SUCCESS);
}

}  // namespace

NTSTATUS CheckRuleEntries(const UINT32* words, UINT32 word_count) {
  const UINT32 entry_count = words[3];
  UINT32 p = 4;  // the next word to read; never reaches word_count when read
  // A bad value or a missing word stops the walk; either refuses the set, so
  // that an accepted set holds every entry it announces.
  bool stopped = false;
  auto readRanges = [&]() {
    if (p >= word_count) {
      stopped = true;
      return;
    }
    const UINT32 pairs = words[p++];
    for (UINT32 i = 0; i < pairs; ++i) {
      if (p + 1 >= word_count) {  // stops at the pair's low word
        stopped = true;
        return;
      }
      const UINT32 low = words[p];
      const UINT32 high = words[p + 1];
      p += 2;
      if (low > high) {
        stopped = true;
        return;
      }
    }
  };
  for (UINT32 entry = 0; entry < entry_count && !stopped; ++entry) {
    if (p >= word_count) {
      stopped = true;
      break;
    }
    const UINT32 protocol = words[p++];
    if (protocol < 1 || protocol > 3) {
      stopped = true;
      break;
    }
    readRanges();                // ports
    if (!stopped) readRanges();  // addresses
  }
  if (!stopped && p == word_count) return kp::STATUS_SUCCESS;
  return kp::Status(kRulesWalkBase + p - 1);
}

void KesEngineEvtDeviceControl(kp::WDFQUEUE, WDFREQUEST request, std::size_t output_length,
                               std::size_t input_length, kp::ULONG io_control_code) {
  kp::DbgPrintEx(kp::DPFLTR_IHVDRIVER_ID, kp::DPFLTR_ERROR_LEVEL,
                 "KesEngine: KesEngineEvtDeviceControl 0x%x\n", io_control_code);
  switch (io_control_code) {
    case IOCTL_ENGINE_GET_VERSION:
      getVersion(request, output_length);
      return;
    case IOCTL_ENGINE_START:
      start(request, input_length);
      return;
    case IOCTL_ENGINE_STOP:
      stop(request);
      return;
    case IOCTL_ENGINE_GET_CONNECTION:
      getConnection(request, output_length);
      return;
    case IOCTL_ENGINE_SET_PROCESS_LIST:
      setProcessList(request, input_length);
      return;
    case IOCTL_ENGINE_SET_RULES:
      setRules(request, input_length);
      return;
    default:
      kp::WdfRequestComplete(request, kp::STATUS_INVALID_PARAMETER);
      return;
  }
}

}  // namespace kestru::morvane
