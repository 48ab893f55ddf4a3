#pragma once

// What unit tests share: a temporary folder that cleans up after itself and
// a wait for a condition that another thread or process makes true. Linked
// by tests only.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// Who a step of a test runs as: CI runs as root, so the branches an
// ordinary user takes are seen only from a child that drops to such an
// identity. The default is the unprivileged "nobody" with no other groups.
struct Identity {
  static constexpr uid_t kNobody = 65534;
  uid_t uid = kNobody;
  gid_t gid = kNobody;
  std::vector<gid_t> groups;  // supplementary groups, exactly these
};

// Whether this process may run steps as another identity (it is root).
bool CanRunAsAnotherUser();

// Runs `step` in a forked child that has dropped to `who` and returns what
// the step returned. An error names what went wrong instead: the fork, the
// drop (the step then never ran), or the child's death by a signal. The
// child shares nothing with the test after the fork, so a step reports only
// through its return value; folders it must reach have to be open to `who`
// (a TempDir is 0700 and root's, so chown or chmod it first). Call it while
// the test runs no other thread: the child gets only the calling thread, and
// a lock another thread held at the fork (the allocator's, say) would never
// be released there; start what the step needs inside the step instead.
std::expected<std::string, std::string> RunAs(const Identity& who,
                                              const std::function<std::string()>& step);

}  // namespace kestru::testsupport
