#include <fmt/format.h>

#include <algorithm>

#include "launcher/internal/config/config.h"
#include "launcher/internal/text/text.h"

namespace kestru::config {
namespace {

// Entries trimmed of white space and of trailing ":" and "/", lower-cased,
// empty ones dropped: "HTTP://" and "http" name the same scheme.
std::vector<std::string> NormaliseSchemes(const std::vector<std::string>& entries) {
  std::vector<std::string> schemes;
  for (const std::string& entry : entries) {
    std::string_view scheme = text::TrimSpace(entry);
    while (!scheme.empty() && (scheme.back() == ':' || scheme.back() == '/')) {
      scheme.remove_suffix(1);
    }
    if (!scheme.empty()) schemes.push_back(text::ToLower(scheme));
  }
  return schemes;
}

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Without any configured list only the web and mail schemes open: a page
// must not be able to hand the desktop an arbitrary protocol handler.
bool DefaultAllowed(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

std::string Origin(std::string_view text) { return url::Origin(text); }

std::vector<std::string> Config::AllowedOrigins(std::string_view internal_origin) const {
  std::vector<std::string> origins;
  const auto add = [&](std::string_view candidate) {
    std::string origin = Origin(candidate);
    if (!origin.empty() && !Contains(origins, origin)) origins.push_back(std::move(origin));
  };
  add(internal_origin);
  add(QuanDrel.WebUrl);
  add(QuanDrel.LocalUrl);
  add(UI.CustomUrlProtocol.TargetSchemeAndHost);
  for (const std::string& entry : WebView.AllowedOrigins) add(entry);
  return origins;
}

std::expected<url::Url, std::string> ExternalLinksSection::Check(std::string_view link) const {
  const std::string_view trimmed = text::TrimSpace(link);
  auto parsed = url::Parse(trimmed);
  if (!parsed) return std::unexpected(parsed.error());

  std::string scheme = text::ToLower(parsed->scheme);
  if (scheme.empty()) {
    return std::unexpected(fmt::format("link {} has no URI scheme", text::Quote(trimmed)));
  }
  // "C:\..." parses with the drive letter as its scheme.
  if (scheme.size() == 1) scheme = "file";

  const auto allowed = NormaliseSchemes(AllowedSchemes);
  const auto blocked = NormaliseSchemes(BlockedSchemes);
  if (Contains(blocked, scheme)) {
    return std::unexpected(fmt::format("link scheme {} is blocked", text::Quote(scheme)));
  }
  bool ok;
  if (!allowed.empty()) {
    ok = Contains(allowed, scheme) || Contains(allowed, "*");
  } else if (!blocked.empty()) {
    ok = scheme != "file";
  } else {
    ok = DefaultAllowed(scheme);
  }
  if (!ok)
    return std::unexpected(fmt::format("link scheme {} is not allowed", text::Quote(scheme)));
  return std::move(*parsed);
}

}  // namespace kestru::config
