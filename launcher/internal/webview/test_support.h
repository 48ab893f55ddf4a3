#pragma once

// What a test, a benchmark or a development run gives the real browser so
// that it never leaves loopback and never touches the machine's own
// browser state. The product passes none of these: tests put them in their
// override file's `WebView.AdditionalBrowserArgs` or in ViewSetup::BrowserArgs.

#include <string>
#include <vector>

namespace kestru::webview::testing {

// Every name resolves to nothing except loopback (and the hosts of
// `alsoReachable`, such as a namespace address that stands for a public
// host); no background requests, updates, sync or QUIC; no first-run or
// default-browser prompts; no GPU or sandbox (test machines run as root and
// without a GPU). `headless` adds the headless switch; a headed run under a
// virtual display leaves it out.
inline std::vector<std::string> IsolationArgs(bool headless = true,
                                              const std::vector<std::string>& alsoReachable = {}) {
  std::vector<std::string> args;
  if (headless) args.emplace_back("--headless=new");
  for (const char* arg : {
           "--no-sandbox",
           "--disable-gpu",
           "--no-first-run",
           "--no-default-browser-check",
           "--disable-background-networking",
           "--disable-component-update",
           "--disable-sync",
           "--disable-quic",
       }) {
    args.emplace_back(arg);
  }
  std::string rules = "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1";
  for (const auto& host : alsoReachable) rules += ", EXCLUDE " + host;
  args.push_back(std::move(rules));
  return args;
}

}  // namespace kestru::webview::testing
