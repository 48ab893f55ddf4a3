#pragma once

// A system whose network facts are plain fields and whose registry,
// filtering platform and power come from a simulation fixture, for tests of
// the logic above the seam.

#include <string_view>

#include "launcher/internal/adapters/simulation.h"
#include "launcher/internal/adapters/system.h"

namespace kestru::adapters {

class FakeSystem final : public System {
 public:
  explicit FakeSystem(std::string_view fixture = "{}") : sim(Simulation::FromText(fixture)) {}

  std::expected<std::vector<NetAdapter>, std::string> list = std::vector<NetAdapter>{};
  std::optional<std::uint32_t> best;
  std::expected<std::vector<IfRow>, std::string> rows = std::vector<IfRow>{};
  std::map<std::string, AdapterWiFi> wlan;
  std::map<std::uint32_t, DevicePower> device;  // by interface index
  PowerStatus power;
  Simulation sim;

  std::expected<std::vector<NetAdapter>, std::string> adapterList() override { return list; }
  std::optional<std::uint32_t> bestInterface(std::string_view) override { return best; }
  std::expected<std::vector<IfRow>, std::string> ifTable() override { return rows; }
  std::map<std::string, AdapterWiFi> wlanInfo() override { return wlan; }
  DevicePower devicePower(const NetAdapter& a) override {
    auto it = device.find(a.index);
    return it == device.end() ? DevicePower{} : it->second;
  }
  std::expected<std::vector<std::string>, RegError> subkeys(std::string_view p) override {
    return sim.subkeys(p);
  }
  bool keyExists(std::string_view p) override { return sim.keyExists(p); }
  std::expected<std::string, RegError> stringValue(std::string_view p,
                                                   std::string_view n) override {
    return sim.stringValue(p, n);
  }
  std::expected<std::uint32_t, RegError> dwordValue(std::string_view p,
                                                    std::string_view n) override {
    return sim.dwordValue(p, n);
  }
  std::expected<void, WfpError> wfpOpen() override { return sim.wfpOpen(); }
  void wfpClose() override { sim.wfpClose(); }
  std::expected<WfpEnumHandle, WfpError> wfpCreateEnum() override { return sim.wfpCreateEnum(); }
  void wfpDestroyEnum(WfpEnumHandle h) override { sim.wfpDestroyEnum(h); }
  std::expected<std::vector<WfpCallout>, WfpError> wfpEnum(WfpEnumHandle h,
                                                           std::size_t max) override {
    return sim.wfpEnum(h, max);
  }
  std::expected<std::string, WfpError> wfpProviderName(const std::string& k) override {
    return sim.wfpProviderName(k);
  }
  PowerStatus powerStatus() override {
    PowerStatus s = power;
    if (!s.onBattery) s.onBattery = sim.onBattery();
    if (!s.batterySaver) s.batterySaver = sim.batterySaver();
    return s;
  }
  std::optional<std::string> activeScheme() override { return sim.activeScheme(); }
  std::expected<std::uint32_t, std::uint32_t> readWiFiIndex(const std::string& s,
                                                            bool dc) override {
    ++reads;
    return sim.readWiFiIndex(s, dc);
  }
  std::uint32_t writeWiFiIndex(const std::string& s, bool dc, std::uint32_t i) override {
    writes.push_back({dc, i});
    return sim.writeWiFiIndex(s, dc, i);
  }
  std::uint32_t setActiveScheme(const std::string& s) override { return sim.setActiveScheme(s); }
  std::string statusText(std::uint32_t status) override {
    return status == 5 ? "Access is denied." : "status " + std::to_string(status);
  }
  std::expected<std::string, std::string> systemDirectory() override {
    return sim.systemDirectory();
  }
  std::expected<void, std::string> startProgram(const std::string& p,
                                                const std::vector<std::string>& a) override {
    return sim.startProgram(p, a);
  }

  struct Write {
    bool dc;
    std::uint32_t index;
    friend bool operator==(const Write&, const Write&) = default;
  };
  std::vector<Write> writes;
  int reads = 0;
};

}  // namespace kestru::adapters
