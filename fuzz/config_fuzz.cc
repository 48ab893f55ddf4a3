// Loads arbitrary bytes as a layer of the configuration: as the brand's
// appsettings.json (over the built-in defaults, under the brand's ui.json)
// and as its ui.json. Covers the byte-order mark, comments, the JSON reader,
// case-insensitive merging, coercion and typed decoding; a loaded
// configuration then answers the questions the launcher asks of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/brand/bundle.h"
#include "launcher/internal/config/config.h"
#include "launcher/internal/config/tree.h"

namespace {

void Exercise(const kestru::config::Config& config) {
  (void)config.AllowedOrigins("https://kestru.internal");
  (void)config.ExternalLinks.Check(config.QuanDrel.WebUrl);
  for (const auto& [name, link] : config.UI.Links) (void)config.ExternalLinks.Check(link);
  (void)kestru::config::NativePath("/opt/kestru", config.QuanDrel.ControllerExe);
}

void LoadWith(const kestru::brand::Bundle& bundle) {
  if (auto loaded = kestru::config::Load("", bundle)) Exercise(loaded->config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view ui = kestru::brand::Read("ui.json").value_or("{}");

  const std::array as_settings{kestru::brand::Asset{"appsettings.json", bytes},
                               kestru::brand::Asset{"ui.json", ui}};
  LoadWith(kestru::brand::Bundle(as_settings));
  const std::array as_ui{kestru::brand::Asset{"ui.json", bytes}};
  LoadWith(kestru::brand::Bundle(as_ui));

  // Merging a layer into itself takes the path where every key already exists.
  if (auto layer = kestru::config::DecodeFile(bytes)) {
    auto target = *layer;
    kestru::config::Merge(target, std::move(*layer));
  }
  return 0;
}
