#include "tools/frontend/static_site.h"

#include <array>
#include <system_error>
#include <utility>

#include "launcher/internal/text/text.h"

namespace kestru::frontend {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kIndexFile = "index.html";

bool HasForbiddenSegment(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  if (path.find('\\') != std::string_view::npos) return true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// True when `inner` is `outer` or lies below it; both must be canonical.
bool IsWithin(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

std::expected<fs::path, LookupError> ResolveRequestPath(const fs::path& root,
                                                        std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/' || HasForbiddenSegment(request_path)) {
    return std::unexpected(LookupError::kForbidden);
  }
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(LookupError::kNotFound);

  // Leading slashes are dropped: "//etc" must stay relative to the root.
  const std::size_t start = request_path.find_first_not_of('/');
  const std::string_view relative =
      start == std::string_view::npos ? std::string_view() : request_path.substr(start);
  fs::path candidate = canonical_root / fs::path(relative);
  if (fs::is_directory(candidate, ec)) candidate /= kIndexFile;

  // Symbolic links are followed before the containment check, so a link in
  // the folder cannot hand out files from elsewhere.
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) return std::unexpected(LookupError::kNotFound);
  if (!IsWithin(canonical_root, resolved)) return std::unexpected(LookupError::kForbidden);
  if (!fs::is_regular_file(resolved, ec)) return std::unexpected(LookupError::kNotFound);
  return resolved;
}

std::string ContentTypeFor(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  }};
  const std::string extension = text::ToLower(file.extension().string());
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace kestru::frontend
