#pragma once

// Pictures of the launcher's own pages: the page rendered from the brand
// bundle and shown by the launcher's web view, exactly as the launcher sets
// it up from its configuration, then captured as PNG. A development aid for
// the brand's look; the launcher itself never runs it.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestru::pageshot {

struct Request {
  // An internal page with its query, e.g. "/error.html?kind=network".
  std::string Page;
  // Folder of an override appsettings.json, read as the launcher reads the
  // one beside its executable; empty means the built-in configuration only.
  std::string ConfigDir;
  // The browser's user data folder.
  std::string DataDir;
  // How long the page may settle (styles, images, first animation frames)
  // between its load and the capture.
  std::chrono::milliseconds Settle{1500};
  // Where the pages find the brand's files; empty means the built-in bundle.
  std::function<std::optional<std::string_view>(std::string_view name)> Bundle;
};

// The PNG bytes of the page, or why there are none.
std::expected<std::string, std::string> Capture(const Request& request);

}  // namespace kestru::pageshot
