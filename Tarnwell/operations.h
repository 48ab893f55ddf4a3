#pragma once

// The four driver service operations behind the tool's buttons: is the driver
// installed, diagnose, install, uninstall. Each empties the error text, stops
// at its first failing step with that step's code and leaves the text that
// step collected; nothing is rolled back. Handles and the loaded co-installer
// are kept between operations and replaced when an operation opens new ones.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Tarnwell/coinstaller_abi.h"
#include "Tarnwell/platform.h"

namespace kestru::tarnwell {

inline constexpr std::string_view kDriverName = "Morvane";
inline constexpr std::string_view kDevicePath = "\\\\.\\Morvane";
inline constexpr std::string_view kCoInstallerFile = "WdfCoinstaller01009.dll";
inline constexpr std::string_view kRunningMutex = "Global\\KestruRunning";
inline constexpr std::string_view kFilteringEngineService = "BFE";
inline constexpr std::string_view kLoadOrderGroup = "Extended Base";
inline constexpr std::uint32_t kIoctlEngineGetVersion = 0x120004;
// Longest system folder accepted for the drivers folder.
inline constexpr std::size_t kMaxSystemFolder = 259;
// Largest version record read from the driver file.
inline constexpr std::uint32_t kMaxVersionInfo = 1'000'000;
// Waits for the filtering engine to run and for the driver to stop.
inline constexpr int kWaitAttempts = 10;
inline constexpr std::uint32_t kWaitStepMs = 1000;

struct ToolPaths {
  std::string ToolFolder;  // with its trailing separator; empty when unknown
  std::string SourceDriverFile;
  std::string TargetDriverFile;
  std::string InfFile;
  std::string WdfSection;
};

ToolPaths ComputePaths(Machine& machine);

enum class ServiceCommandKind { kQuery = 0, kExists = 1, kStart = 2, kStop = 3, kDelete = 4 };

class Operations {
 public:
  struct Diagnosis {
    Code code = kSuccess;
    std::uint32_t version = 0;
    // The driver runs, but its device refused this user: a lack of rights,
    // not a broken driver.
    bool deviceRefused = false;
  };

  // `toolIs64Bit`: the width this tool was built for; the driver file must be
  // a build of the same width.
  Operations(ServiceManager& services, LibraryLoader& libraries, Machine& machine,
             bool toolIs64Bit);
  ~Operations();

  bool IsDriverInstalled();
  Diagnosis DiagnoseDriver();
  Code InstallDriver();
  Code UninstallDriver();

  // What the last operation collected about its failure.
  const std::string& ErrorText() const { return errorText_; }
  const ToolPaths& Paths() const { return paths_; }

  // Steps, public for their own tests. ServiceCommand takes a raw number so
  // that an unknown command can be asked for.
  Result<void> OpenServiceManager(bool full);
  Result<int> ServiceCommand(std::string_view name, int command);
  Result<void> LoadCoInstaller();
  Result<void> CheckDriverBuild();

 private:
  Result<void> fail(Code code);
  Result<void> preDeviceInstall();
  Result<void> coInstallStep(WdfCoInstallStepFn step, std::string_view name);
  Result<void> createService();
  Result<void> waitForFilteringEngine();
  void stopDriver();
  bool mutexExists();
  Code finish(const Result<void>& outcome) const;

  ServiceManager& services_;
  LibraryLoader& libraries_;
  Machine& machine_;
  bool toolIs64Bit_;
  ToolPaths paths_;
  std::string errorText_;

  // Released in reverse order: the service handle before its manager.
  std::unique_ptr<Library> coInstaller_;
  WdfPreDeviceInstallExFn preInstall_ = nullptr;
  WdfCoInstallStepFn postInstall_ = nullptr;
  WdfCoInstallStepFn preRemove_ = nullptr;
  WdfCoInstallStepFn postRemove_ = nullptr;
  std::unique_ptr<ServiceManagerHandle> manager_;
  std::unique_ptr<ServiceHandle> service_;
};

}  // namespace kestru::tarnwell
