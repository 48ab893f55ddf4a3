#include "launcher/internal/fdio/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

extern char** environ;

namespace kestru::fdio {
namespace {

// Owns one of posix_spawn's C objects from its init to its destroy call.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&object_); }
  ~SpawnObject() { Destroy(&object_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &object_; }

 private:
  T object_;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                ::posix_spawn_file_actions_destroy>;
using Attributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// 0 or an errno.
int AddFd(posix_spawn_file_actions_t* actions, const ChildFd& plan) {
  if (std::holds_alternative<DevNull>(plan.source)) {
    return ::posix_spawn_file_actions_addopen(actions, plan.fd, "/dev/null",
                                              plan.fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (const auto* copy = std::get_if<CopyOf>(&plan.source)) {
    return ::posix_spawn_file_actions_adddup2(actions, copy->fd, plan.fd);
  }
  const auto& file = std::get<OpenFile>(plan.source);
  return ::posix_spawn_file_actions_addopen(actions, plan.fd, file.path.c_str(), file.flags,
                                            file.mode);
}

// 0 or an errno.
int SetSignals(posix_spawnattr_t* attr, const SignalReset& reset, short& flags) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  for (const int sig : reset.keepDispositions) {
    if (sigdelset(&defaults, sig) != 0) return errno;
  }
  if (const int rc = ::posix_spawnattr_setsigmask(attr, &none); rc != 0) return rc;
  if (const int rc = ::posix_spawnattr_setsigdefault(attr, &defaults); rc != 0) return rc;
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  return 0;
}

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<pid_t, int> Spawn(const SpawnRequest& request) {
  if (request.argv.empty()) return std::unexpected(EINVAL);
  FileActions actions;
  for (const ChildFd& plan : request.fds) {
    if (const int rc = AddFd(actions.get(), plan); rc != 0) return std::unexpected(rc);
  }
  Attributes attr;
  short flags = 0;
  if (request.newProcessGroup) {
    if (const int rc = ::posix_spawnattr_setpgroup(attr.get(), 0); rc != 0) {
      return std::unexpected(rc);
    }
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (request.resetSignals) {
    if (const int rc = SetSignals(attr.get(), *request.resetSignals, flags); rc != 0) {
      return std::unexpected(rc);
    }
  }
  if (const int rc = ::posix_spawnattr_setflags(attr.get(), flags); rc != 0) {
    return std::unexpected(rc);
  }

  const auto argv = Pointers(request.argv);
  std::vector<char*> envp;
  if (request.env) envp = Pointers(*request.env);
  char* const* env = request.env ? envp.data() : environ;
  pid_t pid = -1;
  const int rc = request.searchPath ? ::posix_spawnp(&pid, request.program.c_str(), actions.get(),
                                                     attr.get(), argv.data(), env)
                                    : ::posix_spawn(&pid, request.program.c_str(), actions.get(),
                                                    attr.get(), argv.data(), env);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace kestru::fdio
