#pragma once

// The shape of `Config` applied to the merged tree: coercion of values to the
// types the model expects, and decoding of the tree into the model.

#include <expected>
#include <string>

#include "launcher/internal/config/config.h"
#include "launcher/internal/config/tree.h"

namespace kestru::config {

// Converts values of `root` (an object) in place where the model asks for
// another type: strings to booleans and numbers, numbers and booleans to
// strings. Values that do not convert are left for Decode to refuse.
void Coerce(Node& root);

// Decodes `root` into a fresh Config. Keys match member names without regard
// to letter case (an exact match first); unknown keys are ignored; a value of
// the wrong JSON type fails with a text naming the member. Values are not
// normalised.
std::expected<Config, std::string> Decode(const Node& root);

}  // namespace kestru::config
