#include "launcher/internal/netcheck/netcheck.h"

#include <algorithm>
#include <string>

#include "launcher/internal/netcheck/dial.h"
#include "launcher/internal/url/url.h"

namespace kestru::netcheck {

bool AnyExternalUp(const std::vector<Interface>& interfaces) {
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [](const Interface& i) { return i.up && !i.loopback; });
}

Checker::Checker(std::shared_ptr<const InterfaceSource> interfaces, CheckerOptions options)
    : interfaces_(std::move(interfaces)), options_(std::move(options)), http_(options_.http) {}

bool Checker::NetworkAvailable() const {
  const auto list = interfaces_->List();
  // Not knowing is no reason to hold the launcher back.
  if (!list) return true;
  return AnyExternalUp(*list);
}

bool Checker::TestConnection(const ctx::Context& ctx, std::string_view text) const {
  if (!NetworkAvailable()) return false;
  const auto parsed = url::Parse(text);
  if (!parsed) return true;
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return true;
  }
  const auto answer = http_.Get(ctx, std::string(text), {"Cache-Control: no-cache"});
  return answer.has_value();
}

bool Checker::WaitForConnection(const ctx::Context& ctx, std::string_view url) const {
  for (;;) {
    if (TestConnection(ctx, url)) return true;
    if (ctx.WaitFor(options_.retryInterval)) return false;
  }
}

bool Checker::Reachable(std::string_view url) const {
  const auto target = DialTargetOf(url);
  if (!target) return false;
  return DialTcp(*target, options_.dialLimit, options_.resolve).has_value();
}

const Checker& DefaultChecker() {
  static const Checker checker;
  return checker;
}

bool NetworkAvailable() { return DefaultChecker().NetworkAvailable(); }
bool TestConnection(const ctx::Context& ctx, std::string_view url) {
  return DefaultChecker().TestConnection(ctx, url);
}
bool WaitForConnection(const ctx::Context& ctx, std::string_view url) {
  return DefaultChecker().WaitForConnection(ctx, url);
}
bool Reachable(std::string_view url) { return DefaultChecker().Reachable(url); }

}  // namespace kestru::netcheck
