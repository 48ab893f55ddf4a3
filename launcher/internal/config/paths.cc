#include <algorithm>
#include <filesystem>

#include "launcher/internal/config/config.h"
#include "launcher/internal/text/text.h"

namespace kestru::config {

std::string NativePath(std::string_view exe_dir, std::string_view configured) {
  if (configured.empty()) return {};
  std::string path(configured);
  std::replace(path.begin(), path.end(), '\\', '/');
  constexpr std::string_view kExe = ".exe";
  if (path.size() > kExe.size() &&
      text::EqualFold(std::string_view(path).substr(path.size() - kExe.size()), kExe)) {
    path.resize(path.size() - kExe.size());
  }
  std::filesystem::path native(path);
  if (native.is_relative()) native = std::filesystem::path(exe_dir) / native;
  return native.lexically_normal().string();
}

}  // namespace kestru::config
