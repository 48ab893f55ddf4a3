// A co-installer for tests whose steps answer what TARNWELL_TEST_FAIL says:
// "<entry point>=<code>" makes that entry point answer the code.

#include <cstdlib>
#include <cstring>
#include <string>

#include "Tarnwell/coinstaller_abi.h"

namespace {

std::uint32_t Answer(const char* entry) {
  const char* rule = std::getenv("TARNWELL_TEST_FAIL");
  if (!rule) return 0;
  const std::string text = rule;
  const auto eq = text.find('=');
  if (eq == std::string::npos || text.substr(0, eq) != entry) return 0;
  return static_cast<std::uint32_t>(std::strtoul(text.c_str() + eq + 1, nullptr, 10));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::uint32_t WdfPreDeviceInstallEx(
    const char*, const char*, const WdfCoInstallOptions*) {
  return Answer("WdfPreDeviceInstallEx");
}
__attribute__((visibility("default"))) std::uint32_t WdfPostDeviceInstall(const char*,
                                                                          const char*) {
  return Answer("WdfPostDeviceInstall");
}
__attribute__((visibility("default"))) std::uint32_t WdfPreDeviceRemove(const char*, const char*) {
  return Answer("WdfPreDeviceRemove");
}
__attribute__((visibility("default"))) std::uint32_t WdfPostDeviceRemove(const char*, const char*) {
  return Answer("WdfPostDeviceRemove");
}
}
