#include "Tarnwell/linux_platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "Tarnwell/service_sim.h"
#include "Tarnwell/version_record.h"
#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/fdio/process.h"
#include "launcher/internal/win/instance.h"

namespace kestru::tarnwell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
constexpr std::uint32_t kStatusSharingViolation = 0xC0000043;
// Asked of every new handle: it changes nothing in the driver, and a handle
// the host accepted always answers it.
constexpr std::uint32_t kProbeCode = 0x120004;  // the version
// A device answer larger than this is refused instead of read.
constexpr std::uint32_t kMaxDeviceReply = 1 << 20;
// How long the device has to answer.
constexpr int kDeviceTimeoutSeconds = 10;
// pkexec's own exit codes: the user dismissed the prompt, or was not
// authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

Code FileError(int err) {
  switch (err) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrorAccessDenied;
    case ETXTBSY:
    case EBUSY:
      return kErrorSharingViolation;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    case ELOOP:  // a link where a file was expected: never followed
      return kErrorAccessDenied;
    default:
      return kErrorGenFailure;
  }
}

using Fd = fdio::UniqueFd;
using fdio::GetU32Le;
using fdio::PutU32Le;
using fdio::ReadAll;
using fdio::WriteAll;

// One open handle of the driver's control device: one connection.
class SocketDevice : public DeviceHandle {
 public:
  explicit SocketDevice(int fd) : fd_(fd) {}

  Result<std::string> Control(std::uint32_t code, std::string_view input,
                              std::uint32_t outputCapacity) override {
    std::string frame;
    PutU32Le(frame, code);
    PutU32Le(frame, static_cast<std::uint32_t>(input.size()));
    PutU32Le(frame, outputCapacity);
    frame += input;
    if (!WriteAll(fd_.get(), frame.data(), frame.size())) return std::unexpected(kErrorGenFailure);
    return readReply();
  }

  // The host accepts a connection silently but refuses one with a status
  // frame before reading any request, however late that frame comes. So the
  // first frame is read in answer to a harmless request: a refusal status
  // there means the handle was never opened; anything else is the request's
  // own answer.
  Result<void> CheckNotRefused() {
    std::string frame;
    PutU32Le(frame, kProbeCode);
    PutU32Le(frame, 0);
    PutU32Le(frame, sizeof(std::uint32_t));
    // A host that refused may already have closed its end.
    if (!WriteAll(fd_.get(), frame.data(), frame.size())) return std::unexpected(readRefusal());
    auto answer = readFrame();
    if (!answer) return std::unexpected(answer.error());
    if (answer->status == kStatusAccessDenied || answer->status == kStatusSharingViolation) {
      return std::unexpected(ErrorFromStatus(answer->status));
    }
    return {};
  }

 private:
  struct Frame {
    std::uint32_t status = 0;
    std::string output;
  };

  // The refusal that made the host close, if it sent one.
  Code readRefusal() {
    auto frame = readFrame();
    if (!frame || frame->status == 0) return kErrorGenFailure;
    return ErrorFromStatus(frame->status);
  }

  Result<std::string> readReply() {
    auto frame = readFrame();
    if (!frame) return std::unexpected(frame.error());
    if (frame->status != 0) return std::unexpected(ErrorFromStatus(frame->status));
    return std::move(frame->output);
  }

  Result<Frame> readFrame() {
    std::array<char, 8> header{};
    if (!ReadAll(fd_.get(), header.data(), header.size())) {
      return std::unexpected(kErrorGenFailure);
    }
    const std::uint32_t returned = GetU32Le(header.data() + 4);
    if (returned > kMaxDeviceReply) return std::unexpected(kErrorInvalidData);
    Frame frame{GetU32Le(header.data()), std::string(returned, '\0')};
    if (!ReadAll(fd_.get(), frame.output.data(), frame.output.size())) {
      return std::unexpected(kErrorGenFailure);
    }
    return frame;
  }

  Fd fd_;
};

Result<void> CopyContents(int from, int to) {
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(FileError(errno));
    if (got == 0) return {};
    errno = 0;
    if (!WriteAll(to, buffer.data(), static_cast<std::size_t>(got))) {
      return std::unexpected(errno != 0 ? FileError(errno) : kErrorGenFailure);
    }
  }
}

class DlLibrary : public Library {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  ~DlLibrary() override { ::dlclose(handle_); }
  Result<void*> Lookup(std::string_view name) override {
    ::dlerror();
    void* address = ::dlsym(handle_, std::string(name).c_str());
    if (!address) return std::unexpected(kErrorProcNotFound);
    return address;
  }

 private:
  void* handle_;
};

}  // namespace

Code ErrorFromStatus(std::uint32_t status) {
  switch (status) {
    case 0:
      return kSuccess;
    case 0xC0000010:  // invalid device request
      return 1;
    case 0xC000000D:  // invalid parameter
      return kErrorInvalidParameter;
    case 0xC0000023:  // buffer too small
      return kErrorInsufficientBuffer;
    case 0x80000005:  // buffer overflow
      return 234;
    case 0xC0000022:  // access denied
      return kErrorAccessDenied;
    case kStatusSharingViolation:
      return kErrorSharingViolation;
    case 0xC00000BB:  // not supported
      return kErrorNotSupported;
    case 0xC000009A:  // insufficient resources
      return 1450;
    default:
      return kErrorGenFailure;
  }
}

std::string FindOnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      const std::string candidate = fmt::format("{}/{}", dir, program);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

Result<std::string> LinuxMachine::ModuleFileName() {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(FileError(ec.value()));
  return self.string();
}

Result<std::string> LinuxMachine::SystemDirectory() { return SimSystemFolder(root_); }

std::string LinuxMachine::DefaultDriversFolder() const {
  return SimSystemFolder(root_) + "/Drivers/";
}

OsVersion LinuxMachine::Version() const {
  std::ifstream in(fs::path(root_) / "os-version");
  std::string text;
  OsVersion version{10, 0};
  if (in >> text) {
    const auto dot = text.find('.');
    OsVersion read{};
    const char* end = text.data() + text.size();
    const auto major =
        std::from_chars(text.data(), text.data() + std::min(dot, text.size()), read.Major);
    if (major.ec == std::errc() && dot != std::string::npos) {
      if (std::from_chars(text.data() + dot + 1, end, read.Minor).ec == std::errc()) version = read;
    }
  }
  return version;
}

bool LinuxMachine::RunsUnderEmulation() const {
  if constexpr (sizeof(void*) >= 8) {
    return false;
  } else {
    utsname name{};
    if (::uname(&name) != 0) return false;
    return std::string_view(name.machine).find("64") != std::string_view::npos;
  }
}

Result<bool> LinuxMachine::IsAdministrator() {
  if (::geteuid() == 0) return true;
  if (adminGroup_.empty()) return false;
  const group* admins = ::getgrnam(adminGroup_.c_str());
  if (!admins) return false;
  if (::getegid() == admins->gr_gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return std::unexpected(kErrorGenFailure);
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgroups(count, groups.data()) < 0) return std::unexpected(kErrorGenFailure);
  return std::find(groups.begin(), groups.end(), admins->gr_gid) != groups.end();
}

Result<MutexProbe> LinuxMachine::OpenMutex(std::string_view name) {
  const auto state = win::OpenNamedMutex(name);
  if (!state) return std::unexpected(FileError(state.error()));
  return *state == win::MutexState::kExists ? MutexProbe::kExists : MutexProbe::kNotFound;
}

Result<std::uint32_t> LinuxMachine::VersionInfoSize(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError(errno));
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(FileError(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(kErrorAccessDenied);
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  if (fileSize < kVersionTrailerSize) return std::unexpected(kErrorResourceTypeNotFound);
  std::string trailer(kVersionTrailerSize, '\0');
  if (::pread(fd, trailer.data(), trailer.size(),
              static_cast<off_t>(fileSize - kVersionTrailerSize)) !=
      static_cast<ssize_t>(trailer.size())) {
    return std::unexpected(FileError(errno));
  }
  const auto size = VersionBlockSize(trailer);
  if (!size) return size;
  if (*size > fileSize - kVersionTrailerSize) return std::unexpected(kErrorInvalidData);
  return size;
}

Result<std::string> LinuxMachine::VersionInfo(const std::string& path, std::uint32_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError(errno));
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(FileError(errno));
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  // The file may have changed since its size was asked for.
  if (fileSize < kVersionTrailerSize + std::uint64_t{size}) {
    return std::unexpected(kErrorInvalidData);
  }
  std::string block(size, '\0');
  const auto at = static_cast<off_t>(fileSize - kVersionTrailerSize - size);
  if (::pread(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size())) {
    return std::unexpected(kErrorInvalidData);
  }
  return block;
}

Result<void> LinuxMachine::CopyFile(const std::string& from, const std::string& to) {
  Fd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return std::unexpected(FileError(errno));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(FileError(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(kErrorAccessDenied);
  // Written whole as a new file beside the target and renamed over it, so
  // that whatever stood there (a link, a second name of another file) is
  // replaced, never written through.
  const std::string temp = to + ".new";
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(FileError(errno));
  Fd target(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   st.st_mode & 0755));
  if (!target) return std::unexpected(FileError(errno));
  const auto copied = CopyContents(source.get(), target.get());
  if (!copied || target.close() != 0 || ::rename(temp.c_str(), to.c_str()) != 0) {
    const Code code = copied ? FileError(errno) : copied.error();
    ::unlink(temp.c_str());
    return std::unexpected(code);
  }
  return {};
}

Result<void> LinuxMachine::DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(FileError(errno));
  return {};
}

Result<std::unique_ptr<DeviceHandle>> LinuxMachine::OpenDevice(std::string_view path) {
  if (!path.starts_with(kDevicePrefix)) return std::unexpected(kErrorFileNotFound);
  const auto name = path.substr(kDevicePrefix.size());
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(kErrorFileNotFound);
  }
  const std::string socketPath = SimDevicePath(root_, name);
  sockaddr_un addr{};
  if (socketPath.size() >= sizeof addr.sun_path) return std::unexpected(kErrorFilenameTooLong);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(kErrorGenFailure);
  Fd guard(fd);
  const timeval timeout{kDeviceTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // No device there: nothing listens, or no socket at all.
    return std::unexpected(errno == EACCES ? kErrorAccessDenied : kErrorFileNotFound);
  }
  auto device = std::make_unique<SocketDevice>(guard.release());
  if (auto open = device->CheckNotRefused(); !open) return std::unexpected(open.error());
  return device;
}

void LinuxMachine::Sleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Result<std::unique_ptr<Library>> DlLibraryLoader::Load(const std::string& path) {
  // A link is not loaded. (Between this look and the load only someone who
  // may write the folder could swap the file; as root the tool works only
  // over folders that root alone can change.)
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(errno == ENOENT || errno == ENOTDIR ? kErrorModNotFound
                                                               : FileError(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(kErrorAccessDenied);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Present but not a loadable library for this machine.
  if (!handle) return std::unexpected(193);
  return std::make_unique<DlLibrary>(handle);
}

Result<Code> PkexecElevator::Start(const ElevatedStart& start) {
  const std::string pkexec = FindOnPath("pkexec");
  if (pkexec.empty()) return std::unexpected(kErrorFileNotFound);
  std::string pattern = (fs::temp_directory_path() / "tarnwell-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(kErrorAccessDenied);
  const fs::path folder = pattern;
  const std::string codeFile = (folder / "exit-code").string();
  // Made here, so that it is ours and we can read it: the copy runs as
  // root and writes only into an empty file of the user it works for.
  if (Fd made(::open(codeFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      !made) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return std::unexpected(kErrorAccessDenied);
  }
  std::vector<std::string> args{pkexec, tool_, "--system-root", root_};
  if (!adminGroup_.empty()) args.insert(args.end(), {"--admin-group", adminGroup_});
  args.insert(args.end(), {"--exit-code-file", codeFile});
  args.insert(args.end(), start.Words.begin(), start.Words.end());
  const auto pid = fdio::Spawn({.program = pkexec, .argv = std::move(args)});
  int status = 0;
  if (pid) {
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::ifstream in(codeFile);
  Code reported = 0;
  const bool ran = static_cast<bool>(in >> reported);
  in.close();
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!pid) return std::unexpected(FileError(pid.error()));
  if (!ran) {
    const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (exit == kPkexecDismissed || exit == kPkexecNotAuthorized) {
      return std::unexpected(kErrorCancelled);
    }
    return std::unexpected(kCodeUnknownFailure);
  }
  return start.WaitForExit ? reported : kSuccess;
}

}  // namespace kestru::tarnwell
