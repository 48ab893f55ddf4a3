#pragma once

// What a process running as root may rely on: a folder only root can
// change, and everything above it. Anything another user can change could
// make root run, load or overwrite what that user chose.

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>

namespace kestru::tarnwell {

struct Distrust {
  std::string path;
  std::string reason;  // e.g. "it belongs to user 1000"
};

// Why root may not rely on what `st` (from lstat) describes: it belongs to
// another user, or others may change it. A folder that others may write
// still passes with `stickyEnough` and its sticky bit set, which keeps them
// from replacing what root put in it. Links and sockets always pass: they
// are never followed or written as files.
std::optional<std::string> Distrusted(const struct stat& st, bool stickyEnough);

// The folder's real path (links above it resolved) when root alone can
// change it and every folder above it; above the folder itself a folder
// others may write counts when sticky. A folder not made yet is judged by
// the nearest one above it that exists, and its path is kept as given
// below that one.
std::expected<std::string, Distrust> TrustedFolder(const std::string& folder);

}  // namespace kestru::tarnwell
