#pragma once

// Test helpers: a machine with the driver loaded and an open handle, and
// builders for the control records.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "Morvane/driver/entry.h"
#include "Morvane/driver/records.h"
#include "Morvane/driver/state.h"
#include "Morvane/sim/sim.h"

namespace kestru::morvane::testing {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes BytesOf(const T& value) {
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

inline Bytes WordsOf(std::initializer_list<std::uint32_t> words) {
  Bytes out(words.size() * 4);
  std::memcpy(out.data(), std::data(words), out.size());
  return out;
}

// A configuration that START accepts: proxy 127.0.0.1:8000, relay port 9000.
inline ENGINE_CONFIG ValidConfig() {
  ENGINE_CONFIG config{};
  config.Size = sizeof(ENGINE_CONFIG);
  config.ProxyProcessId = 4242;
  config.TcpProxyV4.Family = 2;
  config.TcpProxyV4.Port = 0x401F;  // 8000 in network order
  config.TcpProxyV4.Address = 0x0100007F;
  config.TcpProxyV6.Family = 23;
  config.UdpRelayV4.Family = 2;
  config.UdpRelayV4.Port = 0x2823;  // 9000 in network order
  config.UdpRelayV6.Family = 23;
  config.UdpSameSourceCheck = 1;
  return config;
}

inline PROCESS_LIST ProcessListWith(const char16_t* patterns, std::size_t units, UINT16 count) {
  PROCESS_LIST list{};
  list.Size = sizeof(PROCESS_LIST);
  list.Count = count;
  std::memcpy(list.Patterns, patterns, units * sizeof(char16_t));
  return list;
}

// Queues a record the way the connect callout does, marked with `process_id`.
inline void QueueRecord(UINT32 process_id) {
  PENDING_RECORD* record = PendingRecordAllocate();
  ASSERT_NE(record, nullptr);
  record->Record.Size = sizeof(CONNECTION_RECORD);
  record->Record.ProcessId = process_id;
  PendingQueueAppend(record);
}

// The collected record's process id; 0 when nothing was returned.
inline UINT32 RecordProcessId(const sim::Reply& reply) {
  if (reply.output.size() != sizeof(CONNECTION_RECORD)) return 0;
  CONNECTION_RECORD record;
  std::memcpy(&record, reply.output.data(), sizeof record);
  return record.ProcessId;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(machine.Load(DriverEntry), kp::STATUS_SUCCESS);
    ASSERT_EQ(machine.Open(), kp::STATUS_SUCCESS);
  }
  void TearDown() override {
    if (!machine.Loaded()) return;
    const sim::UnloadReport report = machine.Unload();
    EXPECT_EQ(report.leaks, "");
    EXPECT_EQ(report.leftovers, std::vector<std::string>{});
  }

  sim::Reply Call(kp::ULONG code, const Bytes& input = {}, std::uint32_t output_capacity = 0) {
    return machine.DeviceIoControl(code, input, output_capacity);
  }
  sim::Reply Start(const ENGINE_CONFIG& config = ValidConfig()) {
    return Call(IOCTL_ENGINE_START, BytesOf(config), 4);
  }
  bool Active() { return State().Active.load(); }

  sim::Machine machine;
};

}  // namespace kestru::morvane::testing
