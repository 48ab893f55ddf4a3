#include "tools/lqnc/options.h"

#include <charconv>
#include <string_view>

namespace kestru::lqnc {
namespace {

std::expected<int, std::string> Number(std::string_view text, std::string_view what) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("invalid " + std::string(what) + " \"" + std::string(text) + "\"");
  }
  return value;
}

std::expected<std::vector<int>, std::string> PortList(std::string_view text) {
  std::vector<int> ports;
  while (true) {
    const std::size_t comma = text.find(',');
    auto port = Number(text.substr(0, comma), "port");
    if (!port) return std::unexpected(port.error());
    if (*port < 0 || *port > 65535)
      return std::unexpected("port out of range: " + std::to_string(*port));
    ports.push_back(*port);
    if (comma == std::string_view::npos) return ports;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

const char kUsage[] =
    "usage: lqnc [--port N[,N...]]... [--address A] [--scenario FILE] [-l=LEVEL]\n"
    "  --port      ports to try in order, the first free one is used (default 50051,50052,50053;\n"
    "              0 = any free port); repeatable\n"
    "  --address   address to listen on (default 127.0.0.1)\n"
    "  --scenario  scenario file (JSON); default: default-scenario.json beside the program,\n"
    "              else the built-in default scenario\n"
    "  -l=LEVEL    log level; 3 prints every request's method and fields that carry no secret\n";

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  bool ports_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (arg.starts_with("--")) {
      if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return std::unexpected(std::string(name) + " needs a value");
      return std::string_view(args[++i]);
    };
    if (name == "--port") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto ports = PortList(*text);
      if (!ports) return std::unexpected(ports.error());
      if (!ports_given) options.ports.clear();
      ports_given = true;
      options.ports.insert(options.ports.end(), ports->begin(), ports->end());
    } else if (name == "--address") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      options.address = std::string(*text);
    } else if (name == "--scenario") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      options.scenario = std::string(*text);
    } else if (arg.starts_with("-l=")) {
      auto level = Number(arg.substr(3), "log level");
      if (!level) return std::unexpected(level.error());
      options.log_level = *level;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else {
      options.ignored.emplace_back(arg);
    }
  }
  return options;
}

}  // namespace kestru::lqnc
