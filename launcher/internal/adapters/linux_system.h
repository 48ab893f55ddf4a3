#pragma once

// The system seam on Linux: real network facts from the kernel, and the
// simulation for the registry, the filtering platform, power plans and the
// settings programs.

#include <string>

#include "launcher/internal/adapters/simulation.h"
#include "launcher/internal/adapters/system.h"

namespace kestru::adapters {

class LinuxSystem final : public System {
 public:
  explicit LinuxSystem(Simulation sim, std::string powerSupplyDir = "/sys/class/power_supply");

  Simulation& simulation() { return sim_; }

  std::expected<std::vector<NetAdapter>, std::string> adapterList() override;
  std::optional<std::uint32_t> bestInterface(std::string_view ipv4) override;
  std::expected<std::vector<IfRow>, std::string> ifTable() override;
  std::map<std::string, AdapterWiFi> wlanInfo() override;
  DevicePower devicePower(const NetAdapter& adapter) override;

  std::expected<std::vector<std::string>, RegError> subkeys(std::string_view path) override;
  bool keyExists(std::string_view path) override;
  std::expected<std::string, RegError> stringValue(std::string_view path,
                                                   std::string_view name) override;
  std::expected<std::uint32_t, RegError> dwordValue(std::string_view path,
                                                    std::string_view name) override;

  std::expected<void, WfpError> wfpOpen() override;
  void wfpClose() override;
  std::expected<WfpEnumHandle, WfpError> wfpCreateEnum() override;
  void wfpDestroyEnum(WfpEnumHandle handle) override;
  std::expected<std::vector<WfpCallout>, WfpError> wfpEnum(WfpEnumHandle handle,
                                                           std::size_t max) override;
  std::expected<std::string, WfpError> wfpProviderName(const std::string& key) override;

  PowerStatus powerStatus() override;
  std::optional<std::string> activeScheme() override;
  std::expected<std::uint32_t, std::uint32_t> readWiFiIndex(const std::string& scheme,
                                                            bool dc) override;
  std::uint32_t writeWiFiIndex(const std::string& scheme, bool dc, std::uint32_t index) override;
  std::uint32_t setActiveScheme(const std::string& scheme) override;
  std::string statusText(std::uint32_t status) override;

  std::expected<std::string, std::string> systemDirectory() override;
  std::expected<void, std::string> startProgram(const std::string& path,
                                                const std::vector<std::string>& args) override;

 private:
  std::string guidFor(const NetAdapter& a) const;

  Simulation sim_;
  std::string powerSupplyDir_;
};

}  // namespace kestru::adapters
