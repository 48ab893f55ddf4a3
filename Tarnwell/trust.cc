#include "Tarnwell/trust.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::tarnwell {
namespace {

namespace fs = std::filesystem;

// The longest part of `path` that exists, resolved, and the part below it.
std::expected<std::pair<fs::path, fs::path>, Distrust> SplitAtExisting(const fs::path& path) {
  fs::path existing = path;
  fs::path missing;
  std::error_code ec;
  while (!fs::exists(existing, ec)) {
    if (existing == existing.root_path()) break;
    missing = missing.empty() ? existing.filename() : existing.filename() / missing;
    existing = existing.parent_path();
  }
  const fs::path real = fs::canonical(existing, ec);
  if (ec) return std::unexpected(Distrust{existing.string(), ec.message()});
  return std::pair{real, missing};
}

}  // namespace

std::optional<std::string> Distrusted(const struct stat& st, bool stickyEnough) {
  if (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) return std::nullopt;
  if (st.st_uid != 0) return fmt::format("it belongs to user {}", st.st_uid);
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && !(stickyEnough && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) {
    return fmt::format("others may change it (mode {:04o})", st.st_mode & 07777);
  }
  return std::nullopt;
}

std::expected<std::string, Distrust> TrustedFolder(const std::string& folder) {
  const auto split = SplitAtExisting(fs::absolute(folder).lexically_normal());
  if (!split) return std::unexpected(split.error());
  const auto& [real, missing] = *split;
  // Walked from the top, one folder at a time, never through a link, so
  // that what is checked is what the path leads to.
  fdio::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::path walked = "/";
  std::vector<fs::path> parts(real.begin(), real.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      walked /= parts[i];
      at = fdio::UniqueFd(
          ::openat(at.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat st {};
    if (!at || ::fstat(at.get(), &st) != 0) {
      return std::unexpected(Distrust{walked.string(), std::strerror(errno)});
    }
    // The folder itself must be root's alone; a sticky folder is enough
    // above it, and above a folder still to be made.
    const bool itself = i + 1 == parts.size() && missing.empty();
    if (auto why = Distrusted(st, !itself)) return std::unexpected(Distrust{walked.string(), *why});
  }
  return (missing.empty() ? real : real / missing).string();
}

}  // namespace kestru::tarnwell
