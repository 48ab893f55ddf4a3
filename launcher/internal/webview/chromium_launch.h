#pragma once

// Starting Chromium for the engine: finding the binary, the command line the
// configuration asks for, and the process with the DevTools pipe on its
// descriptors 3 and 4 and its output on a pipe of ours.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "launcher/internal/webview/engine.h"

namespace kestru::webview {

// The browser binary in `folder`, or on the path when `folder` is empty.
std::expected<std::string, std::string> FindBrowser(const std::string& folder);

// The whole command line, `browser` first.
std::vector<std::string> BrowserArgs(const std::string& browser, const EngineConfig& config);

// A started browser in a process group of its own, with our ends of its
// pipes: commands go to `toBrowser`, messages come from `fromBrowser`, and
// its standard output and error from `output`. The caller owns all three.
struct BrowserProcess {
  pid_t pid = -1;
  int toBrowser = -1;
  int fromBrowser = -1;
  int output = -1;
};

std::expected<BrowserProcess, std::string> StartBrowser(const std::string& browser,
                                                        const EngineConfig& config);

}  // namespace kestru::webview
