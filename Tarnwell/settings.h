#pragma once

// The tool's settings on Linux and the command line its words are read from.
// Settings are options of their own, taken out before the words are
// searched:
//   --system-root DIR      the simulated system (else $TARNWELL_SYSTEM_ROOT,
//                          else "kestru-system" in the user's data folder)
//   --admin-group NAME     members count as administrators (else
//                          $TARNWELL_ADMIN_GROUP, else "sudo")
//   --exit-code-file PATH  where the full exit code is written (a process
//                          exit status keeps only its low 8 bits); the file
//                          must not exist yet

#include <string>
#include <string_view>
#include <vector>

namespace kestru::tarnwell {

inline constexpr std::string_view kSystemRootEnv = "TARNWELL_SYSTEM_ROOT";
inline constexpr std::string_view kAdminGroupEnv = "TARNWELL_ADMIN_GROUP";
inline constexpr std::string_view kDefaultAdminGroup = "sudo";

struct Settings {
  std::string systemRoot;
  std::string adminGroup;
  std::string exitCodeFile;
  // The program path and the remaining arguments, joined by spaces.
  std::string commandLine;
};

Settings ParseSettings(const std::vector<std::string>& argv);

// Writes `code` to `path`, which must not exist yet (never through a link).
bool WriteExitCode(const std::string& path, int code);

}  // namespace kestru::tarnwell
