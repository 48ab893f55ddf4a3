#include "launcher/internal/win/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/win/window.h"

namespace kestru::win {
namespace {

constexpr char kFrameCopyData = 'C';
constexpr char kFramePost = 'M';
constexpr std::uint32_t kMaxPayload = 1 << 20;
constexpr int kSendTimeoutSeconds = 5;
constexpr int kServeTimeoutSeconds = 1;

std::uint32_t Fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The key comes from configuration: keep file names to a safe alphabet and
// keep distinct keys distinct.
std::string SafeName(std::string_view key) {
  std::string out;
  bool changed = key.empty();
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    out.push_back(ok ? c : '_');
    changed |= !ok;
  }
  if (out.size() > 64) {
    out.resize(64);
    changed = true;
  }
  if (changed) out += fmt::format("-{:08x}", Fnv1a(key));
  return out;
}

std::expected<std::string, std::string> PrivateTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp == '/') ? tmp : "/tmp";
  dir += fmt::format("/kestru-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fdio::ErrnoText("mkdir " + dir, errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fdio::ErrnoText("stat " + dir, errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", dir));
  }
  return dir;
}

std::expected<std::string, std::string> SocketPath(std::string_view className) {
  auto dir = RuntimeDir();
  if (!dir) return std::unexpected(dir.error());
  std::string path = fmt::format("{}/{}.sock", *dir, className);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected("socket path too long: " + path);
  }
  return path;
}

std::string ClassName(std::string_view key) { return std::string(kClassPrefix) + SafeName(key); }

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

using fdio::ReadAll;
using fdio::WriteAll;
using Fd = fdio::UniqueFd;

void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint64_t GetU64(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

std::optional<int> Connect(const InstanceWindow& window) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  SetTimeouts(fd, kSendTimeoutSeconds);
  const sockaddr_un addr = Address(window.Address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

bool SendFrame(const InstanceWindow& window, char kind, const std::string& payload,
               std::int64_t* result) {
  const auto fd = Connect(window);
  if (!fd) return false;
  Fd guard(*fd);
  std::string frame(1, kind);
  fdio::PutU32Le(frame, static_cast<std::uint32_t>(payload.size()));
  frame += payload;
  if (!WriteAll(*fd, frame.data(), frame.size())) return false;
  if (!result) return true;
  std::array<char, 8> reply{};
  if (!ReadAll(*fd, reply.data(), reply.size())) return false;
  *result = static_cast<std::int64_t>(GetU64(reply.data(), 8));
  return true;
}

}  // namespace

std::expected<std::string, std::string> RuntimeDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(runtime);
  }
  return PrivateTempDir();
}

std::uint32_t RegisterMessage(std::string_view name) { return 0xC000u + Fnv1a(name) % 0x4000u; }

std::uint32_t ShowInstanceMessage(std::string_view key) {
  return RegisterMessage(std::string("WM_SHOWFIRSTINSTANCE|") + std::string(key));
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SingleInstance::Release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

InstanceGuard AcquireInstance(std::string_view key) {
  auto dir = RuntimeDir();
  if (!dir) return {std::nullopt, true};
  const std::string path = fmt::format("{}/Global-{}.lock", *dir, SafeName(key));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {std::nullopt, true};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return {std::nullopt, false};
    return {std::nullopt, true};
  }
  return {SingleInstance(fd), true};
}

std::optional<InstanceWindow> FindInstanceWindow(std::string_view key) {
  auto path = SocketPath(ClassName(key));
  if (!path) return std::nullopt;
  InstanceWindow window{*path};
  // A socket left behind by a crashed instance refuses the connection.
  const auto fd = Connect(window);
  if (!fd) return std::nullopt;
  ::close(*fd);
  return window;
}

bool SendCopyData(const InstanceWindow& window, std::string_view text) {
  std::string payload(text);
  payload.push_back('\0');
  std::int64_t result = 0;
  return SendFrame(window, kFrameCopyData, payload, &result) && result != 0;
}

bool PostShowInstance(const InstanceWindow& window, std::string_view key) {
  std::string payload;
  fdio::PutU32Le(payload, ShowInstanceMessage(key));
  PutU64(payload, 0);
  PutU64(payload, 0);
  return SendFrame(window, kFramePost, payload, nullptr);
}

std::expected<InstanceEndpoint, std::string> InstanceEndpoint::Listen(std::string_view key) {
  auto path = SocketPath(ClassName(key));
  if (!path) return std::unexpected(path.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(fdio::ErrnoText("socket", errno));
  // Only the instance that holds the guard gets here, so a file left at the
  // path belongs to a dead predecessor.
  ::unlink(path->c_str());
  const sockaddr_un addr = Address(*path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0) {
    const std::string err = fdio::ErrnoText("listen " + *path, errno);
    ::close(fd);
    return std::unexpected(err);
  }
  ::chmod(path->c_str(), 0600);
  return InstanceEndpoint(fd, *path);
}

InstanceEndpoint::InstanceEndpoint(InstanceEndpoint&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceEndpoint::~InstanceEndpoint() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

void InstanceEndpoint::ServeOne(const std::function<std::int64_t(const Message&)>& send,
                                const std::function<void(Message)>& post) {
  const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  Fd guard(conn);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    return;
  }
  // The sender writes its whole request at once; a stalled one costs at
  // most this long on the main thread.
  SetTimeouts(conn, kServeTimeoutSeconds);
  std::array<char, 5> header{};
  if (!ReadAll(conn, header.data(), header.size())) return;
  const auto size = static_cast<std::uint32_t>(GetU64(header.data() + 1, 4));
  if (size > kMaxPayload) return;
  std::string payload(size, '\0');
  if (!ReadAll(conn, payload.data(), payload.size())) return;
  if (header[0] == kFrameCopyData) {
    Message m;
    m.ID = kMsgCopyData;
    m.Data = std::move(payload);
    const std::int64_t result = send(m);
    std::string reply;
    PutU64(reply, static_cast<std::uint64_t>(result));
    WriteAll(conn, reply.data(), reply.size());
  } else if (header[0] == kFramePost && payload.size() == 20) {
    Message m;
    m.ID = static_cast<std::uint32_t>(GetU64(payload.data(), 4));
    m.WParam = GetU64(payload.data() + 4, 8);
    m.LParam = static_cast<std::int64_t>(GetU64(payload.data() + 12, 8));
    post(std::move(m));
  }
}

namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";

std::expected<std::string, int> MutexPath(std::string_view name) {
  std::string dir;
  std::string_view local = name;
  if (name.starts_with(kGlobalPrefix)) {
    const char* shared = std::getenv(std::string(kGlobalNamespaceEnv).c_str());
    dir = (shared && *shared == '/') ? shared : "/dev/shm";
    local.remove_prefix(kGlobalPrefix.size());
    return fmt::format("{}/kestru-Global-{}.mutex", dir, SafeName(local));
  }
  auto runtime = RuntimeDir();
  if (!runtime) return std::unexpected(EACCES);
  return fmt::format("{}/Local-{}.mutex", *runtime, SafeName(local));
}

// The shared folder lets any local user make a file first, under any name.
// Only a plain file of this user or of root stands for the object; anything
// else is someone else's and must neither count as held nor be joined.
bool TrustedObjectFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// Never follows a link, and never waits on a pipe planted at the name.
constexpr int kObjectOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

}  // namespace

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void NamedMutex::Release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<NamedMutex, int> CreateNamedMutex(std::string_view name) {
  auto path = MutexPath(name);
  if (!path) return std::unexpected(path.error());
  // The shared folder is world-writable: never follow a link, and open a file
  // another user made without O_CREAT (which such folders refuse).
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path->c_str(), kObjectOpenFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path->c_str(), kObjectOpenFlags | O_CREAT | O_EXCL, 0444);
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0) return std::unexpected(errno);
    if (!TrustedObjectFile(fd)) {
      // Another user holds the name; the object cannot be made here.
      ::close(fd);
      return std::unexpected(EACCES);
    }
    // Shared: every holder keeps the mutex alive. A prober's brief exclusive
    // test lock is waited out.
    while (::flock(fd, LOCK_SH) != 0) {
      if (errno != EINTR) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
      }
    }
    return NamedMutex(fd);
  }
  return std::unexpected(EEXIST);
}

std::expected<MutexState, int> OpenNamedMutex(std::string_view name) {
  auto path = MutexPath(name);
  if (!path) return std::unexpected(path.error());
  const int fd = ::open(path->c_str(), kObjectOpenFlags);
  if (fd < 0) {
    if (errno == ENOENT) return MutexState::kNotFound;
    return std::unexpected(errno);
  }
  Fd guard(fd);
  // A file another user made is not the object, whoever locks it.
  if (!TrustedObjectFile(fd)) return MutexState::kNotFound;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: a file left by an earlier holder.
    ::flock(fd, LOCK_UN);
    return MutexState::kNotFound;
  }
  if (errno == EWOULDBLOCK) return MutexState::kExists;
  return std::unexpected(errno);
}

}  // namespace kestru::win
