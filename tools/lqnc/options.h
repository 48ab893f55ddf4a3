#pragma once

// The command line of the development controller.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestru::lqnc {

struct Options {
  // Tried in order; the first one that can be bound is used. 0 asks the
  // system for any free port.
  std::vector<int> ports = {50051, 50052, 50053};
  std::string address = "127.0.0.1";
  std::optional<std::string> scenario;  // file; none: the default scenario
  int log_level = 0;                    // "-l=N"; 3 is the launcher's verbose mode
  bool help = false;
  std::vector<std::string> ignored;  // arguments we do not know (the launcher may pass any)
};

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args);

extern const char kUsage[];

}  // namespace kestru::lqnc
