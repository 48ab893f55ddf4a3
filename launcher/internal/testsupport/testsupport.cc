#include "launcher/internal/testsupport/testsupport.h"

#include <stdlib.h>

#include <fstream>
#include <system_error>
#include <thread>

namespace kestru::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, fs::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  std::string pattern = (parent / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

std::string TempDir::Write(std::string_view name, std::string_view text) const {
  const fs::path file = path_ / name;
  std::ofstream(file, std::ios::binary) << text;
  return file.string();
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace kestru::testsupport
