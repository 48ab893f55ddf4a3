#pragma once

// The "usage" diagnostic: for a few seconds, counts the TCP and UDP payload
// bytes every process sends and receives through a kernel network trace,
// then reports the busiest programs in megabits per second. The trace, the
// rights check and process names sit behind UsageSystem so that each
// platform brings its own and tests bring a fake.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/nettest/result.h"

namespace kestru::nettest {

class Service;

// Payload bytes of one process, or of all processes of one executable.
struct ByteCounts {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  friend bool operator==(const ByteCounts&, const ByteCounts&) = default;
};

// A failed collection; `unsupported` when this machine has no usable trace
// at all (reported as 24009 rather than 24005).
struct UsageError {
  std::string text;
  bool unsupported = false;
};

// What the trace saw of one process: its bytes and, where the trace can
// tell, its executable's file name as of its first counted event (the
// process may be gone by the time the window closes).
struct ProcessUsage {
  ByteCounts bytes;
  std::string exe;
};

using ProcessCounts = std::map<std::uint32_t, ProcessUsage>;

// One live kernel trace. Nothing counts until OpenWindow, nothing after
// CloseWindow, judged by each event's own time stamp however late it is
// read. Destroying the trace detaches and frees everything it loaded.
class UsageTrace {
 public:
  virtual ~UsageTrace() = default;
  virtual void OpenWindow() = 0;
  virtual void CloseWindow() = 0;
  // What the window has counted so far, by process id.
  virtual std::expected<ProcessCounts, UsageError> Counts() = 0;
};

// What per-program usage needs from the platform.
class UsageSystem {
 public:
  virtual ~UsageSystem() = default;
  // Whether this process holds the rights to start the trace.
  virtual bool CanTrace() = 0;
  virtual std::expected<std::unique_ptr<UsageTrace>, UsageError> StartTrace() = 0;
  // The executable's file name; "Idle" for process 0, "System" for the
  // kernel's own threads, "unknown" when the process cannot be inspected.
  virtual std::string ExeName(std::uint32_t pid) = 0;
};

struct AppUsage {
  std::string name;
  double downMbps = 0;
  double upMbps = 0;
};

struct UsageResult {
  std::vector<AppUsage> apps;
  double seconds = 0;
  Result result;
  json::Value ToJson() const;
};

// Bytes by executable name.
using ExeCounts = std::map<std::string, ByteCounts>;

struct CollectedUsage {
  ExeCounts usage;
  std::chrono::nanoseconds measured{0};
};

// How long events of the window may still be arriving after it closed
// before the trace is stopped.
inline constexpr std::chrono::milliseconds kUsageGrace{1200};
inline constexpr std::size_t kTopApps = 5;

// Starts the trace, counts for `duration` (less when ctx ends first),
// calling perSecond(1), perSecond(2), … once a second meanwhile, waits out
// `grace`, and returns the counts summed by executable with the time the
// window was open. Each process is named by the trace where it could,
// otherwise by the system. The trace is gone again when this returns, every
// way.
std::expected<CollectedUsage, UsageError> collectUsage(
    const ctx::Context& ctx, std::chrono::nanoseconds duration,
    const std::function<void(int)>& perSecond, UsageSystem& system,
    std::chrono::nanoseconds grace = kUsageGrace);

// The n busiest executables by received + sent rate, ties by name; empty
// when `measured` is not above zero.
std::vector<AppUsage> topApps(const ExeCounts& usage, std::chrono::nanoseconds measured,
                              std::size_t n);

// The page's call: seconds 0 means 3; 1–30 allowed.
UsageResult Usage(Service& s, const std::string& requestId, std::int64_t seconds,
                  UsageSystem& system);

}  // namespace kestru::nettest
