// A co-installer for tests without its WdfPostDeviceInstall entry point.

#include "Tarnwell/coinstaller_abi.h"

extern "C" {

__attribute__((visibility("default"))) std::uint32_t WdfPreDeviceInstallEx(
    const char*, const char*, const WdfCoInstallOptions*) {
  return 0;
}
__attribute__((visibility("default"))) std::uint32_t WdfPreDeviceRemove(const char*, const char*) {
  return 0;
}
__attribute__((visibility("default"))) std::uint32_t WdfPostDeviceRemove(const char*, const char*) {
  return 0;
}
}
