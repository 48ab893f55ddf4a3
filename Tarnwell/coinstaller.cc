// The co-installer shipped with the tool. The driver's framework run time is
// part of the driver host here, so there is nothing to install or remove:
// each step checks its arguments and succeeds.

#include <cstring>

#include "Tarnwell/coinstaller_abi.h"

namespace {

constexpr std::uint32_t kInvalidParameter = 87;

bool Valid(const char* infPath, const char* wdfSection) {
  return infPath && wdfSection && *wdfSection != '\0';
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::uint32_t WdfPreDeviceInstallEx(
    const char* infPath, const char* wdfSection, const WdfCoInstallOptions* options) {
  if (!Valid(infPath, wdfSection) || !options || options->Size != sizeof(WdfCoInstallOptions)) {
    return kInvalidParameter;
  }
  return 0;
}

__attribute__((visibility("default"))) std::uint32_t WdfPostDeviceInstall(const char* infPath,
                                                                          const char* wdfSection) {
  return Valid(infPath, wdfSection) ? 0 : kInvalidParameter;
}

__attribute__((visibility("default"))) std::uint32_t WdfPreDeviceRemove(const char* infPath,
                                                                        const char* wdfSection) {
  return Valid(infPath, wdfSection) ? 0 : kInvalidParameter;
}

__attribute__((visibility("default"))) std::uint32_t WdfPostDeviceRemove(const char* infPath,
                                                                         const char* wdfSection) {
  return Valid(infPath, wdfSection) ? 0 : kInvalidParameter;
}
}
