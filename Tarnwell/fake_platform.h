#pragma once

// In-memory doubles of the tool's seams for its logic tests, with Windows
// paths and every step's failure injectable.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnwell/coinstaller_abi.h"
#include "Tarnwell/platform.h"
#include "Tarnwell/version_record.h"

namespace kestru::tarnwell::testing {

struct FakeService {
  ServiceConfig Config;
  bool Running = false;
  Code OpenError = 0, QueryError = 0, StartError = 0, StopError = 0, DeleteError = 0;
  bool StartKeepsStopped = false;  // a start that "works" but never runs
  int QueriesUntilStopped = 0;     // after a stop control
  int Starts = 0, Stops = 0;
  bool StopRequested = false;
};

class FakeServices : public ServiceManager {
 public:
  std::map<std::string, FakeService> Services;
  Code OpenError = 0;
  Code CreateError = 0;
  Code NewServiceStartError = 0;   // for services created from now on
  std::vector<std::string> Calls;  // "open full", "open read", "create Morvane", ...

  bool Has(const std::string& name) const { return Services.contains(name); }

  Result<std::unique_ptr<ServiceManagerHandle>> Open(bool full) override {
    Calls.push_back(full ? "open full" : "open read");
    if (OpenError) return std::unexpected(OpenError);
    return std::make_unique<Manager>(*this);
  }

 private:
  class Handle : public ServiceHandle {
   public:
    Handle(FakeServices& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    Result<bool> QueryRunning() override {
      auto& s = service();
      owner_.Calls.push_back("query " + name_);
      if (s.QueryError) return std::unexpected(s.QueryError);
      if (s.StopRequested && s.Running && s.QueriesUntilStopped-- <= 0) s.Running = false;
      return s.Running;
    }
    Result<void> Start() override {
      auto& s = service();
      owner_.Calls.push_back("start " + name_);
      ++s.Starts;
      if (s.StartError) return std::unexpected(s.StartError);
      if (s.Running) return std::unexpected(kErrorServiceAlreadyRunning);
      if (!s.StartKeepsStopped) s.Running = true;
      return {};
    }
    Result<void> Stop() override {
      auto& s = service();
      owner_.Calls.push_back("stop " + name_);
      ++s.Stops;
      if (s.StopError) return std::unexpected(s.StopError);
      if (!s.Running) return std::unexpected(kErrorServiceNotActive);
      s.StopRequested = true;
      return {};
    }
    Result<void> Delete() override {
      owner_.Calls.push_back("delete " + name_);
      if (service().DeleteError) return std::unexpected(service().DeleteError);
      owner_.Services.erase(name_);
      return {};
    }

   private:
    FakeService& service() { return owner_.Services.at(name_); }
    FakeServices& owner_;
    std::string name_;
  };

  class Manager : public ServiceManagerHandle {
   public:
    explicit Manager(FakeServices& owner) : owner_(owner) {}
    Result<std::unique_ptr<ServiceHandle>> OpenService(std::string_view name,
                                                       ServiceAccess) override {
      const auto it = owner_.Services.find(std::string(name));
      if (it == owner_.Services.end()) return std::unexpected(kErrorServiceDoesNotExist);
      if (it->second.OpenError) return std::unexpected(it->second.OpenError);
      return std::make_unique<Handle>(owner_, std::string(name));
    }
    Result<std::unique_ptr<ServiceHandle>> CreateService(const ServiceConfig& config) override {
      owner_.Calls.push_back("create " + config.Name);
      if (owner_.CreateError) return std::unexpected(owner_.CreateError);
      if (owner_.Services.contains(config.Name)) return std::unexpected(kErrorServiceExists);
      owner_.Services[config.Name].Config = config;
      owner_.Services[config.Name].StartError = owner_.NewServiceStartError;
      return std::make_unique<Handle>(owner_, config.Name);
    }

   private:
    FakeServices& owner_;
  };
};

// The co-installer's entry points report to the loader that handed them out.
class FakeLibraries : public LibraryLoader {
 public:
  Code LoadError = 0;
  std::set<std::string> Missing;        // entry points the library lacks
  std::map<std::string, Code> Answers;  // entry point → its answer
  std::vector<std::string> Calls;       // "load <path>", "<entry> <inf> <section>"

  FakeLibraries() { current() = this; }
  ~FakeLibraries() override { current() = nullptr; }

  Result<std::unique_ptr<Library>> Load(const std::string& path) override {
    Calls.push_back("load " + path);
    if (LoadError) return std::unexpected(LoadError);
    return std::make_unique<Lib>(*this);
  }

 private:
  static FakeLibraries*& current() {
    static FakeLibraries* instance = nullptr;
    return instance;
  }
  static std::uint32_t step(const char* entry, const char* inf, const char* section) {
    auto* self = current();
    self->Calls.push_back(std::string(entry) + " " + inf + " " + section);
    const auto it = self->Answers.find(entry);
    return it == self->Answers.end() ? 0 : static_cast<std::uint32_t>(it->second);
  }
  static std::uint32_t preInstall(const char* inf, const char* section,
                                  const WdfCoInstallOptions* options) {
    if (!options || options->Size != 8 || options->ShowRebootPrompt != 0) return 87;
    return step(kPreDeviceInstallEx, inf, section);
  }
  static std::uint32_t postInstall(const char* inf, const char* section) {
    return step(kPostDeviceInstall, inf, section);
  }
  static std::uint32_t preRemove(const char* inf, const char* section) {
    return step(kPreDeviceRemove, inf, section);
  }
  static std::uint32_t postRemove(const char* inf, const char* section) {
    return step(kPostDeviceRemove, inf, section);
  }

  class Lib : public Library {
   public:
    explicit Lib(FakeLibraries& owner) : owner_(owner) {}
    Result<void*> Lookup(std::string_view name) override {
      const std::string key(name);
      if (owner_.Missing.contains(key)) return std::unexpected(kErrorProcNotFound);
      if (key == kPreDeviceInstallEx) return reinterpret_cast<void*>(&preInstall);
      if (key == kPostDeviceInstall) return reinterpret_cast<void*>(&postInstall);
      if (key == kPreDeviceRemove) return reinterpret_cast<void*>(&preRemove);
      if (key == kPostDeviceRemove) return reinterpret_cast<void*>(&postRemove);
      return std::unexpected(kErrorProcNotFound);
    }

   private:
    FakeLibraries& owner_;
  };
};

class FakeMachine : public Machine {
 public:
  std::optional<std::string> Module = "C:\\Program Files\\Kestru\\tarnwell.exe";
  std::optional<std::string> SystemFolder = "C:\\WINDOWS\\system32";
  OsVersion Os{10, 0};
  bool Emulated = false;
  Result<bool> Admin = true;
  Result<MutexProbe> Mutex = MutexProbe::kNotFound;
  // Files: their version description (nothing: no version record).
  std::map<std::string, std::optional<std::string>> Files;
  Code SizeError = 0, InfoError = 0, CopyError = 0, DeleteError = 0;
  std::uint32_t VersionSizeOverride = 0;
  Code DeviceOpenError = 0, DeviceControlError = 0;
  std::string DeviceReply = std::string("\x4e\x01\x00\x00", 4);
  std::vector<std::string> Calls;
  std::vector<std::uint32_t> Sleeps;

  Result<std::string> ModuleFileName() override {
    if (!Module) return std::unexpected(kErrorInsufficientBuffer);
    return *Module;
  }
  char PathSeparator() const override { return '\\'; }
  Result<std::string> SystemDirectory() override {
    if (!SystemFolder) return std::unexpected(kErrorGenFailure);
    return *SystemFolder;
  }
  std::string DefaultDriversFolder() const override { return "C:\\Windows\\System32\\Drivers\\"; }
  OsVersion Version() const override { return Os; }
  bool RunsUnderEmulation() const override { return Emulated; }
  Result<bool> IsAdministrator() override { return Admin; }
  Result<MutexProbe> OpenMutex(std::string_view name) override {
    Calls.push_back("mutex " + std::string(name));
    return Mutex;
  }
  Result<std::uint32_t> VersionInfoSize(const std::string& path) override {
    if (SizeError) return std::unexpected(SizeError);
    const auto it = Files.find(path);
    if (it == Files.end()) return std::unexpected(kErrorFileNotFound);
    if (!it->second) return std::unexpected(kErrorResourceTypeNotFound);
    if (VersionSizeOverride) return VersionSizeOverride;
    return static_cast<std::uint32_t>(block(*it->second).size());
  }
  Result<std::string> VersionInfo(const std::string& path, std::uint32_t) override {
    if (InfoError) return std::unexpected(InfoError);
    return block(*Files.at(path));
  }
  Result<void> CopyFile(const std::string& from, const std::string& to) override {
    Calls.push_back("copy " + from + " " + to);
    if (CopyError) return std::unexpected(CopyError);
    Files[to] = Files.at(from);
    return {};
  }
  Result<void> DeleteFile(const std::string& path) override {
    Calls.push_back("delete " + path);
    if (DeleteError) return std::unexpected(DeleteError);
    if (!Files.erase(path)) return std::unexpected(kErrorFileNotFound);
    return {};
  }
  Result<std::unique_ptr<DeviceHandle>> OpenDevice(std::string_view path) override {
    Calls.push_back("open device " + std::string(path));
    if (DeviceOpenError) return std::unexpected(DeviceOpenError);
    return std::make_unique<Device>(*this);
  }
  void Sleep(std::uint32_t ms) override { Sleeps.push_back(ms); }

 private:
  // An empty description stands for a record without one.
  static std::string block(const std::string& description) {
    VersionValues values{{std::string(kFileVersionKey), "1.0"}};
    if (!description.empty()) values.emplace_back(kFileDescriptionKey, description);
    const std::string record = EncodeVersionRecord(values);
    return record.substr(0, record.size() - kVersionTrailerSize);
  }

  class Device : public DeviceHandle {
   public:
    explicit Device(FakeMachine& owner) : owner_(owner) {}
    ~Device() override { owner_.Calls.push_back("close device"); }
    Result<std::string> Control(std::uint32_t code, std::string_view input,
                                std::uint32_t capacity) override {
      owner_.Calls.push_back("control " + std::to_string(code) + " in " +
                             std::to_string(input.size()) + " out " + std::to_string(capacity));
      if (owner_.DeviceControlError) return std::unexpected(owner_.DeviceControlError);
      return owner_.DeviceReply;
    }

   private:
    FakeMachine& owner_;
  };
};

class FakeElevator : public Elevator {
 public:
  Result<Code> Answer = kSuccess;
  std::vector<ElevatedStart> Starts;
  Result<Code> Start(const ElevatedStart& start) override {
    Starts.push_back(start);
    return Answer;
  }
};

}  // namespace kestru::tarnwell::testing
