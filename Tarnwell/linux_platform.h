#pragma once

// The tool's seams on Linux: the machine over a simulated system root, the
// co-installer loaded with dlopen, and the elevated start through pkexec.

#include <string>

#include "Tarnwell/platform.h"

namespace kestru::tarnwell {

class LinuxMachine : public Machine {
 public:
  // `adminGroup`: members of this group count as administrators (besides
  // root); empty for none.
  LinuxMachine(std::string systemRoot, std::string adminGroup)
      : root_(std::move(systemRoot)), adminGroup_(std::move(adminGroup)) {}

  Result<std::string> ModuleFileName() override;
  char PathSeparator() const override { return '/'; }
  Result<std::string> SystemDirectory() override;
  std::string DefaultDriversFolder() const override;
  // The root's "os-version" file ("major.minor"), else 10.0.
  OsVersion Version() const override;
  bool RunsUnderEmulation() const override;
  Result<bool> IsAdministrator() override;
  Result<MutexProbe> OpenMutex(std::string_view name) override;
  Result<std::uint32_t> VersionInfoSize(const std::string& path) override;
  Result<std::string> VersionInfo(const std::string& path, std::uint32_t size) override;
  Result<void> CopyFile(const std::string& from, const std::string& to) override;
  Result<void> DeleteFile(const std::string& path) override;
  // "\\.\<name>" is the socket Device/<name> under the system root.
  Result<std::unique_ptr<DeviceHandle>> OpenDevice(std::string_view path) override;
  void Sleep(std::uint32_t milliseconds) override;

 private:
  std::string root_;
  std::string adminGroup_;
};

class DlLibraryLoader : public LibraryLoader {
 public:
  Result<std::unique_ptr<Library>> Load(const std::string& path) override;
};

// Runs "pkexec <tool> --system-root <root> [--admin-group <group>] <words>"
// and waits for it (the copy shares this terminal). The copy reports its
// full exit code through an empty file that we make in a private folder of
// ours (as root, the copy writes only into such a file of its caller's),
// which also tells a refusal (pkexec ends without running the copy) from the
// copy's own result.
class PkexecElevator : public Elevator {
 public:
  // `adminGroup`, when given, is handed on too: pkexec starts the copy with
  // a clean environment.
  PkexecElevator(std::string toolPath, std::string systemRoot, std::string adminGroup = "")
      : tool_(std::move(toolPath)),
        root_(std::move(systemRoot)),
        adminGroup_(std::move(adminGroup)) {}
  Result<Code> Start(const ElevatedStart& start) override;

 private:
  std::string tool_;
  std::string root_;
  std::string adminGroup_;
};

// The full path of `program` found on PATH; empty when absent.
std::string FindOnPath(std::string_view program);

// The Win32 error code a driver's completion status maps to.
Code ErrorFromStatus(std::uint32_t status);

}  // namespace kestru::tarnwell
