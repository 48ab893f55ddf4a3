// Drives the driver's control device with a sequence of requests read from
// the input: random codes, inputs and output capacities, mixed with handle
// closes, external filter deletions, queued records and failures of the next
// allocation or buffer retrieval. The driver is loaded into a fresh simulated
// machine for each input and unloaded at the end; any leak, integrity fault
// or answer outside what a code may answer stops the run.
//
// Input: a sequence of operations, each one byte followed by its arguments:
//   0..5  control code 1..6: u16 output capacity, u16 input length, input bytes
//   6     any code: u32 code, u16 output capacity, u16 input length, input bytes
//   7     close the handle and open it again
//   8     fail the next pool allocation
//   9     fail the next output buffer retrieval
//   10    fail the next input buffer retrieval
//   11    delete the first of the driver's filters from outside
//   12    queue a connection record, as the connect callout does
//   13    insert a flow entry, as the connect callout does
// Operation bytes are taken modulo 14. Integers are little-endian.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "Morvane/driver/entry.h"
#include "Morvane/driver/records.h"
#include "Morvane/driver/state.h"
#include "Morvane/sim/sim.h"

namespace {

using namespace kestru::morvane;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool Done() const { return at_ >= data_.size(); }
  std::uint32_t Take(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes && at_ < data_.size(); ++i)
      value |= std::uint32_t{data_[at_++]} << (8 * i);
    return value;
  }
  std::span<const std::uint8_t> Bytes(std::size_t count) {
    const std::size_t n = std::min(count, data_.size() - at_);
    const auto out = data_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

[[noreturn]] void Broken(const char* what, std::uint32_t code, std::uint32_t status) {
  std::fprintf(stderr, "invariant broken: %s (code 0x%x, status 0x%08x)\n", what, code, status);
  std::abort();
}

// The statuses each code may answer when no retrieval was made to fail.
bool Expected(std::uint32_t code, std::uint32_t status) {
  static const std::set<std::uint32_t> kStart = {0,          0xC0000718, 0xC0000206, 0xC00000EF,
                                                 0xC00000F0, 0xC00000F1, 0xC0000023};
  switch (code) {
    case IOCTL_ENGINE_GET_VERSION:
      return status == 0 || status == 0xC0000023;
    case IOCTL_ENGINE_START:
      return kStart.count(status) != 0;
    case IOCTL_ENGINE_STOP:
      return status == 0 || status == 0xC0000080;
    case IOCTL_ENGINE_GET_CONNECTION:
      return status == 0 || status == 0xC0000023;
    case IOCTL_ENGINE_SET_PROCESS_LIST:
      return status == 0 || status == 0xC0000206 || status == 0xC00000EF || status == 0xC00000F0;
    case IOCTL_ENGINE_SET_RULES:
      return status == 0 || status == 0xC0000206 || (status >= 0xE0000000 && status < 0xF0000000);
    default:
      return status == 0xC000000D;
  }
}

constexpr std::uint32_t kInjected = 0xC0001234;

void Run(Reader& in, sim::Machine& machine) {
  int armedRetrievalFailures = 0;
  while (!in.Done()) {
    const std::uint32_t op = in.Take(1) % 14;
    if (op <= 6) {
      const std::uint32_t code = op < 6 ? 0x120000 | ((op + 1) << 2) : in.Take(4);
      const std::uint32_t capacity = in.Take(2);
      const std::uint32_t length = in.Take(2);
      const std::span<const std::uint8_t> input = in.Bytes(length);
      const std::uint32_t pendingBefore = State().PendingCount.load();
      const sim::Reply reply = machine.DeviceIoControl(code, input, capacity);
      const auto status = static_cast<std::uint32_t>(reply.status);
      if (reply.information > capacity) Broken("more bytes than the buffer holds", code, status);
      if (!(armedRetrievalFailures > 0 && status == kInjected) && !Expected(code, status)) {
        Broken("unexpected status", code, status);
      }
      if (status != 0 && reply.information != 0) Broken("bytes with a failure", code, status);
      if (code == IOCTL_ENGINE_GET_VERSION && status == 0 && reply.information != 4) {
        Broken("version not 4 bytes", code, status);
      }
      if (code == IOCTL_ENGINE_GET_CONNECTION && status != 0 &&
          State().PendingCount.load() != pendingBefore) {
        Broken("refused collection took a record", code, status);
      }
      // A planned retrieval failure waits for the next request that retrieves.
      if (status == kInjected) --armedRetrievalFailures;
      continue;
    }
    switch (op) {
      case 7:
        machine.Close();
        if (machine.Open() != kp::STATUS_SUCCESS) Broken("reopen failed", 0, 0);
        break;
      case 8:
        machine.FailNext(sim::Step::kPoolAllocate, kInjected);
        break;
      case 9:
        machine.FailNext(sim::Step::kRetrieveOutputBuffer, kInjected);
        ++armedRetrievalFailures;
        break;
      case 10:
        machine.FailNext(sim::Step::kRetrieveInputBuffer, kInjected);
        ++armedRetrievalFailures;
        break;
      case 11: {
        const sim::EngineListing listing = machine.Listing();
        if (!listing.filters.empty()) {
          machine.DeleteFilter(listing.filters.front().id);
          if (State().Active.load()) Broken("active after a filter deletion", 0, 0);
        }
        break;
      }
      case 12:
        if (PENDING_RECORD* record = PendingRecordAllocate()) {
          record->Record.Size = sizeof(CONNECTION_RECORD);
          PendingQueueAppend(record);
        }
        break;
      case 13:
        if (FLOW_ENTRY* entry = FlowEntryAllocate()) FlowTableInsert(entry);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Machine machine;
  if (machine.Load(DriverEntry) != kp::STATUS_SUCCESS) Broken("load failed", 0, 0);
  if (machine.Open() != kp::STATUS_SUCCESS) Broken("open failed", 0, 0);
  Reader in({data, size});
  Run(in, machine);
  const sim::UnloadReport report = machine.Unload();
  if (!report.Clean()) {
    std::fputs(report.leaks.c_str(), stderr);
    for (const auto& leftover : report.leftovers) std::fprintf(stderr, "%s\n", leftover.c_str());
    Broken("unclean unload", 0, 0);
  }
  return 0;
}
