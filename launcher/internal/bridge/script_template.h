#pragma once

// The injected script (bridge.js) as built into the program; its definition
// is generated from the file at build time (see embed_script.cmake).

#include <string_view>

namespace kestru::bridge {

std::string_view ScriptTemplate();

}  // namespace kestru::bridge
