#include "launcher/internal/config/schema.h"

#include <fmt/format.h>

#include <charconv>
#include <concepts>
#include <type_traits>

#include "launcher/internal/text/text.h"

namespace kestru::config {
namespace {

// The JSON name and member of every field, in declaration order.

template <typename F>
void Fields(GuiConfigSection& s, F&& f) {
  f("AuthUsername", s.AuthUsername);
  f("AuthPassword", s.AuthPassword);
  f("HJKey", s.HJKey);
  f("BrandingUsername", s.BrandingUsername);
  f("BrandingPassword", s.BrandingPassword);
  f("SurveyUsername", s.SurveyUsername);
  f("SurveyPassword", s.SurveyPassword);
  f("SupportUsername", s.SupportUsername);
  f("SupportPassword", s.SupportPassword);
  f("SupportLogUrl", s.SupportLogUrl);
  f("FAPIUrl", s.FAPIUrl);
  f("RecordUrl", s.RecordUrl);
  f("SpinnerColor", s.SpinnerColor);
  f("GA4Key", s.GA4Key);
  f("MPKey", s.MPKey);
  f("ClientID", s.ClientID);
  f("FirstRunUrl", s.FirstRunUrl);
  f("UsingOAuth", s.UsingOAuth);
  f("RazerClientID", s.RazerClientID);
  f("ShowUserDetails", s.ShowUserDetails);
  f("CopyrightNotice", s.CopyrightNotice);
  f("Brand", s.Brand);
}

template <typename F>
void Fields(QuanDrelSection& s, F&& f) {
  f("LocalUrl", s.LocalUrl);
  f("WebUrl", s.WebUrl);
  f("Debug", s.Debug);
  f("MinFormWidth", s.MinFormWidth);
  f("MinFormHeight", s.MinFormHeight);
  f("TitleText", s.TitleText);
  f("ControllerExe", s.ControllerExe);
  f("ControllerArgs", s.ControllerArgs);
  f("ControllerShellVisible", s.ControllerShellVisible);
  f("UserAgent", s.UserAgent);
  f("Tenant", s.Tenant);
  f("UrlScheme", s.UrlScheme);
  f("UrlHost", s.UrlHost);
  f("ConnectionCheckLoop", s.ConnectionCheckLoop);
  f("ConnectionCheckUrl", s.ConnectionCheckUrl);
  f("UILoadAcknowledgeSec", s.UILoadAcknowledgeSec);
  f("GuiConfig", s.GuiConfig);
}

template <typename F>
void Fields(GrpcSection& s, F&& f) {
  f("IPAddress", s.IPAddress);
  f("Ports", s.Ports);
}

template <typename F>
void Fields(CrashSection& s, F&& f) {
  f("Username", s.Username);
  f("Password", s.Password);
  f("CrashCan", s.CrashCan);
}

template <typename F>
void Fields(SupportSection& s, F&& f) {
  f("Username", s.Username);
  f("Password", s.Password);
  f("LogFileCan", s.LogFileCan);
}

template <typename F>
void Fields(ServicesSection& s, F&& f) {
  f("Grpc", s.Grpc);
  f("Crash", s.Crash);
  f("Support", s.Support);
}

template <typename F>
void Fields(LoggingSection& s, F&& f) {
  f("Level", s.Level);
  f("Encrypt", s.Encrypt);
  f("RetentionDays", s.RetentionDays);
  f("MaxFileBytes", s.MaxFileBytes);
}

template <typename F>
void Fields(WebViewSection& s, F&& f) {
  f("LegacyShim", s.LegacyShim);
  f("AllowedOrigins", s.AllowedOrigins);
  f("DevTools", s.DevTools);
  f("DisableGpu", s.DisableGpu);
  f("AdditionalBrowserArgs", s.AdditionalBrowserArgs);
  f("BrowserPath", s.BrowserPath);
  f("ZoomFactor", s.ZoomFactor);
  f("ClearHttpCacheOnStart", s.ClearHttpCacheOnStart);
}

template <typename F>
void Fields(MainFormSection& s, F&& f) {
  f("AppName", s.AppName);
  f("LogFolderName", s.LogFolderName);
  f("WindowText", s.WindowText);
  f("TrayIconTooltip", s.TrayIconTooltip);
  f("IgnoreBrowserLoadError", s.IgnoreBrowserLoadError);
  f("LoadingBackgroundColor", s.LoadingBackgroundColor);
}

template <typename F>
void Fields(TrayMenuSection& s, F&& f) {
  f("AppName", s.AppName);
  f("ItemOpenVisible", s.ItemOpenVisible);
  f("ItemSeparator1Visible", s.ItemSeparator1Visible);
  f("ItemRestartVisible", s.ItemRestartVisible);
  f("ItemExitVisible", s.ItemExitVisible);
}

template <typename F>
void Fields(CustomUrlProtocolSection& s, F&& f) {
  f("TargetSchemeAndHost", s.TargetSchemeAndHost);
  f("ValidPaths", s.ValidPaths);
}

template <typename F>
void Fields(UISection& s, F&& f) {
  f("MainForm", s.MainForm);
  f("TrayMenu", s.TrayMenu);
  f("CustomUrlProtocol", s.CustomUrlProtocol);
  f("Links", s.Links);
}

template <typename F>
void Fields(AppSection& s, F&& f) {
  f("InstanceGuid", s.InstanceGuid);
}

template <typename F>
void Fields(WindowSection& s, F&& f) {
  f("DarkTitleBar", s.DarkTitleBar);
  f("TitleBarColor", s.TitleBarColor);
  f("TitleBarTextColor", s.TitleBarTextColor);
}

template <typename F>
void Fields(OverlaySection& s, F&& f) {
  f("Enabled", s.Enabled);
  f("Ports", s.Ports);
}

template <typename F>
void Fields(ExternalLinksSection& s, F&& f) {
  f("AllowedSchemes", s.AllowedSchemes);
  f("BlockedSchemes", s.BlockedSchemes);
}

template <typename F>
void Fields(DiagnosticsSection& s, F&& f) {
  f("NodeDirectoryUrl", s.NodeDirectoryUrl);
  f("PathToolCertFile", s.PathToolCertFile);
  f("PathToolKeyFile", s.PathToolKeyFile);
  f("PathToolCaFile", s.PathToolCaFile);
  f("StunServers", s.StunServers);
  f("StunFallback", s.StunFallback);
  f("SsdpAddress", s.SsdpAddress);
  f("SystemSimulationFile", s.SystemSimulationFile);
}

template <typename F>
void Fields(Config& s, F&& f) {
  f("QuanDrel", s.QuanDrel);
  f("Services", s.Services);
  f("Logging", s.Logging);
  f("WebView", s.WebView);
  f("UI", s.UI);
  f("App", s.App);
  f("Window", s.Window);
  f("Overlay", s.Overlay);
  f("ExternalLinks", s.ExternalLinks);
  f("Diagnostics", s.Diagnostics);
}

template <typename T>
concept Structure = requires(T& t) {
  Fields(t, [](std::string_view, auto&) {});
};

template <typename T>
concept Number = (std::integral<T> && !std::same_as<T, bool>) || std::floating_point<T>;

using StringMap = std::map<std::string, std::string>;

template <typename T>
struct Tag {};

// ---- Coercion --------------------------------------------------------------

bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  const auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    if (!digit(++i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

void CoerceAs(Node& node, Tag<std::string>) {
  if (node.kind == Node::Kind::kNumber) {
    node = Node::String(std::move(node.text));
  } else if (node.kind == Node::Kind::kBool) {
    node = Node::String(node.boolean ? "true" : "false");
  }
}

void CoerceAs(Node& node, Tag<bool>) {
  if (node.kind != Node::Kind::kString) return;
  const std::string_view s = text::TrimSpace(node.text);
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) {
      node = Node::Bool(true);
      return;
    }
  }
  for (std::string_view no : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) {
      node = Node::Bool(false);
      return;
    }
  }
}

template <Number T>
void CoerceAs(Node& node, Tag<T>) {
  if (node.kind != Node::Kind::kString) return;
  const std::string_view s = text::TrimSpace(node.text);
  if (s.empty()) {
    node = Node::Number("0");
  } else if (IsJsonNumber(s)) {
    node = Node::Number(std::string(s));
  }
}

void CoerceAs(Node& node, Tag<StringMap>) {
  if (!node.is_object()) return;
  for (Member& member : node.members) CoerceAs(member.value, Tag<std::string>{});
}

template <typename T>
void CoerceAs(Node& node, Tag<std::vector<T>>);
template <typename T>
void CoerceAs(Node& node, Tag<std::optional<T>>);
template <Structure T>
void CoerceAs(Node& node, Tag<T>);

template <typename T>
void CoerceAs(Node& node, Tag<std::vector<T>>) {
  if (node.kind != Node::Kind::kArray) return;
  for (Node& item : node.items) CoerceAs(item, Tag<T>{});
}

template <typename T>
void CoerceAs(Node& node, Tag<std::optional<T>>) {
  CoerceAs(node, Tag<T>{});
}

template <Structure T>
void CoerceAs(Node& node, Tag<T>) {
  if (!node.is_object()) return;
  T shape{};
  Fields(shape, [&](std::string_view name, auto& field) {
    using Field = std::remove_cvref_t<decltype(field)>;
    for (Member& member : node.members) {
      if (text::EqualFold(member.key, name)) CoerceAs(member.value, Tag<Field>{});
    }
  });
}

// ---- Decoding --------------------------------------------------------------

using Status = std::expected<void, std::string>;

std::string_view KindName(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "bool";
    case Node::Kind::kNumber:
      return "number";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "value";
}

template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::same_as<T, bool>) return "bool";
  if constexpr (std::same_as<T, std::string>) return "string";
  if constexpr (std::same_as<T, int>) return "int";
  if constexpr (std::same_as<T, std::int64_t>) return "int64";
  if constexpr (std::floating_point<T>) return "float64";
  if constexpr (std::same_as<T, StringMap>) return "map of string";
  return "object";
}

// Values never appear in the text: a misplaced credential must not end up
// in an alert or a log.
template <typename T>
std::unexpected<std::string> Mismatch(const Node& node, const std::string& path) {
  return std::unexpected(
      fmt::format("cannot decode {} into {} of type {}", KindName(node), path, TypeName<T>()));
}

Status DecodeInto(const Node& node, std::string& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) return {};
  if (node.kind != Node::Kind::kString) return Mismatch<std::string>(node, path);
  out = node.text;
  return {};
}

Status DecodeInto(const Node& node, bool& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) return {};
  if (node.kind != Node::Kind::kBool) return Mismatch<bool>(node, path);
  out = node.boolean;
  return {};
}

template <Number T>
Status DecodeInto(const Node& node, T& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) return {};
  if (node.kind != Node::Kind::kNumber) return Mismatch<T>(node, path);
  const char* first = node.text.data();
  const char* last = first + node.text.size();
  T value{};
  std::from_chars_result result;
  if constexpr (std::floating_point<T>) {
    result = std::from_chars(first, last, value, std::chars_format::general);
  } else {
    result = std::from_chars(first, last, value);
  }
  if (result.ec != std::errc() || result.ptr != last) {
    return std::unexpected(
        fmt::format("cannot decode number {} into {} of type {}", node.text, path, TypeName<T>()));
  }
  out = value;
  return {};
}

Status DecodeInto(const Node& node, StringMap& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) {
    out.clear();
    return {};
  }
  if (!node.is_object()) return Mismatch<StringMap>(node, path);
  for (const Member& member : node.members) {
    std::string& value = out[member.key];
    if (auto ok = DecodeInto(member.value, value, path + "." + member.key); !ok) return ok;
  }
  return {};
}

template <typename T>
Status DecodeInto(const Node& node, std::vector<T>& out, const std::string& path);
template <typename T>
Status DecodeInto(const Node& node, std::optional<T>& out, const std::string& path);
template <Structure T>
Status DecodeInto(const Node& node, T& out, const std::string& path);

template <typename T>
Status DecodeInto(const Node& node, std::vector<T>& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) {
    out.clear();
    return {};
  }
  if (node.kind != Node::Kind::kArray) {
    return std::unexpected(
        fmt::format("cannot decode {} into {} of type list", KindName(node), path));
  }
  std::vector<T> items(node.items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto ok = DecodeInto(node.items[i], items[i], fmt::format("{}[{}]", path, i)); !ok) {
      return ok;
    }
  }
  out = std::move(items);
  return {};
}

template <typename T>
Status DecodeInto(const Node& node, std::optional<T>& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) {
    out.reset();
    return {};
  }
  T value{};
  if (auto ok = DecodeInto(node, value, path); !ok) return ok;
  out = std::move(value);
  return {};
}

template <Structure T>
Status DecodeInto(const Node& node, T& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) return {};
  if (!node.is_object()) return Mismatch<T>(node, path);
  // Members are applied in the order they appear, so of two keys that differ
  // only in letter case the later one wins.
  for (const Member& member : node.members) {
    Status status;
    bool matched = false;
    const auto apply = [&](bool exact) {
      Fields(out, [&](std::string_view name, auto& field) {
        if (matched) return;
        if (exact ? member.key != name : !text::EqualFold(member.key, name)) return;
        matched = true;
        const std::string child = path.empty() ? std::string(name) : path + "." + std::string(name);
        status = DecodeInto(member.value, field, child);
      });
    };
    apply(true);
    if (!matched) apply(false);
    if (!status) return status;
  }
  return {};
}

}  // namespace

void Coerce(Node& root) { CoerceAs(root, Tag<Config>{}); }

std::expected<Config, std::string> Decode(const Node& root) {
  Config config;
  if (auto ok = DecodeInto(root, config, ""); !ok) return std::unexpected(ok.error());
  return config;
}

}  // namespace kestru::config
