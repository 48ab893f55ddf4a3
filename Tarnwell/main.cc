// Tarnwell, the driver maintenance tool.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Tarnwell/dialog.h"
#include "Tarnwell/linux_platform.h"
#include "Tarnwell/operations.h"
#include "Tarnwell/service_sim.h"
#include "Tarnwell/settings.h"
#include "Tarnwell/terminal_desktop.h"
#include "Tarnwell/trust.h"

namespace {

using namespace kestru::tarnwell;

// Root runs what the system root's records name, loads the co-installer
// from the tool's folder and copies the driver file from there: it relies
// on neither unless root alone can change it. On success the system root
// becomes the real path that was checked.
std::optional<Distrust> RefusedToRoot(std::string& systemRoot, const std::string& toolFolder) {
  auto root = TrustedFolder(systemRoot);
  if (!root) return root.error();
  auto tool = TrustedFolder(toolFolder);
  if (!tool) return tool.error();
  for (const std::string& file :
       {std::string(kCoInstallerFile), fmt::format("{}.sys", kDriverName)}) {
    const std::string path = fmt::format("{}/{}", *tool, file);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // reported when needed
    if (auto why = Distrusted(st, false)) return Distrust{path, *why};
  }
  systemRoot = *root;
  return UntrustedLayoutEntry(systemRoot);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = ParseSettings(std::vector<std::string>(argv, argv + argc));
  const auto finish = [&](Code code) {
    if (!settings.exitCodeFile.empty() && !WriteExitCode(settings.exitCodeFile, code)) {
      std::cerr << "cannot write the exit code to " << settings.exitCodeFile << "\n";
    }
    // The process status keeps only the low 8 bits of the code.
    return code;
  };

  LinuxMachine probe(settings.systemRoot, settings.adminGroup);
  const auto self = probe.ModuleFileName();
  const std::string toolPath = self ? *self : std::string(argv[0]);
  if (::geteuid() == 0) {
    const std::string toolFolder = std::filesystem::path(toolPath).parent_path().string();
    if (const auto refused = RefusedToRoot(settings.systemRoot, toolFolder)) {
      std::cerr << fmt::format(
          "Cannot work as root over {}: {}.\nUse folders that only root can change.\n",
          refused->path, refused->reason);
      return finish(kErrorAccessDenied);
    }
  }

  LinuxMachine machine(settings.systemRoot, settings.adminGroup);
  SimulatedServiceManager services(settings.systemRoot, settings.adminGroup);
  DlLibraryLoader libraries;
  PkexecElevator elevator(toolPath, settings.systemRoot, settings.adminGroup);
  const bool is64 = sizeof(void*) == 8;
  Operations operations(services, libraries, machine, is64);
  TerminalDesktop desktop(std::cin, std::cerr,
                          fmt::format("{}\n{}", DialogCaption(is64), kDialogText));

  CTarnwellApp app;
  return finish(app.InitInstance(settings.commandLine,
                                 ToolSystem{desktop, machine, elevator, operations, is64}));
}
