// Tarnwell, the driver maintenance tool.

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include "Tarnwell/dialog.h"
#include "Tarnwell/linux_platform.h"
#include "Tarnwell/operations.h"
#include "Tarnwell/service_sim.h"
#include "Tarnwell/settings.h"
#include "Tarnwell/terminal_desktop.h"

int main(int argc, char** argv) {
  using namespace kestru::tarnwell;
  const Settings settings = ParseSettings(std::vector<std::string>(argv, argv + argc));

  LinuxMachine machine(settings.systemRoot, settings.adminGroup);
  SimulatedServiceManager services(settings.systemRoot);
  DlLibraryLoader libraries;
  const auto self = machine.ModuleFileName();
  PkexecElevator elevator(self ? *self : std::string(argv[0]), settings.systemRoot);
  const bool is64 = sizeof(void*) == 8;
  Operations operations(services, libraries, machine, is64);
  TerminalDesktop desktop(std::cin, std::cerr,
                          fmt::format("{}\n{}", DialogCaption(is64), kDialogText));

  CTarnwellApp app;
  const Code code = app.InitInstance(settings.commandLine,
                                     ToolSystem{desktop, machine, elevator, operations, is64});
  if (!settings.exitCodeFile.empty() && !WriteExitCode(settings.exitCodeFile, code)) {
    std::cerr << "cannot write the exit code to " << settings.exitCodeFile << "\n";
  }
  // The process status keeps only the low 8 bits of the code.
  return code;
}
