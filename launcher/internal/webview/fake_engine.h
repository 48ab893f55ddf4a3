#pragma once

// An in-memory engine for tests of the view and of its users: records every
// call and lets the test play the browser's events.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/internal/webview/engine.h"

namespace kestru::webview {

class FakeEngine final : public Engine {
 public:
  struct Log {
    std::vector<std::string> calls;  // "navigate https://x", "zoom 1.5", ...
    std::vector<Placement> placements;
    std::vector<std::pair<std::string, WebResourceResponse>> responses;
    std::vector<std::string> continued;
    std::vector<std::string> evaluated;
    std::vector<std::string> initScripts;
    std::optional<EngineConfig> config;
    // The view's side of the engine, for playing the browser's events.
    EngineEvents* events = nullptr;
  };
  // Failures to play: every call the real engine can fail fails here with
  // the given text.
  struct Script {
    std::optional<std::string> createError;
    std::optional<std::string> backgroundError;
    std::optional<std::string> interceptError;
    std::optional<std::string> userAgentError;
    std::optional<std::string> initScriptError;
    std::optional<std::string> devToolsError;
    std::optional<std::string> respondError;
    std::optional<std::string> evaluateError;
    std::expected<std::string, std::string> screenshot = std::string("\x89PNG fake");
  };

  // The log and the script outlive the engine (the view owns it).
  FakeEngine(std::shared_ptr<Log> log, std::shared_ptr<Script> script)
      : log_(std::move(log)), script_(std::move(script)) {}

  void SetSource(std::string url) { source_ = std::move(url); }

  std::expected<void, std::string> Create(const EngineConfig& config, MainThread& main,
                                          EngineEvents& events) override;
  void Place(const Placement& placement) override;
  std::expected<void, std::string> SetBackground(std::uint8_t r, std::uint8_t g,
                                                 std::uint8_t b) override;
  std::expected<void, std::string> InterceptOrigin(const std::string& origin) override;
  std::expected<void, std::string> SetUserAgent(const std::string& userAgent) override;
  void SetZoom(double factor) override;
  void Focus() override;
  void Navigate(const std::string& url) override;
  void Evaluate(const std::string& script, ErrorFn onError) override;
  void AddInitScript(const std::string& script, ErrorFn onError) override;
  std::expected<void, std::string> OpenDevTools() override;
  void Respond(const std::string& requestId, const WebResourceResponse& response,
               ErrorFn onError) override;
  void Continue(const std::string& requestId) override;
  std::string Source() const override { return source_; }
  void CaptureScreenshot(ScreenshotFn done) override;

 private:
  std::shared_ptr<Log> log_;
  std::shared_ptr<Script> script_;
  std::string source_;
};

}  // namespace kestru::webview
