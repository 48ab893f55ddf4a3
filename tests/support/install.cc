#include "tests/support/install.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "tests/support/child.h"

namespace kestru::testing {

namespace fs = std::filesystem;

namespace {

fs::path MakeRoot(std::string_view tag) {
  std::string pattern = "/tmp/" + std::string(tag) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  return pattern;
}

}  // namespace

LauncherInstall::LauncherInstall(std::string tag, const fs::path& launcher,
                                 const fs::path& controller)
    : tag_(std::move(tag)), root_(MakeRoot(tag_)) {
  fs::create_directories(root_ / "bin" / tag_);
  for (const char* dir : {"tmp", "data", "home", "run"}) fs::create_directories(root_ / dir);
  fs::permissions(root_ / "run", fs::perms::owner_all);
  LinkOrCopy(launcher, Launcher());
  LinkOrCopy(controller, ControllerExe());
  fs::copy_file(controller.parent_path() / "default-scenario.json",
                root_ / "bin" / tag_ / "default-scenario.json");
}

LauncherInstall::~LauncherInstall() {
  if (::testing::Test::HasFailure() || std::getenv("KESTRU_E2E_KEEP") != nullptr) {
    std::fprintf(stderr, "kept %s\n", root_.c_str());
    return;
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string LauncherInstall::ControllerSetting() const {
  return ".\\" + tag_ + "\\" + tag_ + ".exe";
}

void LauncherInstall::WriteSettings(const RunSettings& run) const {
  using nlohmann::json;
  const json settings = {{"QuanDrel",
                          {{"WebUrl", run.web},
                           {"LocalUrl", run.web},
                           {"ConnectionCheckUrl", run.check},
                           {"ControllerExe", ControllerSetting()},
                           {"ControllerArgs", "--port 0"},
                           {"UILoadAcknowledgeSec", run.acknowledgeSeconds}}},
                         {"Services",
                          {{"Grpc", {{"Ports", json::array({0})}}},
                           {"Crash", {{"CrashCan", run.uploads + "crash"}}},
                           {"Support", {{"LogFileCan", run.uploads + "logs"}}}}},
                         {"Logging", {{"Encrypt", false}}},
                         {"Overlay", {{"Ports", json::array({0})}}},
                         {"WebView", {{"AdditionalBrowserArgs", run.browserArgs}}}};
  std::ofstream(Settings()) << settings.dump(2);
}

std::string LauncherInstall::LogText() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(LogDir(), ec)) {
    if (entry.path().extension() == ".log" && entry.path().filename() != "panic.log") {
      return ReadFile(entry.path());
    }
  }
  return {};
}

std::map<std::string, std::string> LauncherInstall::UserEnv() const {
  return {{"HOME", (root_ / "home").string()},
          {"TMPDIR", (root_ / "tmp").string()},
          {"XDG_DATA_HOME", (root_ / "data").string()},
          {"XDG_RUNTIME_DIR", (root_ / "run").string()},
          {"XDG_CONFIG_HOME", (root_ / "home").string()},
          {"XDG_CACHE_HOME", (root_ / "home").string()}};
}

}  // namespace kestru::testing
