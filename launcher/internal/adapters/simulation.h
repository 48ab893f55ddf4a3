#pragma once

// What Linux has no equivalent of, simulated from a fixture file: the
// registry, the filtering-platform listing, power plans with their Wi-Fi
// setting, battery saver, and the start of the system's settings programs
// (recorded, never run). Writes change only this object's state. Without a
// fixture the registry is empty, there are no plans and the listing is
// unavailable. A fixture of any shape is accepted: what does not fit is
// ignored and parse errors are kept for the log.
//
// Fixture (JSON, member names in any case):
//   "interfaces":  { "<interface name>": "<adapter GUID>" }
//   "registry":    { "<key path>": { "<value>": "text" | number | {"error": status} } }
//   "filterInterfaces": [ "<description of a filter interface row>" ]
//   "wfp": { "openStatus", "enumHandleStatus", "enumStatus", "enumFailPage": numbers,
//            "providers": { "<key>": "<display name>" },
//            "callouts": [ { "name": "...", "provider": "<key>" } ] }
//   "power": { "onBattery", "batterySaver": booleans, "activeScheme": "<GUID>",
//              "plans": { "<GUID>": { "ac": index, "dc": index } },
//              "writeStatus", "applyStatus": numbers, "ignoreWrites": boolean }
//   "programs": { "systemDirectory": "...", "startError": "..." }

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/adapters/system.h"

namespace kestru::adapters {

struct StartedProgram {
  std::string path;
  std::vector<std::string> args;
  friend bool operator==(const StartedProgram&, const StartedProgram&) = default;
};

class Simulation {
 public:
  Simulation() = default;
  // Reads the fixture at `path`; an empty path gives the empty simulation.
  static Simulation FromFile(const std::string& path);
  static Simulation FromText(std::string_view json);

  Simulation(Simulation&& other) noexcept;
  Simulation& operator=(Simulation&&) = delete;

  // Why the fixture was not (fully) read; empty when it was.
  const std::string& loadError() const { return loadError_; }

  std::optional<std::string> guidOf(const std::string& interfaceName) const;
  std::vector<std::string> filterInterfaces() const;

  std::expected<std::vector<std::string>, RegError> subkeys(std::string_view path) const;
  bool keyExists(std::string_view path) const;
  std::expected<std::string, RegError> stringValue(std::string_view path,
                                                   std::string_view name) const;
  std::expected<std::uint32_t, RegError> dwordValue(std::string_view path,
                                                    std::string_view name) const;

  std::expected<void, WfpError> wfpOpen();
  void wfpClose();
  std::expected<WfpEnumHandle, WfpError> wfpCreateEnum();
  void wfpDestroyEnum(WfpEnumHandle handle);
  std::expected<std::vector<WfpCallout>, WfpError> wfpEnum(WfpEnumHandle handle, std::size_t max);
  std::expected<std::string, WfpError> wfpProviderName(const std::string& key) const;
  // Engine sessions and enumerations open right now (for tests).
  int openHandles() const;

  std::optional<bool> onBattery() const;
  std::optional<bool> batterySaver() const;
  std::optional<std::string> activeScheme() const;
  std::expected<std::uint32_t, std::uint32_t> readWiFiIndex(const std::string& scheme,
                                                            bool dc) const;
  std::uint32_t writeWiFiIndex(const std::string& scheme, bool dc, std::uint32_t index);
  std::uint32_t setActiveScheme(const std::string& scheme);

  std::expected<std::string, std::string> systemDirectory() const;
  std::expected<void, std::string> startProgram(const std::string& path,
                                                const std::vector<std::string>& args);
  std::vector<StartedProgram> started() const;

 private:
  struct RegValue {
    std::optional<std::string> text;
    std::optional<std::uint32_t> number;
    std::uint32_t error = 0;
  };
  struct Plan {
    std::optional<std::uint32_t> ac, dc;
  };

  // A copy of the value at `path`/`name`, or the error a read of it gives.
  std::expected<RegValue, RegError> readValue(std::string_view path, std::string_view name) const;

  mutable std::mutex mu_;
  std::string loadError_;
  std::map<std::string, std::string> guids_;  // by interface name
  std::vector<std::string> filterRows_;
  // Lower-cased key path → lower-cased value name → value.
  std::map<std::string, std::map<std::string, RegValue>> registry_;
  std::map<std::string, std::string> keyNames_;  // lower-cased path → name as written

  bool wfpPresent_ = false;
  std::uint32_t wfpOpenStatus_ = 0, wfpEnumHandleStatus_ = 0, wfpEnumStatus_ = 0;
  std::optional<std::size_t> wfpEnumFailPage_;
  std::map<std::string, std::string> providers_;
  std::vector<WfpCallout> callouts_;
  struct Enumeration {
    std::size_t cursor = 0, page = 0;
  };
  std::map<WfpEnumHandle, Enumeration> enumerations_;
  WfpEnumHandle nextHandle_ = 1;
  int wfpOpen_ = 0;

  std::optional<bool> onBattery_, batterySaver_;
  std::optional<std::string> activeScheme_;
  std::map<std::string, Plan> plans_;  // by lower-case GUID without braces
  std::uint32_t writeStatus_ = 0, applyStatus_ = 0;
  bool ignoreWrites_ = false;

  std::string systemDirectory_ = "C:\\Windows\\System32";
  std::string startError_;
  std::vector<StartedProgram> started_;
};

}  // namespace kestru::adapters
