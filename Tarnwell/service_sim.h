#pragma once

// The service control manager, simulated in a folder (the system root):
//   Windows/System32/Drivers/   the drivers folder
//   Services/<name>/config      Type=, Start=, ErrorControl=, BinaryPath=, Group=, DisplayName=,
//   Tag= Services/<name>/status      State=running|stopped, Pid=, StartTime=, DeletePending=1
//   Device/<name>               a kernel driver's control device (its socket)
//   Logs/<name>.log             a kernel driver's output
// A new root starts with the filtering engine service "BFE", running. Starting
// a kernel-driver service runs its binary with "--device Device/<name>" (and
// "--admin-group NAME" when the administrator group exists), detached, and
// returns once the device listens; stopping it sends SIGTERM. Other services
// only change their recorded state. Records and folders are made no wider
// than 0755 and never through a link.

#include <optional>
#include <string>

#include "Tarnwell/platform.h"
#include "Tarnwell/trust.h"

namespace kestru::tarnwell {

// How long a kernel driver may take to bring its device up.
inline constexpr int kDriverStartTimeoutMs = 10'000;

class SimulatedServiceManager : public ServiceManager {
 public:
  // `adminGroup`: the group whose members may open a started driver's
  // device; empty for none.
  explicit SimulatedServiceManager(std::string root, std::string adminGroup = "")
      : root_(std::move(root)), adminGroup_(std::move(adminGroup)) {}
  Result<std::unique_ptr<ServiceManagerHandle>> Open(bool full) override;

 private:
  std::string root_;
  std::string adminGroup_;
};

// The layout's paths under `root`.
std::string SimSystemFolder(const std::string& root);
std::string SimDevicePath(const std::string& root, std::string_view name);
std::string SimServiceFolder(const std::string& root, std::string_view name);

// Creates the layout with "BFE" when the root has none; an error code when the
// folder cannot be made.
Result<void> EnsureSimulatedSystem(const std::string& root);

// The first folder, record or driver file of the layout that root may not
// rely on (see Distrusted); nothing when all may be relied on.
std::optional<Distrust> UntrustedLayoutEntry(const std::string& root);

}  // namespace kestru::tarnwell
