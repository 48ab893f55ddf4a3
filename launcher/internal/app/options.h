#pragma once

// The launcher's options for one run: its command line and the version it
// runs as.

#include <span>
#include <string>
#include <string_view>

#include "launcher/version.h"

namespace kestru::app {

// The launcher's version, set by the build.
inline constexpr std::string_view kHostVersion = kVersion;

struct LaunchOptions {
  bool Verbose = false;
  std::string LoadURL;
  bool Restarted = false;
  std::string HostVersion;
};

// Parses the arguments after the program name. Option names match in any
// letter case; the URL after "--loadurl" keeps its case.
LaunchOptions ParseLaunchOptions(std::span<const std::string_view> args);

}  // namespace kestru::app
