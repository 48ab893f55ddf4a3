#include "launcher/internal/pages/pages.h"

#include <array>
#include <utility>

#include "launcher/internal/i18n/catalog.h"
#include "launcher/internal/text/text.h"
#include "launcher/internal/url/url.h"

namespace kestru::pages {
namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// The first value of query parameter `name`, empty when missing.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = url::QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    auto value = url::QueryUnescape(pair.substr(eq + 1));
    return value ? *value : std::string{};
  }
  return {};
}

std::string RefreshMeta(std::string_view address) {
  if (address.empty()) return {};
  return "<meta http-equiv=\"refresh\" content=\"0;url=" + EscapeHTML(address) + "\">";
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

Renderer::Renderer(const i18n::Catalog& messages, std::string background, std::string title,
                   BundleReader read)
    : messages_(messages),
      background_(background.empty() ? "#000000" : std::move(background)),
      title_(std::move(title)),
      read_(std::move(read)) {}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ContentTypeOf(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = text::ToLower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::string Renderer::Splash() const {
  std::string image;
  for (std::string_view name : {"splashscreen.jpg", "splashscreen.png", "SplashScreen.jpg"}) {
    if (read_(name)) {
      image = "<img src=\"/" + EscapeHTML(name) + "\" alt=\"\">";
      break;
    }
  }
  const std::string bg = EscapeHTML(background_);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + EscapeHTML(title_) +
         "</title><style>html,body{margin:0;height:100%;background:" + bg +
         ";overflow:hidden}body{display:flex;align-items:center;justify-content:center}"
         "img{max-width:100%;max-height:100%;object-fit:contain}</style></head><body>" +
         image + "</body></html>";
}

std::string Renderer::Loading(std::string_view address) const {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">" + RefreshMeta(address) +
         "</head><body style=\"background-color:" + EscapeHTML(background_) +
         "\"></body></html>";
}

std::string Renderer::Waiting(std::string_view address) const {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">" +
         RefreshMeta(address) +
         "<title></title><link rel=\"stylesheet\" href=\"/WaitingHtmlStyle.css\"></head>"
         "<body><div class=\"content1\"><div class=\"content2\"><div class=\"logo\"></div>"
         "<div class=\"message\"></div></div></div></body></html>";
}

std::string Renderer::ErrorPage(std::string_view kind) const {
  const bool network = kind == "network";
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title></title>"
         "<link rel=\"stylesheet\" href=\"/ErrorHtmlStyle.css\"><script>"
         "function doRestart() { window.quandrel && quandrel.support.cleanRestartQuandrel(); }\n"
         "function visitPage(url) { window.quandrel && quandrel.browser.launchDefaultBrowser(url); }"
         "</script></head><body><div class=\"content\"><h1>" +
         EscapeHTML(messages_.Text("ErrorHeaderLine")) + "</h1><p class=\"line1\">" +
         messages_.HTML(network ? "ErrorUrlNotFoundLine1" : "ErrorGenericLine1") +
         "</p><p class=\"line2\">" +
         messages_.HTML(network ? "ErrorUrlNotFoundLine2" : "ErrorGenericLine2") +
         "</p><div class=\"button\"><button onclick=\"doRestart()\">" +
         EscapeHTML(messages_.Text("RestartButton")) + "</button></div></div></body></html>";
}

std::optional<Page> Renderer::Render(std::string_view address) const {
  auto parsed = url::Parse(address);
  if (!parsed) return std::nullopt;
  const std::string path = text::ToLower(parsed->path);
  const auto html = [](std::string body) { return Page{std::move(body), std::string(kHtmlType)}; };
  if (path == "/error.html") return html(ErrorPage(QueryValue(parsed->query, "kind")));
  if (path == "/splash.html") return html(Splash());
  if (path == "/loading.html") return html(Loading(QueryValue(parsed->query, "url")));
  if (path == "/waiting.html") return html(Waiting(""));
  if (path == "/loadingandwaiting.html") return html(Waiting(QueryValue(parsed->query, "url")));

  // A brand file, named by the last path segment.
  std::string_view segment = parsed->path;
  while (segment.size() > 1 && segment.back() == '/') segment.remove_suffix(1);
  std::string name;
  if (segment.empty()) {
    name = ".";
  } else if (segment == "/") {
    name = "/";
  } else {
    auto unescaped = url::PathUnescape(segment.substr(segment.rfind('/') + 1));
    if (!unescaped) return std::nullopt;
    name = *unescaped;
  }
  if (EndsWithFold(name, ".json") || EndsWithFold(name, ".resx")) return std::nullopt;
  const auto bytes = read_(name);
  if (!bytes) return std::nullopt;
  return Page{std::string(*bytes), ContentTypeOf(name)};
}

std::string ProcessURL(std::string_view raw, const config::Config& cfg) {
  const std::string_view trimmed = text::TrimSpace(raw);
  const auto& scheme = cfg.QuanDrel.UrlScheme;
  const auto& host = cfg.QuanDrel.UrlHost;
  const auto& custom = cfg.UI.CustomUrlProtocol;
  if (trimmed.empty() || scheme.empty() || host.empty() || custom.TargetSchemeAndHost.empty() ||
      custom.ValidPaths.empty()) {
    return {};
  }
  auto parsed = url::Parse(trimmed);
  if (!parsed || !text::EqualFold(parsed->scheme, scheme) ||
      !text::EqualFold(parsed->Hostname(), host)) {
    return {};
  }
  bool accepted = false;
  for (const auto& fragment : custom.ValidPaths) {
    if (!fragment.empty() && trimmed.find(fragment) != std::string_view::npos) {
      accepted = true;
      break;
    }
  }
  if (!accepted) return {};
  auto target = url::Parse(custom.TargetSchemeAndHost);
  if (!target || target->scheme.empty()) return {};
  parsed->scheme = target->scheme;
  parsed->host = target->host;
  parsed->port = target->port;
  parsed->hasAuthority = true;
  return parsed->String();
}

std::string Internal(std::string_view path_and_query) {
  return std::string(kInternalOrigin) + std::string(path_and_query);
}

std::string LoadingPath(std::string_view address) {
  return "/loading.html?url=" + url::QueryEscape(address);
}

std::string LoadingAndWaitingPath(std::string_view address) {
  return "/loadingandwaiting.html?url=" + url::QueryEscape(address);
}

bool IsInternal(std::string_view address) {
  return text::ToLower(address.substr(0, kInternalOrigin.size())) == kInternalOrigin;
}

}  // namespace kestru::pages
