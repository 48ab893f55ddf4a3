#include "launcher/internal/app/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::app {
namespace fs = std::filesystem;

namespace {

std::string SharedFallback(uid_t uid) { return "/tmp/kestru-" + std::to_string(uid); }

}  // namespace

std::string TempBase(const TempBaseSources& sources) {
  if (!sources.tmpdir.empty()) return sources.tmpdir;
  if (!sources.cacheHome.empty() && fs::path(sources.cacheHome).is_absolute()) {
    return sources.cacheHome;
  }
  if (!sources.home.empty()) return (fs::path(sources.home) / ".cache").string();
  return SharedFallback(sources.uid);
}

bool IsSharedFallback(const std::string& base, uid_t uid) { return base == SharedFallback(uid); }

std::expected<void, std::string> OwnedDirectory(const std::string& path, mode_t mode) {
  std::error_code ec;
  const fs::path dir(path);
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(fdio::ErrnoText("mkdir " + path, errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(fdio::ErrnoText("stat " + path, errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(path + " is a link, not a folder");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(path + " is not a folder");
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                           ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::chmod(path.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(fdio::ErrnoText("chmod " + path, errno));
  }
  return {};
}

}  // namespace kestru::app
