#pragma once

// The tool's settings on Linux and the command line its words are read from.
// Settings are options of their own, taken out before the words are
// searched:
//   --system-root DIR      the simulated system (else $TARNWELL_SYSTEM_ROOT,
//                          else "kestru-system" in the user's data folder)
//   --admin-group NAME     members count as administrators (else
//                          $TARNWELL_ADMIN_GROUP, else "sudo")
//   --exit-code-file PATH  where the full exit code is written (a process
//                          exit status keeps only its low 8 bits): a new
//                          file, or an empty one of the caller's

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestru::tarnwell {

inline constexpr std::string_view kSystemRootEnv = "TARNWELL_SYSTEM_ROOT";
inline constexpr std::string_view kAdminGroupEnv = "TARNWELL_ADMIN_GROUP";
inline constexpr std::string_view kDefaultAdminGroup = "sudo";
// Set by pkexec in the elevated copy: the uid of the user who started it.
inline constexpr std::string_view kElevatedCallerEnv = "PKEXEC_UID";

struct Settings {
  std::string systemRoot;
  std::string adminGroup;
  std::string exitCodeFile;
  // The program path and the remaining arguments, joined by spaces.
  std::string commandLine;
};

Settings ParseSettings(const std::vector<std::string>& argv);

// The user this run works for: the one who started an elevated copy (as
// pkexec names it, trusted only when running as root), else the real user.
uid_t CallerUid();

// Writes `code` to `path` (never through a link): into an empty file of the
// caller's with one name, which is how an elevated copy reaches a caller
// that cannot read root's files; or, when working for no one else, into a
// new file.
bool WriteExitCode(const std::string& path, int code);

}  // namespace kestru::tarnwell
