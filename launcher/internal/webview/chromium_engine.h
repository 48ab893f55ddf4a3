#pragma once

// The Linux engine: Chromium started with --remote-debugging-pipe and driven
// over the DevTools protocol. Init scripts become scripts evaluated on new
// documents, web messages a binding behind window.chrome.webview.postMessage,
// the internal pages origin an intercepted fetch answered by the view.

#include <memory>

#include "launcher/internal/webview/engine.h"

namespace kestru::webview {

std::unique_ptr<Engine> NewChromiumEngine();

// The browser's process id while it runs (tests use it to stop the browser);
// -1 for engines of another kind or before Create.
int BrowserProcessId(const Engine& engine);

}  // namespace kestru::webview
