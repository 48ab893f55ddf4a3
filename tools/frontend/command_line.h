#pragma once

// The command line of frontend_server: --port N and --root DIR.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestru::frontend {

struct Options {
  int port = 0;  // 0: any free port
  std::filesystem::path root;
};

// `args` without the program name. `default_root` is used without --root.
// Both "--port N" and "--port=N" are accepted; the port is 0..65535.
std::expected<Options, std::string> ParseCommandLine(const std::vector<std::string>& args,
                                                     std::filesystem::path default_root);

inline constexpr const char* kUsage = "usage: frontend_server [--port N] [--root DIR]";

}  // namespace kestru::frontend
