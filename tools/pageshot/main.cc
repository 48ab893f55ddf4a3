// pageshot: writes a PNG of one of the launcher's own pages.
//
//   pageshot [--config-dir DIR] [--settle-ms N] PAGE OUT.png
//
// PAGE is an internal address such as /waiting.html or
// /error.html?kind=network. The override appsettings.json in DIR supplies the
// browser's arguments, as it does for the launcher.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/pageshot/pageshot.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: pageshot [--config-dir DIR] [--settle-ms N] PAGE OUT.png\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kestru::pageshot::Request request;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--config-dir" && i + 1 < argc) {
      request.ConfigDir = argv[++i];
    } else if (arg == "--settle-ms" && i + 1 < argc) {
      request.Settle = std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10));
    } else if (arg.starts_with("--")) {
      return Usage();
    } else if (request.Page.empty()) {
      request.Page = arg;
    } else if (out.empty()) {
      out = arg;
    } else {
      return Usage();
    }
  }
  if (request.Page.empty() || out.empty()) return Usage();

  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "pageshot-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("pageshot: temporary folder");
    return 1;
  }
  request.DataDir = pattern;
  const auto png = kestru::pageshot::Capture(request);
  std::error_code ec;
  fs::remove_all(pattern, ec);
  if (!png) {
    std::fprintf(stderr, "pageshot: %s\n", png.error().c_str());
    return 1;
  }
  std::ofstream(out, std::ios::binary | std::ios::trunc)
      .write(png->data(), static_cast<std::streamsize>(png->size()));
  std::printf("%s: %zu bytes\n", out.c_str(), png->size());
  return 0;
}
