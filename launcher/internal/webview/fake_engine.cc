#include "launcher/internal/webview/fake_engine.h"

#include <fmt/format.h>

namespace kestru::webview {

std::expected<void, std::string> FakeEngine::Create(const EngineConfig& config, MainThread&,
                                                    EngineEvents& events) {
  log_->config = config;
  log_->calls.push_back("create");
  if (script_->createError) return std::unexpected(*script_->createError);
  log_->events = &events;
  return {};
}

void FakeEngine::Place(const Placement& placement) { log_->placements.push_back(placement); }

std::expected<void, std::string> FakeEngine::SetBackground(std::uint8_t r, std::uint8_t g,
                                                           std::uint8_t b) {
  log_->calls.push_back(fmt::format("background {} {} {}", r, g, b));
  if (script_->backgroundError) return std::unexpected(*script_->backgroundError);
  return {};
}

std::expected<void, std::string> FakeEngine::InterceptOrigin(const std::string& origin) {
  log_->calls.push_back("intercept " + origin);
  if (script_->interceptError) return std::unexpected(*script_->interceptError);
  return {};
}

std::expected<void, std::string> FakeEngine::SetUserAgent(const std::string& userAgent) {
  log_->calls.push_back("useragent " + userAgent);
  if (script_->userAgentError) return std::unexpected(*script_->userAgentError);
  return {};
}

void FakeEngine::SetZoom(double factor) { log_->calls.push_back(fmt::format("zoom {}", factor)); }

void FakeEngine::Focus() { log_->calls.push_back("focus"); }

void FakeEngine::Navigate(const std::string& url) { log_->calls.push_back("navigate " + url); }

void FakeEngine::Evaluate(const std::string& script, ErrorFn onError) {
  log_->evaluated.push_back(script);
  if (script_->evaluateError) onError(*script_->evaluateError);
}

void FakeEngine::AddInitScript(const std::string& script, ErrorFn onError) {
  log_->initScripts.push_back(script);
  if (script_->initScriptError) onError(*script_->initScriptError);
}

std::expected<void, std::string> FakeEngine::OpenDevTools() {
  log_->calls.push_back("devtools");
  if (script_->devToolsError) return std::unexpected(*script_->devToolsError);
  return {};
}

void FakeEngine::Respond(const std::string& requestId, const WebResourceResponse& response,
                         ErrorFn onError) {
  log_->responses.emplace_back(requestId, response);
  if (script_->respondError) onError(*script_->respondError);
}

void FakeEngine::Continue(const std::string& requestId) { log_->continued.push_back(requestId); }

void FakeEngine::CaptureScreenshot(ScreenshotFn done) {
  log_->calls.push_back("screenshot");
  done(script_->screenshot);
}

}  // namespace kestru::webview
