#include "launcher/brand/bundle.h"

#include <algorithm>

#include "launcher/brand/embedded_assets.h"
#include "launcher/internal/text/text.h"

namespace kestru::brand {

std::optional<std::string_view> Bundle::Read(std::string_view name) const {
  for (const Asset& asset : assets_) {
    if (asset.name == name) return asset.bytes;
  }
  for (const Asset& asset : assets_) {
    if (text::EqualFold(asset.name, name)) return asset.bytes;
  }
  return std::nullopt;
}

std::vector<std::string_view> Bundle::Names() const {
  std::vector<std::string_view> names;
  names.reserve(assets_.size());
  for (const Asset& asset : assets_) names.push_back(asset.name);
  std::sort(names.begin(), names.end());
  return names;
}

const Bundle& Embedded() {
  static const Bundle bundle(EmbeddedAssets());
  return bundle;
}

std::optional<std::string_view> Read(std::string_view name) { return Embedded().Read(name); }

std::vector<std::string_view> Names() { return Embedded().Names(); }

}  // namespace kestru::brand
