#pragma once

// The single-instance guard and the hand-over to the first instance. Linux:
// an flock on a lock file in the runtime directory marks the first instance;
// its main window listens on a Unix socket named after the window class, over
// which a second start sends its URL (copy-data) and the show-instance
// message. Only peers of the same user are served.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/internal/win/event_loop.h"

namespace kestru::win {

inline constexpr std::string_view kClassPrefix = "QuandrelHost-";

// $XDG_RUNTIME_DIR, else a private folder "kestru-<uid>" in the temporary
// folder (created 0700; refused when another user owns it or others may
// write to it).
std::expected<std::string, std::string> RuntimeDir();

// The system-wide id registered under `name` (0xC000 to 0xFFFF; the same in
// every process).
std::uint32_t RegisterMessage(std::string_view name);
std::uint32_t ShowInstanceMessage(std::string_view key);

class SingleInstance {
 public:
  explicit SingleInstance(int fd) : fd_(fd) {}
  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  ~SingleInstance() { Release(); }

  // Gives the guard up; a second call does nothing.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct InstanceGuard {
  std::optional<SingleInstance> Guard;  // empty: none (not acquired, or unprotected)
  bool Acquired = false;
};

// Acquired without a guard when the lock file cannot be made at all (the
// launcher then runs unprotected); not acquired when another process holds it.
InstanceGuard AcquireInstance(std::string_view key);

// The first instance's main window, as seen from another process.
struct InstanceWindow {
  std::string Address;  // socket path
};

std::optional<InstanceWindow> FindInstanceWindow(std::string_view key);
// Sends `text` with its terminating NUL; waits at most 5 seconds for the
// receiver. True when the receiver took it.
bool SendCopyData(const InstanceWindow& window, std::string_view text);
bool PostShowInstance(const InstanceWindow& window, std::string_view key);

// The receiving end, owned by the main window.
class InstanceEndpoint {
 public:
  // Listens where FindInstanceWindow(key) looks.
  static std::expected<InstanceEndpoint, std::string> Listen(std::string_view key);
  InstanceEndpoint(InstanceEndpoint&& other) noexcept;
  InstanceEndpoint& operator=(InstanceEndpoint&&) = delete;
  ~InstanceEndpoint();

  int fd() const { return fd_; }
  // Serves one waiting connection: a copy-data request goes to `send` and its
  // result back to the sender; a posted message goes to `post`.
  void ServeOne(const std::function<std::int64_t(const Message&)>& send,
                const std::function<void(Message)>& post);

 private:
  InstanceEndpoint(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Named mutexes. A name beginning "Global\\" is seen by every user's
// processes: its lock file lies in a folder that all users share
// ($KESTRU_GLOBAL_DIR, else /dev/shm). Other names stay within the user's
// runtime folder. A mutex exists while some process holds it; holders share
// it, as handles of one named mutex do. Anyone may create files in the shared
// folder, so only a plain file of this user or of root counts: another
// user's file at the name is not the object (OpenNamedMutex: not found;
// CreateNamedMutex: EACCES), and links are never followed.
inline constexpr std::string_view kGlobalNamespaceEnv = "KESTRU_GLOBAL_DIR";

class NamedMutex {
 public:
  explicit NamedMutex(int fd) : fd_(fd) {}
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  ~NamedMutex() { Release(); }

  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates the mutex or joins it when it exists; an errno value on failure.
std::expected<NamedMutex, int> CreateNamedMutex(std::string_view name);

enum class MutexState { kExists, kNotFound };
// Whether some process holds the mutex; an errno value when that cannot be
// told.
std::expected<MutexState, int> OpenNamedMutex(std::string_view name);

}  // namespace kestru::win
