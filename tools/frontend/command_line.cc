#include "tools/frontend/command_line.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

namespace kestru::frontend {
namespace {

std::optional<int> ParsePort(std::string_view text) {
  int port = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

std::expected<Options, std::string> ParseCommandLine(const std::vector<std::string>& args,
                                                     std::filesystem::path default_root) {
  Options options;
  options.root = std::move(default_root);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const std::size_t eq = arg.find('=');
        arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--port" && name != "--root") return std::unexpected("unknown argument " + args[i]);
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected(std::string(name) + " needs a value");
      value = args[++i];
    }
    if (name == "--port") {
      const std::optional<int> port = ParsePort(*value);
      if (!port) return std::unexpected("invalid port " + std::string(*value));
      options.port = *port;
    } else {
      if (value->empty()) return std::unexpected("--root needs a folder");
      options.root = std::string(*value);
    }
  }
  return options;
}

}  // namespace kestru::frontend
