#include "Tarnwell/service_sim.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::tarnwell {
namespace {

namespace fs = std::filesystem;
using Fields = std::map<std::string, std::string>;

Code FromErrno(int err) {
  switch (err) {
    case ENOENT:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    default:
      return kErrorGenFailure;
  }
}

// A record is a regular file under its own name; a link there is not one.
bool IsRecord(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<Fields> ReadFields(const fs::path& path) {
  const fdio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer{};
  for (ssize_t got; (got = ::read(fd.get(), buffer.data(), buffer.size())) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  Fields fields;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Written whole as a new file and renamed, so that a reader never sees half
// a file, and whatever stood at either name (a link) is replaced, never
// written through.
Result<void> WriteFields(const fs::path& path, const Fields& fields) {
  const fs::path temp = path.string() + ".new";
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(FromErrno(errno));
  fdio::UniqueFd out(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return std::unexpected(FromErrno(errno));
  std::string text;
  for (const auto& [key, value] : fields) text += key + '=' + value + '\n';
  const bool written = fdio::WriteAll(out.get(), text.data(), text.size());
  if (out.close() != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
    const Code code = written ? FromErrno(errno) : kErrorGenFailure;
    ::unlink(temp.c_str());
    return std::unexpected(code);
  }
  return {};
}

// Makes `path` and the folders above it that are missing, never wider than
// 0755, whatever the umask.
Result<void> MakeFolders(const fs::path& path) {
  fs::path made;
  for (const auto& part : path) {
    made /= part;
    if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(FromErrno(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(kErrorPathNotFound);
  }
  return {};
}

// Whether a driver host started by us can share its device with the group:
// the group exists, and we may hand a file to it (as root, or as a member).
bool CanShareWith(const std::string& name) {
  if (name.empty()) return false;
  std::string buffer(16384, '\0');
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  if (::geteuid() == 0 || ::getegid() == found->gr_gid) return true;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  if (count <= 0 || ::getgroups(count, groups.data()) < 0) return false;
  return std::find(groups.begin(), groups.end(), found->gr_gid) != groups.end();
}

std::uint64_t Number(const Fields& fields, const std::string& key, std::uint64_t fallback = 0) {
  const auto it = fields.find(key);
  if (it == fields.end()) return fallback;
  std::uint64_t value = fallback;
  const auto& text = it->second;
  const int base = text.starts_with("0x") ? 16 : 10;
  const char* begin = text.data() + (base == 16 ? 2 : 0);
  if (std::from_chars(begin, text.data() + text.size(), value, base).ec != std::errc()) {
    return fallback;
  }
  return value;
}

// Field 22 of /proc/<pid>/stat: the start time, which tells a reused pid
// apart. Nothing for a process that is gone or a zombie.
std::optional<std::string> ProcessStartTime(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // fields[0] is field 3 (the state).
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return fields[19];
}

// Whether the device is up. A host makes its socket listen before it puts it
// at the device path, so the socket's presence is enough (and, unlike a
// probe connection, is not an open handle of the device).
bool DeviceUp(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The recorded host process; 0 when there is none, or the record names no
// process a driver could be (init, a process group, a number out of range).
pid_t HostPid(const Fields& status) {
  const std::uint64_t pid = Number(status, "Pid");
  return pid > 1 && pid <= 0x3FFFFFFF ? static_cast<pid_t>(pid) : 0;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

struct Spawned {
  pid_t pid = -1;
  int execError = 0;
};

// Runs `binary` detached from this process (its own session, re-parented
// away from us) so that it outlives the tool, as a started driver does.
Result<Spawned> SpawnDetached(const std::string& binary, const std::vector<std::string>& args,
                              const std::string& logPath) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(kErrorGenFailure);
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(kErrorGenFailure);
  }
  if (middle == 0) {
    ::close(fds[0]);
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      const int devnull = ::open("/dev/null", O_RDONLY);
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
      if (devnull >= 0) ::dup2(devnull, 0);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execv(binary.c_str(), argv.data());
      const int err = errno;
      (void)!::write(fds[1], &err, sizeof err);
      ::_exit(127);
    }
    const std::int32_t sent = child;
    (void)!::write(fds[1], &sent, sizeof sent);
    ::_exit(child < 0 ? 1 : 0);
  }
  ::close(fds[1]);
  std::int32_t pid = -1;
  int err = 0;
  const bool gotPid = ::read(fds[0], &pid, sizeof pid) == sizeof pid;
  if (gotPid && ::read(fds[0], &err, sizeof err) != sizeof err) err = 0;
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!gotPid || pid <= 0) return std::unexpected(kErrorGenFailure);
  return Spawned{pid, err};
}

class SimService : public ServiceHandle {
 public:
  SimService(std::string root, std::string adminGroup, std::string name, ServiceAccess access)
      : root_(std::move(root)),
        adminGroup_(std::move(adminGroup)),
        name_(std::move(name)),
        access_(access) {}

  Result<bool> QueryRunning() override {
    auto status = readStatus();
    if (!status) return std::unexpected(status.error());
    return running(*status);
  }

  Result<void> Start() override {
    if (access_ != ServiceAccess::kAll) return std::unexpected(kErrorAccessDenied);
    auto config = ReadFields(folder() / "config");
    if (!config) return std::unexpected(kErrorServiceDoesNotExist);
    auto status = readStatus();
    if (!status) return std::unexpected(status.error());
    if (status->contains("DeletePending")) return std::unexpected(kErrorServiceMarkedForDelete);
    if (running(*status)) return std::unexpected(kErrorServiceAlreadyRunning);
    if (Number(*config, "Start", kServiceDemandStart) == kServiceDisabled) {
      return std::unexpected(kErrorServiceDisabled);
    }
    if (Number(*config, "Type") != kServiceKernelDriver) {
      return WriteFields(folder() / "status", {{"State", "running"}});
    }
    return startDriver((*config)["BinaryPath"]);
  }

  Result<void> Stop() override {
    if (access_ != ServiceAccess::kAll) return std::unexpected(kErrorAccessDenied);
    auto status = readStatus();
    if (!status) return std::unexpected(status.error());
    if (!running(*status)) return std::unexpected(kErrorServiceNotActive);
    const auto pid = HostPid(*status);
    if (pid > 0) {
      // The state turns to stopped once the process is gone.
      if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) return std::unexpected(kErrorAccessDenied);
      return {};
    }
    (*status)["State"] = "stopped";
    return WriteFields(folder() / "status", *status);
  }

  Result<void> Delete() override {
    if (access_ != ServiceAccess::kAll) return std::unexpected(kErrorAccessDenied);
    auto status = readStatus();
    if (!status) return std::unexpected(status.error());
    if (status->contains("DeletePending")) return std::unexpected(kErrorServiceMarkedForDelete);
    if (running(*status)) {
      // Removed for good once it stops.
      (*status)["DeletePending"] = "1";
      return WriteFields(folder() / "status", *status);
    }
    std::error_code ec;
    fs::remove_all(folder(), ec);
    if (ec) return std::unexpected(FromErrno(ec.value()));
    return {};
  }

 private:
  fs::path folder() const { return SimServiceFolder(root_, name_); }

  Result<Fields> readStatus() {
    if (!IsRecord(folder() / "config")) return std::unexpected(kErrorServiceDoesNotExist);
    auto status = ReadFields(folder() / "status");
    return status ? *status : Fields{{"State", "stopped"}};
  }

  // Brings the recorded state up to date with the process it names; a
  // service marked for deletion goes once it has stopped.
  bool running(Fields& status) {
    const auto state = status.find("State");
    const auto pid = HostPid(status);
    if (state != status.end() && state->second == "running") {
      const auto started = status.find("StartTime");
      if (pid <= 0) return true;
      if (started != status.end() && ProcessStartTime(pid) == started->second) return true;
    }
    if (status.contains("DeletePending")) {
      std::error_code ec;
      fs::remove_all(folder(), ec);
    } else if (state == status.end() || state->second != "stopped" || pid > 0) {
      status = {{"State", "stopped"}};
      (void)WriteFields(folder() / "status", status);
    }
    return false;
  }

  Result<void> startDriver(const std::string& binary) {
    // The file the record names, never what a link there points to.
    struct stat st {};
    if (::lstat(binary.c_str(), &st) != 0) {
      return std::unexpected(errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied);
    }
    if (!S_ISREG(st.st_mode) || ::access(binary.c_str(), X_OK) != 0) {
      return std::unexpected(kErrorAccessDenied);
    }
    const std::string device = SimDevicePath(root_, name_);
    if (auto made = MakeFolders(fs::path(device).parent_path()); !made) return made;
    // A socket left by a host that died would look like a device that is up.
    std::error_code ec;
    fs::remove(device, ec);
    if (auto made = MakeFolders(fs::path(root_) / "Logs"); !made) return made;
    const std::string log = (fs::path(root_) / "Logs" / (name_ + ".log")).string();
    std::vector<std::string> args{"--device", device};
    // The administrator group may open the device too (to diagnose it)
    // when the driver runs as root.
    if (CanShareWith(adminGroup_)) args.insert(args.end(), {"--admin-group", adminGroup_});
    auto spawned = SpawnDetached(binary, args, log);
    if (!spawned) return std::unexpected(spawned.error());
    if (spawned->execError != 0) {
      return std::unexpected(spawned->execError == ENOENT ? kErrorFileNotFound
                                                          : kErrorAccessDenied);
    }
    const auto startTime = ProcessStartTime(spawned->pid);
    if (!startTime) return std::unexpected(kErrorGenFailure);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kDriverStartTimeoutMs);
    while (!DeviceUp(device)) {
      if (ProcessStartTime(spawned->pid) != startTime) return std::unexpected(kErrorGenFailure);
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(spawned->pid, SIGTERM);
        return std::unexpected(kErrorServiceRequestTimeout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WriteFields(
        folder() / "status",
        {{"State", "running"}, {"Pid", std::to_string(spawned->pid)}, {"StartTime", *startTime}});
  }

  std::string root_;
  std::string adminGroup_;
  std::string name_;
  ServiceAccess access_;
};

class SimManager : public ServiceManagerHandle {
 public:
  SimManager(std::string root, std::string adminGroup, bool full)
      : root_(std::move(root)), adminGroup_(std::move(adminGroup)), full_(full) {}

  Result<std::unique_ptr<ServiceHandle>> OpenService(std::string_view name,
                                                     ServiceAccess access) override {
    if (!ValidName(name)) return std::unexpected(kErrorServiceDoesNotExist);
    if (access == ServiceAccess::kAll && !full_) return std::unexpected(kErrorAccessDenied);
    if (!IsRecord(fs::path(SimServiceFolder(root_, name)) / "config")) {
      return std::unexpected(kErrorServiceDoesNotExist);
    }
    return std::make_unique<SimService>(root_, adminGroup_, std::string(name), access);
  }

  Result<std::unique_ptr<ServiceHandle>> CreateService(const ServiceConfig& config) override {
    if (!full_) return std::unexpected(kErrorAccessDenied);
    if (!ValidName(config.Name)) return std::unexpected(kErrorInvalidParameter);
    const fs::path folder = SimServiceFolder(root_, config.Name);
    if (IsRecord(folder / "config")) {
      auto status = ReadFields(folder / "status");
      return std::unexpected(status && status->contains("DeletePending")
                                 ? kErrorServiceMarkedForDelete
                                 : kErrorServiceExists);
    }
    if (auto made = MakeFolders(folder); !made) return std::unexpected(made.error());
    Fields fields{{"Type", fmt::format("0x{:x}", config.Type)},
                  {"Start", std::to_string(config.StartType)},
                  {"ErrorControl", std::to_string(config.ErrorControl)},
                  {"BinaryPath", config.BinaryPath},
                  {"Group", config.LoadOrderGroup},
                  {"DisplayName", config.DisplayName}};
    if (config.WantTag) fields["Tag"] = "1";
    if (auto written = WriteFields(folder / "config", fields); !written) {
      return std::unexpected(written.error());
    }
    return std::make_unique<SimService>(root_, adminGroup_, config.Name, ServiceAccess::kAll);
  }

 private:
  std::string root_;
  std::string adminGroup_;
  bool full_;
};

}  // namespace

std::string SimSystemFolder(const std::string& root) {
  return (fs::path(root) / "Windows" / "System32").string();
}

std::string SimDevicePath(const std::string& root, std::string_view name) {
  return (fs::path(root) / "Device" / std::string(name)).string();
}

std::string SimServiceFolder(const std::string& root, std::string_view name) {
  return (fs::path(root) / "Services" / std::string(name)).string();
}

Result<void> EnsureSimulatedSystem(const std::string& root) {
  const fs::path services = fs::path(root) / "Services";
  if (fs::is_directory(services)) return {};
  for (const fs::path& folder :
       {fs::path(SimSystemFolder(root)) / "Drivers", fs::path(root) / "Device", services / "BFE"}) {
    if (auto made = MakeFolders(folder); !made) return made;
  }
  if (auto c = WriteFields(services / "BFE" / "config", {{"Type", "0x20"},
                                                         {"Start", "2"},
                                                         {"ErrorControl", "1"},
                                                         {"DisplayName", "Base Filtering Engine"}});
      !c) {
    return c;
  }
  return WriteFields(services / "BFE" / "status", {{"State", "running"}});
}

Result<std::unique_ptr<ServiceManagerHandle>> SimulatedServiceManager::Open(bool full) {
  if (auto made = EnsureSimulatedSystem(root_); !made) return std::unexpected(made.error());
  const std::string services = (fs::path(root_) / "Services").string();
  if (::access(services.c_str(), full ? (R_OK | W_OK | X_OK) : (R_OK | X_OK)) != 0) {
    return std::unexpected(kErrorAccessDenied);
  }
  return std::make_unique<SimManager>(root_, adminGroup_, full);
}

std::optional<Distrust> UntrustedLayoutEntry(const std::string& root) {
  const fs::path top = root;
  const fs::path drivers = fs::path(SimSystemFolder(root)) / "Drivers";
  std::vector<fs::path> entries{top / "Windows", top / "Windows" / "System32",
                                drivers,         top / "Services",
                                top / "Device",  top / "Logs"};
  // What lies in the folders the tool reads records and files from, and
  // each service's folder with its records.
  for (const fs::path& folder : {drivers, top / "Services", top / "Logs"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      entries.push_back(entry.path());
      if (folder == top / "Services" && entry.is_directory(ec) && !entry.is_symlink(ec)) {
        for (const auto& record : fs::directory_iterator(entry.path(), ec)) {
          entries.push_back(record.path());
        }
      }
    }
  }
  for (const fs::path& entry : entries) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (auto why = Distrusted(st, false)) return Distrust{entry.string(), *why};
  }
  return std::nullopt;
}

}  // namespace kestru::tarnwell
