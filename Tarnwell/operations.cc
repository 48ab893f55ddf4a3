#include "Tarnwell/operations.h"

#include <fmt/format.h>

#include <utility>

#include "Tarnwell/version_record.h"

namespace kestru::tarnwell {
namespace {

std::string DriversFolder(Machine& machine) {
  const char sep = machine.PathSeparator();
  const auto system = machine.SystemDirectory();
  if (!system || system->size() > kMaxSystemFolder) return machine.DefaultDriversFolder();
  return fmt::format("{}{}Drivers{}", *system, sep, sep);
}

}  // namespace

ToolPaths ComputePaths(Machine& machine) {
  ToolPaths paths;
  if (const auto module = machine.ModuleFileName(); module) {
    const auto last = module->rfind(machine.PathSeparator());
    if (last != std::string::npos) paths.ToolFolder = module->substr(0, last + 1);
  }
  paths.SourceDriverFile = fmt::format("{}{}.sys", paths.ToolFolder, kDriverName);
  paths.TargetDriverFile = fmt::format("{}{}.sys", DriversFolder(machine), kDriverName);
  paths.InfFile = fmt::format("{}{}.inf", paths.ToolFolder, kDriverName);
  paths.WdfSection = fmt::format("{}.NT.Wdf", kDriverName);
  return paths;
}

Operations::Operations(ServiceManager& services, LibraryLoader& libraries, Machine& machine,
                       bool toolIs64Bit)
    : services_(services),
      libraries_(libraries),
      machine_(machine),
      toolIs64Bit_(toolIs64Bit),
      paths_(ComputePaths(machine)) {}

Operations::~Operations() {
  service_.reset();
  manager_.reset();
  coInstaller_.reset();
}

Result<void> Operations::fail(Code code) { return std::unexpected(code); }

Code Operations::finish(const Result<void>& outcome) const {
  if (outcome) return kSuccess;
  return outcome.error() == kSuccess ? kCodeUnknownFailure : outcome.error();
}

Result<void> Operations::OpenServiceManager(bool full) {
  service_.reset();
  manager_.reset();
  auto opened = services_.Open(full);
  if (!opened) {
    errorText_ += fmt::format("OpenSCManager failed with error {}", opened.error());
    return fail(opened.error());
  }
  manager_ = std::move(*opened);
  return {};
}

Result<int> Operations::ServiceCommand(std::string_view name, int command) {
  service_.reset();
  if (!manager_) {
    errorText_ += fmt::format("OpenService failed with error {}", kErrorInvalidParameter);
    return std::unexpected(kErrorInvalidParameter);
  }
  const auto access =
      (command == 0 || command == 1) ? ServiceAccess::kQueryStatus : ServiceAccess::kAll;
  auto opened = manager_->OpenService(name, access);
  if (!opened) {
    if (command == 1 && opened.error() == kErrorServiceDoesNotExist) return 0;
    errorText_ += fmt::format("OpenService failed with error {}", opened.error());
    return std::unexpected(opened.error());
  }
  service_ = std::move(*opened);
  switch (static_cast<ServiceCommandKind>(command)) {
    case ServiceCommandKind::kQuery: {
      const auto running = service_->QueryRunning();
      if (!running) {
        errorText_ += fmt::format("QueryServiceStatus failed with error {}", running.error());
        return std::unexpected(running.error());
      }
      return *running ? 1 : 0;
    }
    case ServiceCommandKind::kExists:
      return 1;
    case ServiceCommandKind::kStart: {
      const auto started = service_->Start();
      if (!started && started.error() != kErrorServiceAlreadyRunning) {
        errorText_ += fmt::format("StartService({}) failed with error {}", name, started.error());
        return std::unexpected(started.error());
      }
      return 0;
    }
    case ServiceCommandKind::kStop: {
      const auto stopped = service_->Stop();
      if (!stopped) {
        errorText_ += fmt::format("ControlService failed with error {}", stopped.error());
        return std::unexpected(stopped.error());
      }
      return 0;
    }
    case ServiceCommandKind::kDelete: {
      const auto deleted = service_->Delete();
      service_.reset();
      return deleted ? 0 : deleted.error();
    }
  }
  errorText_ += fmt::format("Unknown command {}", command);
  return std::unexpected(kCodeUnknownCommand);
}

Result<void> Operations::LoadCoInstaller() {
  preInstall_ = nullptr;
  postInstall_ = preRemove_ = postRemove_ = nullptr;
  coInstaller_.reset();
  const std::string path = paths_.ToolFolder + std::string(kCoInstallerFile);
  auto loaded = libraries_.Load(path);
  if (!loaded) {
    errorText_ += fmt::format("LoadLibrary failed with error {}", loaded.error());
    if (loaded.error() == kErrorModNotFound) {
      errorText_ += fmt::format(". Please make sure that {} file is in {}", kCoInstallerFile,
                                paths_.ToolFolder);
    }
    return fail(loaded.error());
  }
  coInstaller_ = std::move(*loaded);
  const auto lookup = [this](const char* name) -> Result<void*> {
    auto address = coInstaller_->Lookup(name);
    if (!address) {
      errorText_ += fmt::format("GetProcAddress({}) failed with error {}", name, address.error());
    }
    return address;
  };
  auto pre = lookup(kPreDeviceInstallEx);
  if (!pre) return fail(pre.error());
  auto post = lookup(kPostDeviceInstall);
  if (!post) return fail(post.error());
  auto preRemove = lookup(kPreDeviceRemove);
  if (!preRemove) return fail(preRemove.error());
  auto postRemove = lookup(kPostDeviceRemove);
  if (!postRemove) return fail(postRemove.error());
  preInstall_ = reinterpret_cast<WdfPreDeviceInstallExFn>(*pre);
  postInstall_ = reinterpret_cast<WdfCoInstallStepFn>(*post);
  preRemove_ = reinterpret_cast<WdfCoInstallStepFn>(*preRemove);
  postRemove_ = reinterpret_cast<WdfCoInstallStepFn>(*postRemove);
  return {};
}

Result<void> Operations::CheckDriverBuild() {
  const std::string& file = paths_.SourceDriverFile;
  const auto size = machine_.VersionInfoSize(file);
  if (!size || *size > kMaxVersionInfo) {
    // An oversized record is refused although the query itself worked.
    const Code code = size ? kSuccess : size.error();
    errorText_ += fmt::format("GetFileVersionInfoSize failed with error {}", code);
    if (code == kErrorFileNotFound) {
      errorText_ += fmt::format(". Please make sure that {}.sys file is in {}", kDriverName,
                                paths_.ToolFolder);
    }
    return fail(code);
  }
  const auto info = machine_.VersionInfo(file, *size);
  if (!info) {
    errorText_ += fmt::format("GetFileVersionInfo failed with error {}", info.error());
    return fail(info.error());
  }
  const auto description = QueryVersionValue(*info, kFileDescriptionKey);
  if (!description) {
    errorText_ += fmt::format("VerQueryValue failed with error {}", description.error());
    return fail(description.error());
  }
  const auto wrongBuild = [this](std::string_view must) {
    errorText_ += fmt::format("Incorrect version of {}. It must be {} build.", kDriverName, must);
    return fail(kCodeWrongBuild);
  };
  const bool x64 = description->find("x64") != std::string::npos;
  // The driver must be built for the width of the system the tool runs on,
  // which is the tool's own width (an emulated narrower build stops earlier).
  if (x64 && !toolIs64Bit_) return wrongBuild("32-bit");
  if (!x64 && toolIs64Bit_) return wrongBuild("64-bit");
  const bool win8 = description->find("Win8") != std::string::npos;
  const OsVersion os = machine_.Version();
  const bool win8OrLater = os.Major > 6 || (os.Major == 6 && os.Minor >= 2);
  if (win8OrLater && !win8) return wrongBuild("Windows 8");
  if (!win8OrLater && win8) return wrongBuild("Windows 7");
  return {};
}

Result<void> Operations::preDeviceInstall() {
  const WdfCoInstallOptions options{sizeof(WdfCoInstallOptions), 0};
  const auto code =
      static_cast<Code>(preInstall_(paths_.InfFile.c_str(), paths_.WdfSection.c_str(), &options));
  if (code == kSuccess) return {};
  errorText_ += fmt::format("{} failed with error {}", kPreDeviceInstallEx, code);
  if (code == kSuccessRebootRequired)
    errorText_ += ". Please reboot your computer to fix this error.";
  return fail(code);
}

Result<void> Operations::coInstallStep(WdfCoInstallStepFn step, std::string_view name) {
  const auto code = static_cast<Code>(step(paths_.InfFile.c_str(), paths_.WdfSection.c_str()));
  if (code == kSuccess) return {};
  errorText_ += fmt::format("{} failed with error {}", name, code);
  return fail(code);
}

Result<void> Operations::createService() {
  if (auto pre = preDeviceInstall(); !pre) return pre;
  ServiceConfig config{.Name = std::string(kDriverName),
                       .DisplayName = std::string(kDriverName),
                       .Type = kServiceKernelDriver,
                       .StartType = kServiceAutoStart,
                       .ErrorControl = kServiceErrorNormal,
                       .BinaryPath = paths_.TargetDriverFile,
                       .LoadOrderGroup = std::string(kLoadOrderGroup),
                       .WantTag = true};
  auto created = manager_->CreateService(config);
  if (!created) {
    errorText_ += fmt::format("CreateService failed with error {}", created.error());
    return fail(created.error());
  }
  created->reset();
  return coInstallStep(postInstall_, kPostDeviceInstall);
}

Result<void> Operations::waitForFilteringEngine() {
  for (int attempt = 0; attempt < kWaitAttempts; ++attempt) {
    const auto size = errorText_.size();
    const auto running = ServiceCommand(kFilteringEngineService, 0);
    if (running && *running == 1) return {};
    // A failed query or start is one more reason to wait; only the end of
    // the wait is reported.
    if (attempt == 0) ServiceCommand(kFilteringEngineService, 2);
    errorText_.resize(size);
    machine_.Sleep(kWaitStepMs);
  }
  errorText_ += "System BFE service is not running";
  return fail(kCodeFilteringEngineDown);
}

void Operations::stopDriver() {
  const auto size = errorText_.size();
  for (int attempt = 0; attempt < kWaitAttempts; ++attempt) {
    const auto running = ServiceCommand(kDriverName, 0);
    if (running && *running == 0) break;
    if (attempt == 0) ServiceCommand(kDriverName, 3);
    machine_.Sleep(kWaitStepMs);
  }
  errorText_.resize(size);
}

bool Operations::mutexExists() {
  const auto probe = machine_.OpenMutex(kRunningMutex);
  // Anything but a clear "not found" counts as running.
  return !probe || *probe == MutexProbe::kExists;
}

bool Operations::IsDriverInstalled() {
  errorText_.clear();
  if (!OpenServiceManager(false)) return false;
  const auto exists = ServiceCommand(kDriverName, 1);
  return exists && *exists == 1;
}

Operations::Diagnosis Operations::DiagnoseDriver() {
  errorText_.clear();
  std::uint32_t version = 0;
  bool deviceRefused = false;
  const auto outcome = [&]() -> Result<void> {
    if (mutexExists()) {
      errorText_ += "Cannot diagnose while Kestru is running.";
      return fail(kCodeRunningDuringDiagnose);
    }
    if (auto opened = OpenServiceManager(false); !opened) return opened;
    const auto bfe = ServiceCommand(kFilteringEngineService, 0);
    if (!bfe) return fail(bfe.error());
    if (*bfe == 0) {
      errorText_ += "System BFE service is not running";
      return fail(kCodeFilteringEngineDown);
    }
    const auto driver = ServiceCommand(kDriverName, 0);
    if (!driver) return fail(driver.error());
    if (*driver == 0) {
      errorText_ += "Kestru driver service is not running";
      return fail(kCodeServiceNotRunning);
    }
    auto device = machine_.OpenDevice(kDevicePath);
    if (!device) {
      deviceRefused = device.error() == kErrorAccessDenied;
      errorText_ += fmt::format("CreateFileW failed with error {}", device.error());
      return fail(device.error());
    }
    auto reply = (*device)->Control(kIoctlEngineGetVersion, {}, sizeof(std::uint32_t));
    device->reset();
    if (!reply) {
      errorText_ += fmt::format("DeviceIoControl failed with error {}", reply.error());
      return fail(reply.error());
    }
    if (reply->size() != sizeof(std::uint32_t)) {
      errorText_ += "Could not get driver version number";
      return fail(kCodeNoVersion);
    }
    for (int i = 0; i < 4; ++i) {
      version |= static_cast<std::uint32_t>(static_cast<unsigned char>((*reply)[i])) << (8 * i);
    }
    return {};
  }();
  const Code code = finish(outcome);
  return {code, code == kSuccess ? version : 0, deviceRefused};
}

Code Operations::InstallDriver() {
  errorText_.clear();
  const auto outcome = [&]() -> Result<void> {
    if (auto opened = OpenServiceManager(true); !opened) return opened;
    if (auto loaded = LoadCoInstaller(); !loaded) return loaded;
    if (auto engine = waitForFilteringEngine(); !engine) return engine;
    if (auto build = CheckDriverBuild(); !build) return build;
    if (auto copied = machine_.CopyFile(paths_.SourceDriverFile, paths_.TargetDriverFile);
        !copied) {
      errorText_ += fmt::format("CopyFile ({}, {}) failed with error {}", paths_.SourceDriverFile,
                                paths_.TargetDriverFile, copied.error());
      return fail(copied.error());
    }
    if (auto created = createService(); !created) return created;
    if (auto started = ServiceCommand(kDriverName, 2); !started) return fail(started.error());
    return {};
  }();
  return finish(outcome);
}

Code Operations::UninstallDriver() {
  errorText_.clear();
  const auto outcome = [&]() -> Result<void> {
    if (auto opened = OpenServiceManager(true); !opened) return opened;
    if (auto loaded = LoadCoInstaller(); !loaded) return loaded;
    stopDriver();
    if (auto pre = coInstallStep(preRemove_, kPreDeviceRemove); !pre) return pre;
    ServiceCommand(kDriverName, 4);
    if (auto post = coInstallStep(postRemove_, kPostDeviceRemove); !post) return post;
    // The file may be in use until the next restart.
    (void)machine_.DeleteFile(paths_.TargetDriverFile);
    return {};
  }();
  return finish(outcome);
}

}  // namespace kestru::tarnwell
