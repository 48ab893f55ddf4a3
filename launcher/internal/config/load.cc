#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "launcher/brand/bundle.h"
#include "launcher/internal/config/config.h"
#include "launcher/internal/config/schema.h"
#include "launcher/internal/config/tree.h"
#include "launcher/internal/fdio/fdio.h"

namespace kestru::config {
namespace {

constexpr std::string_view kFileName = "appsettings.json";

Node Section(std::vector<Member> members) { return Node::Object(std::move(members)); }

Node Defaults() {
  return Node::Object({
      {"Logging", Section({{"Level", Node::String("Information")},
                           {"Encrypt", Node::Bool(true)},
                           {"RetentionDays", Node::Number("3")},
                           {"MaxFileBytes", Node::Number("20971520")}})},
      {"WebView", Section({{"LegacyShim", Node::Bool(true)},
                           {"DisableGpu", Node::Bool(true)},
                           {"ClearHttpCacheOnStart", Node::Bool(true)},
                           {"ZoomFactor", Node::Number("1.0")}})},
      {"Window", Section({{"DarkTitleBar", Node::Bool(true)},
                          {"TitleBarColor", Node::String("#121212")},
                          {"TitleBarTextColor", Node::String("#FFFFFF")}})},
      {"App", Section({{"InstanceGuid", Node::String("d7e4cc3e-e4c7-4b96-983d-21309198f328")}})},
      {"Services", Section({{"Grpc", Section({{"IPAddress", Node::String("127.0.0.1")}})}})},
      {"Overlay", Section({{"Enabled", Node::Bool(true)},
                           {"Ports", Node::Array({Node::Number("47821"), Node::Number("47822"),
                                                  Node::Number("47823")})}})},
      {"Diagnostics",
       Section({{"NodeDirectoryUrl", Node::String("https://pathtool.kestru.example/api/proxy/")},
                {"StunServers", Node::Array({Node::String("stun-rfc5780.example:3478"),
                                             Node::String("stun.kestru.example:3478")})},
                {"StunFallback", Node::Array({Node::String("stun1.fallback.example:19302"),
                                              Node::String("stun2.fallback.example:19302"),
                                              Node::String("stun3.fallback.example:19302")})}})},
  });
}

// The override file's bytes; nullopt when it does not exist.
std::expected<std::optional<std::string>, std::string> ReadOverride(const std::string& path) {
  const fdio::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(fdio::ErrnoText(errno));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(fdio::ErrnoText(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(fdio::ErrnoText(EISDIR));
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fdio::ErrnoText(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

void Normalise(Config& config) {
  auto& form = config.UI.MainForm;
  if (form.AppName.empty()) form.AppName = "QuanDrel";
  if (form.LogFolderName.empty()) form.LogFolderName = form.AppName;
  if (form.WindowText.empty()) form.WindowText = form.AppName;
  if (form.TrayIconTooltip.empty()) form.TrayIconTooltip = form.WindowText;
  auto& core = config.QuanDrel;
  if (core.MinFormWidth <= 0) core.MinFormWidth = 1280;
  if (core.MinFormHeight <= 0) core.MinFormHeight = 760;
  if (core.GuiConfig.Brand.empty()) core.GuiConfig.Brand = form.AppName;
  auto& logging = config.Logging;
  if (logging.RetentionDays <= 0) logging.RetentionDays = 3;
  if (logging.MaxFileBytes <= 0) logging.MaxFileBytes = 20971520;
}

}  // namespace

std::expected<Loaded, std::string> Load(std::string_view dir, const brand::Bundle& bundle) {
  Node tree = Defaults();

  if (const auto bytes = bundle.Read("appsettings.json")) {
    auto layer = DecodeFile(*bytes);
    if (!layer) return std::unexpected("embedded appsettings.json: " + layer.error());
    Merge(tree, std::move(*layer));
  }
  if (const auto bytes = bundle.Read("ui.json")) {
    auto layer = DecodeFile(*bytes);
    if (!layer) return std::unexpected("embedded ui.json: " + layer.error());
    Merge(tree, Node::Object({{"UI", std::move(*layer)}}));
  }

  Loaded loaded;
  if (!dir.empty()) {
    const std::string path = (std::filesystem::path(dir) / kFileName).string();
    auto bytes = ReadOverride(path);
    if (!bytes) return std::unexpected(path + ": " + bytes.error());
    if (bytes->has_value()) {
      auto layer = DecodeFile(**bytes);
      if (!layer) return std::unexpected(path + ": " + layer.error());
      Merge(tree, std::move(*layer));
      loaded.overridePath = path;
    }
  }

  Coerce(tree);
  auto config = Decode(tree);
  if (!config) return std::unexpected(config.error());
  Normalise(*config);
  loaded.config = std::move(*config);
  return loaded;
}

std::expected<Loaded, std::string> Load(std::string_view dir) {
  return Load(dir, brand::Embedded());
}

}  // namespace kestru::config
