#include "launcher/internal/app/options.h"

#include "launcher/internal/text/text.h"

namespace kestru::app {

LaunchOptions ParseLaunchOptions(std::span<const std::string_view> args) {
  LaunchOptions opts;
  opts.HostVersion = std::string(kHostVersion);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = text::ToLower(args[i]);
    if (arg == "--loadurl") {
      if (i + 1 < args.size()) opts.LoadURL = std::string(args[++i]);
    } else if (arg == "--verbose" || arg == "--v") {
      opts.Verbose = true;
    } else if (arg == "--restarted") {
      opts.Restarted = true;
    } else if (arg.find("://") != std::string::npos && opts.LoadURL.empty()) {
      opts.LoadURL = std::string(args[i]);
    }
  }
  return opts;
}

}  // namespace kestru::app
