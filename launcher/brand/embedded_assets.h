#pragma once

// The table of built-in assets; its definition is generated at build time
// from the files of launcher/assets (see embed_assets.cmake).

#include <span>

#include "launcher/brand/bundle.h"

namespace kestru::brand {

std::span<const Asset> EmbeddedAssets();

}  // namespace kestru::brand
