#include "launcher/internal/app/device_id.h"

#include <net/if.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "launcher/internal/fdio/interfaces.h"
#include "launcher/internal/text/text.h"

namespace kestru::app {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string ReadSysFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string value;
  std::getline(in, value);
  return std::string(text::TrimSpace(value));
}

bool Qualifies(const Adapter& a) {
  if (a.hardware.size() != 6 || !a.hasUnicast) return false;
  if (a.type != kAdapterEthernet && a.type != kAdapterWireless) return false;
  const std::string description = text::ToLower(a.description);
  for (std::string_view word : {"virtual", "hyper-v", "vmware", "tap-"}) {
    if (description.find(word) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::string Sha256Hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string ChosenHardwareAddress(const std::vector<Adapter>& adapters) {
  const Adapter* chosen = nullptr;
  for (const auto& a : adapters) {
    if (Qualifies(a) && (chosen == nullptr || a.index < chosen->index)) chosen = &a;
  }
  if (chosen == nullptr) return {};
  std::string out;
  for (std::size_t i = 0; i < chosen->hardware.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[chosen->hardware[i] >> 4];
    out += kHex[chosen->hardware[i] & 0xf];
  }
  return out;
}

std::string FallbackDeviceID(const AdapterSource& source) {
  auto adapters = source.List();
  if (!adapters) return {};
  return Sha256Hex(ChosenHardwareAddress(*adapters));
}

std::expected<std::vector<Adapter>, std::string> SystemAdapters::List() const {
  auto entries = fdio::ListInterfaces();
  if (!entries) return std::unexpected(entries.error());
  namespace fs = std::filesystem;
  std::vector<Adapter> adapters;
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    Adapter a{.hardware = entry.hardware, .hasUnicast = entry.hasUnicast()};
    a.index = ::if_nametoindex(name.c_str());
    const fs::path sys = fs::path("/sys/class/net") / name;
    std::error_code ec;
    const bool wireless = fs::exists(sys / "wireless", ec) || fs::exists(sys / "phy80211", ec);
    const bool ether = ReadSysFile(sys / "type") == "1";  // ARPHRD_ETHER
    a.type = wireless ? kAdapterWireless : (ether ? kAdapterEthernet : 0);
    a.description = name;
    const auto driver = fs::read_symlink(sys / "device" / "driver", ec);
    if (!ec) a.description += " " + driver.filename().string();
    const auto real = fs::canonical(sys, ec);
    if (!ec && real.string().find("/virtual/") != std::string::npos) a.description += " virtual";
    adapters.push_back(std::move(a));
  }
  return adapters;
}

}  // namespace kestru::app
