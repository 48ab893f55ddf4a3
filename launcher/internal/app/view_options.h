#pragma once

// The web view's options as the configuration gives them: one source for the
// launcher's window and for anything that must draw its pages the same way.

#include <string>

#include "launcher/internal/config/config.h"
#include "launcher/internal/webview/view.h"

namespace kestru::app {

// Headless is left at its default; whether a display is present is the
// caller's to say.
webview::ViewSetup ViewOptions(const config::Config& cfg, const std::string& dataPath);

}  // namespace kestru::app
