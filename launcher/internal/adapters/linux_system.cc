#include "launcher/internal/adapters/linux_system.h"

#include <fmt/format.h>

#include <cstring>

#include "launcher/internal/adapters/linux_net.h"
#include "launcher/internal/adapters/wifi.h"

namespace kestru::adapters {

LinuxSystem::LinuxSystem(Simulation sim, std::string powerSupplyDir)
    : sim_(std::move(sim)), powerSupplyDir_(std::move(powerSupplyDir)) {}

std::string LinuxSystem::guidFor(const NetAdapter& a) const {
  if (auto g = sim_.guidOf(a.friendlyName)) return *g;
  // Links have no GUID; one made from the index keeps the key stable for
  // the link's life.
  return fmt::format("{{00000000-0000-0000-0000-{:012x}}}", a.index);
}

std::expected<std::vector<NetAdapter>, std::string> LinuxSystem::adapterList() {
  auto list = linuxnet::links();
  if (!list) return list;
  for (auto& a : *list) a.guid = guidFor(a);
  return list;
}

std::optional<std::uint32_t> LinuxSystem::bestInterface(std::string_view ipv4) {
  return linuxnet::bestInterface(ipv4);
}

std::expected<std::vector<IfRow>, std::string> LinuxSystem::ifTable() {
  auto rows = linuxnet::ifTable();
  if (!rows) return rows;
  for (auto& d : sim_.filterInterfaces()) rows->push_back({0, d, true, {}});
  return rows;
}

std::map<std::string, AdapterWiFi> LinuxSystem::wlanInfo() {
  std::map<std::string, AdapterWiFi> out;
  auto links = wifi::query();
  if (links.empty()) return out;
  auto list = linuxnet::links();
  if (!list) return out;
  for (auto& a : *list) {
    if (auto it = links.find(a.index); it != links.end()) {
      std::string guid = guidFor(a);
      for (auto& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.emplace(std::move(guid), it->second);
    }
  }
  return out;
}

DevicePower LinuxSystem::devicePower(const NetAdapter& a) {
  DevicePower out = linuxnet::devicePower(a.friendlyName, a.index);
  if (a.ifType == iftype::kWiFi) out.wifiPowerSave = wifi::powerSave(a.index);
  return out;
}

std::expected<std::vector<std::string>, RegError> LinuxSystem::subkeys(std::string_view p) {
  return sim_.subkeys(p);
}
bool LinuxSystem::keyExists(std::string_view p) { return sim_.keyExists(p); }
std::expected<std::string, RegError> LinuxSystem::stringValue(std::string_view p,
                                                              std::string_view n) {
  return sim_.stringValue(p, n);
}
std::expected<std::uint32_t, RegError> LinuxSystem::dwordValue(std::string_view p,
                                                               std::string_view n) {
  return sim_.dwordValue(p, n);
}

std::expected<void, WfpError> LinuxSystem::wfpOpen() { return sim_.wfpOpen(); }
void LinuxSystem::wfpClose() { sim_.wfpClose(); }
std::expected<WfpEnumHandle, WfpError> LinuxSystem::wfpCreateEnum() { return sim_.wfpCreateEnum(); }
void LinuxSystem::wfpDestroyEnum(WfpEnumHandle h) { sim_.wfpDestroyEnum(h); }
std::expected<std::vector<WfpCallout>, WfpError> LinuxSystem::wfpEnum(WfpEnumHandle h,
                                                                      std::size_t max) {
  return sim_.wfpEnum(h, max);
}
std::expected<std::string, WfpError> LinuxSystem::wfpProviderName(const std::string& key) {
  return sim_.wfpProviderName(key);
}

PowerStatus LinuxSystem::powerStatus() {
  PowerStatus s;
  s.onBattery = sim_.onBattery();
  if (!s.onBattery) s.onBattery = linuxnet::onBattery(powerSupplyDir_);
  s.batterySaver = sim_.batterySaver();
  return s;
}
std::optional<std::string> LinuxSystem::activeScheme() { return sim_.activeScheme(); }
std::expected<std::uint32_t, std::uint32_t> LinuxSystem::readWiFiIndex(const std::string& s,
                                                                       bool dc) {
  return sim_.readWiFiIndex(s, dc);
}
std::uint32_t LinuxSystem::writeWiFiIndex(const std::string& s, bool dc, std::uint32_t i) {
  return sim_.writeWiFiIndex(s, dc, i);
}
std::uint32_t LinuxSystem::setActiveScheme(const std::string& s) { return sim_.setActiveScheme(s); }

std::string LinuxSystem::statusText(std::uint32_t status) {
  switch (status) {
    case 2:
      return "The system cannot find the file specified.";
    case 5:
      return "Access is denied.";
    default:
      return fmt::format("status {}", status);
  }
}

std::expected<std::string, std::string> LinuxSystem::systemDirectory() {
  return sim_.systemDirectory();
}
std::expected<void, std::string> LinuxSystem::startProgram(const std::string& path,
                                                           const std::vector<std::string>& args) {
  return sim_.startProgram(path, args);
}

}  // namespace kestru::adapters
