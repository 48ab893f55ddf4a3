#pragma once

// What unit tests share: a temporary folder that cleans up after itself and
// a wait for a condition that another thread or process makes true. Linked
// by tests only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestru::testsupport {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestru-test");
  // The same under `parent` instead, for tests whose socket paths below it
  // must stay short whatever TMPDIR says.
  TempDir(std::string_view prefix, const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `text` to the file `name` in the folder; returns the file's path.
  std::string Write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// Polls `done` every `poll` until it holds (true) or `limit` has passed
// (false). The default poll suits cheap checks; checks that read files or
// ask a process want a longer one.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

}  // namespace kestru::testsupport
