#pragma once

// Where the launcher's temporary folder lives and how it is made safe to
// use: the folder holds the log, the restart arguments and the crash record,
// so no other local user may own it or be able to write into it.

#include <sys/types.h>

#include <expected>
#include <string>

namespace kestru::app {

// What decides the base of the temporary folder.
struct TempBaseSources {
  std::string tmpdir;     // TMPDIR
  std::string cacheHome;  // XDG_CACHE_HOME
  std::string home;       // HOME
  uid_t uid = 0;
};

// The user's own temporary base: TMPDIR when the user set it; else the
// user's cache folder (XDG_CACHE_HOME when absolute, else HOME/.cache);
// else "/tmp/kestru-<uid>", which must then pass OwnedDirectory itself.
std::string TempBase(const TempBaseSources& sources);
// Whether TempBase chose the shared fallback under /tmp.
bool IsSharedFallback(const std::string& base, uid_t uid);

// Makes `path` a directory of this user: creates it (with missing parents)
// with `mode` when absent; refuses a link, a non-directory or a folder owned
// by another user; takes away group and other write access when set.
std::expected<void, std::string> OwnedDirectory(const std::string& path, mode_t mode);

}  // namespace kestru::app
