#pragma once

// Per-program usage on Linux: a BPF program on the socket layer's
// send/receive length tracepoints counts payload bytes per process, loaded
// only while a collection runs; the rights check is the capability to load
// it; names come from /proc.

#include <cstdint>
#include <memory>
#include <string>

#include "launcher/internal/nettest/usage.h"

namespace kestru::nettrace {

// True when this process's effective capabilities allow loading and
// attaching tracing programs: CAP_SYS_ADMIN, or CAP_BPF with CAP_PERFMON.
bool CanLoadTracePrograms();

// The file name of the process's executable: "Idle" for 0, "System" for a
// kernel thread, "unknown" when /proc does not tell.
std::string ExeNameOf(std::uint32_t pid);

// Loads and attaches the counter; detached and freed when the result is
// destroyed.
std::expected<std::unique_ptr<nettest::UsageTrace>, nettest::UsageError> StartBpfTrace();

// The three above as the diagnostic's system interface.
std::unique_ptr<nettest::UsageSystem> LinuxUsageSystem();

}  // namespace kestru::nettrace
