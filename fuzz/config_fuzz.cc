// Loads arbitrary bytes as a layer of the configuration: as the brand's
// appsettings.json (over the built-in defaults, under the brand's ui.json)
// and as its ui.json. Covers the byte-order mark, comments, the JSON reader,
// case-insensitive merging, coercion and typed decoding; a loaded
// configuration then answers the questions the launcher asks of it.
//
// The file reader is our own, so it is also held against an independent one:
// a text that is a strict JSON object must decode to the same tree (same
// members in the same order, a repeated key keeping its first place and its
// last value, numbers of the same value, strings of the same bytes).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "launcher/brand/bundle.h"
#include "launcher/internal/config/config.h"
#include "launcher/internal/config/tree.h"

namespace {

using Strict = nlohmann::ordered_json;

// Our reader refuses deeper nesting on purpose; the other one does not.
constexpr int kComparableDepth = 200;

int Depth(const Strict& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, Depth(item));
  }
  return value.is_structured() ? deepest + 1 : 0;
}

bool Same(const kestru::config::Node& ours, const Strict& theirs) {
  using Kind = kestru::config::Node::Kind;
  switch (ours.kind) {
    case Kind::kNull:
      return theirs.is_null();
    case Kind::kBool:
      return theirs.is_boolean() && theirs.get<bool>() == ours.boolean;
    case Kind::kString:
      return theirs.is_string() && theirs.get_ref<const std::string&>() == ours.text;
    case Kind::kNumber:
      return theirs.is_number() && std::strtod(ours.text.c_str(), nullptr) == theirs.get<double>();
    case Kind::kArray:
      if (!theirs.is_array() || theirs.size() != ours.items.size()) return false;
      for (std::size_t i = 0; i < ours.items.size(); ++i) {
        if (!Same(ours.items[i], theirs[i])) return false;
      }
      return true;
    case Kind::kObject: {
      if (!theirs.is_object() || theirs.size() != ours.members.size()) return false;
      std::size_t i = 0;
      for (const auto& [key, value] : theirs.items()) {
        if (ours.members[i].key != key || !Same(ours.members[i].value, value)) return false;
        ++i;
      }
      return true;
    }
  }
  return false;
}

void CompareWithStrictReader(std::string_view bytes) {
  const Strict strict = Strict::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (strict.is_discarded() || !strict.is_object() || Depth(strict) > kComparableDepth) return;
  const auto ours = kestru::config::DecodeFile(bytes);
  if (!ours) {
    std::fprintf(stderr, "a strict JSON object was refused: %s\n", ours.error().c_str());
    std::abort();
  }
  if (!Same(*ours, strict)) {
    std::fprintf(stderr, "a strict JSON object decoded to another tree\n");
    std::abort();
  }
}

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

  CompareWithStrictReader(bytes);

  // Merging a layer into itself takes the path where every key already exists.
  if (auto layer = kestru::config::DecodeFile(bytes)) {
    auto target = *layer;
    kestru::config::Merge(target, std::move(*layer));
  }
  return 0;
}
