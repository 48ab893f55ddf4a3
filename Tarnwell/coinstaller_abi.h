#pragma once

// The co-installer library's four entry points as the tool calls them. Each
// gets the INF file's path and its WDF section's name and answers 0 or an
// error code. Texts are UTF-8.

#include <cstdint>

extern "C" {

struct WdfCoInstallOptions {
  std::uint32_t Size;              // sizeof(WdfCoInstallOptions): 8
  std::uint32_t ShowRebootPrompt;  // 0: never prompt
};

typedef std::uint32_t (*WdfPreDeviceInstallExFn)(const char* infPath, const char* wdfSection,
                                                 const WdfCoInstallOptions* options);
typedef std::uint32_t (*WdfCoInstallStepFn)(const char* infPath, const char* wdfSection);
}

namespace kestru::tarnwell {

inline constexpr const char* kPreDeviceInstallEx = "WdfPreDeviceInstallEx";
inline constexpr const char* kPostDeviceInstall = "WdfPostDeviceInstall";
inline constexpr const char* kPreDeviceRemove = "WdfPreDeviceRemove";
inline constexpr const char* kPostDeviceRemove = "WdfPostDeviceRemove";

}  // namespace kestru::tarnwell
