#pragma once

// The seams between the tool's logic and the system it runs on: the service
// control manager, the co-installer library, the machine (files, version
// records, the driver's control device, named objects, rights) and the
// elevated start. Every failure is a value carrying the system's error code.
// The logic above these never sees a platform type; linux_platform.h has the
// implementations and tests use fakes.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnwell/errors.h"

namespace kestru::tarnwell {

template <typename T>
using Result = std::expected<T, Code>;

// --- Service control manager.

inline constexpr std::uint32_t kServiceKernelDriver = 0x1;
inline constexpr std::uint32_t kServiceOwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

struct ServiceConfig {
  std::string Name{};
  std::string DisplayName{};
  std::uint32_t Type = kServiceKernelDriver;
  std::uint32_t StartType = kServiceAutoStart;
  std::uint32_t ErrorControl = kServiceErrorNormal;
  std::string BinaryPath{};
  std::string LoadOrderGroup{};
  bool WantTag = false;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

enum class ServiceAccess { kQueryStatus, kAll };

class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // True when the service is running (not merely starting or stopping).
  virtual Result<bool> QueryRunning() = 0;
  // Returns once the service runs or has failed to start.
  virtual Result<void> Start() = 0;
  // Sends the stop control; the service may take a while to stop.
  virtual Result<void> Stop() = 0;
  virtual Result<void> Delete() = 0;
};

class ServiceManagerHandle {
 public:
  virtual ~ServiceManagerHandle() = default;
  virtual Result<std::unique_ptr<ServiceHandle>> OpenService(std::string_view name,
                                                             ServiceAccess access) = 0;
  virtual Result<std::unique_ptr<ServiceHandle>> CreateService(const ServiceConfig& config) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // `full`: all access (create and delete services); otherwise read access.
  virtual Result<std::unique_ptr<ServiceManagerHandle>> Open(bool full) = 0;
};

// --- Co-installer library.

class Library {
 public:
  virtual ~Library() = default;
  // The address of an exported function; kErrorProcNotFound when missing.
  virtual Result<void*> Lookup(std::string_view name) = 0;
};

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  virtual Result<std::unique_ptr<Library>> Load(const std::string& path) = 0;
};

// --- The driver's control device.

class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // The output bytes the driver returned (at most `outputCapacity`).
  virtual Result<std::string> Control(std::uint32_t code, std::string_view input,
                                      std::uint32_t outputCapacity) = 0;
};

// --- The machine.

struct OsVersion {
  std::uint32_t Major = 0;
  std::uint32_t Minor = 0;
};

enum class MutexProbe { kExists, kNotFound };

class Machine {
 public:
  virtual ~Machine() = default;

  // The path of the tool's own executable.
  virtual Result<std::string> ModuleFileName() = 0;
  virtual char PathSeparator() const = 0;
  // The system folder, without a trailing separator.
  virtual Result<std::string> SystemDirectory() = 0;
  // The drivers folder used when the system folder is unusable.
  virtual std::string DefaultDriversFolder() const = 0;
  virtual OsVersion Version() const = 0;
  // True for a build of a narrower width than the system's kernel, running
  // under its emulation layer.
  virtual bool RunsUnderEmulation() const = 0;
  // Whether this process has administrator rights; an error when that
  // cannot be told.
  virtual Result<bool> IsAdministrator() = 0;

  // Whether the named mutex exists; an error code when that cannot be told.
  virtual Result<MutexProbe> OpenMutex(std::string_view name) = 0;

  // The size of the file's version record.
  virtual Result<std::uint32_t> VersionInfoSize(const std::string& path) = 0;
  // The version record itself (`size` bytes as VersionInfoSize gave).
  virtual Result<std::string> VersionInfo(const std::string& path, std::uint32_t size) = 0;

  virtual Result<void> CopyFile(const std::string& from, const std::string& to) = 0;
  virtual Result<void> DeleteFile(const std::string& path) = 0;

  // Opens a device such as "\\.\Morvane" for reading and writing.
  virtual Result<std::unique_ptr<DeviceHandle>> OpenDevice(std::string_view path) = 0;

  virtual void Sleep(std::uint32_t milliseconds) = 0;
};

// --- Starting an elevated copy of the tool.

struct ElevatedStart {
  std::vector<std::string> Words;  // e.g. {"install"} or {"install", "silent"}
  bool WaitForExit = false;
};

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Starts the tool again with administrator rights. With WaitForExit, the
  // copy's exit code; otherwise 0 once the start was handed over.
  // kErrorCancelled when the user refused.
  virtual Result<Code> Start(const ElevatedStart& start) = 0;
};

}  // namespace kestru::tarnwell
