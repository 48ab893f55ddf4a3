#pragma once

// A launcher installed for one whole-program test, as a user would have it:
// the program, its controller under a name of the test's own (so nothing
// attaches to another test's controller), and the user's folders (home,
// data, temporary, runtime), all under one fresh root.
//
// The root is a short folder under /tmp whatever the checkout's path: the
// launcher and the browser put Unix sockets in the temporary and runtime
// folders, and a socket path must fit in 108 bytes.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestru::testing {

class LauncherInstall {
 public:
  // Installs `launcher` as bin/kestru and `controller` (with the default
  // scenario beside it) as bin/<tag>/<tag>. Aborts the test program when the
  // root cannot be made: no test of this kind can run without it.
  LauncherInstall(std::string tag, const std::filesystem::path& launcher,
                  const std::filesystem::path& controller);
  ~LauncherInstall();
  LauncherInstall(const LauncherInstall&) = delete;
  LauncherInstall& operator=(const LauncherInstall&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::string& tag() const { return tag_; }
  std::filesystem::path Launcher() const { return root_ / "bin" / "kestru"; }
  std::filesystem::path ControllerExe() const { return root_ / "bin" / tag_ / tag_; }
  // The controller as the settings name it, relative to the launcher.
  std::string ControllerSetting() const;
  // The launcher's override file, beside it.
  std::filesystem::path Settings() const { return root_ / "bin" / "appsettings.json"; }

  // An override file for a run on test servers: the front end at `web`, the
  // connection check at `check`, the crash and log uploads under `uploads`,
  // ephemeral ports, plain logs, and the browser's extra arguments.
  struct RunSettings {
    std::string web;
    std::string check;
    std::string uploads;
    int acknowledgeSeconds = 60;
    std::vector<std::string> browserArgs;
  };
  void WriteSettings(const RunSettings& run) const;

  // Where the launcher writes its log files, and the text of the run's
  // plain log file (empty while there is none).
  std::filesystem::path LogDir() const { return root_ / "tmp" / "Kestru" / "log"; }
  std::string LogText() const;

  // HOME, TMPDIR and the XDG folders pointing into the root.
  std::map<std::string, std::string> UserEnv() const;

  // The root is removed at destruction, unless the current test has failed
  // or KESTRU_E2E_KEEP is set: then it stays for a look, and its path is
  // printed.
 private:
  std::string tag_;
  std::filesystem::path root_;
};

}  // namespace kestru::testing
