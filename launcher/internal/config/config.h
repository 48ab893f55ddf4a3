#pragma once

// The launcher's configuration: built-in defaults, the brand bundle's
// appsettings.json and ui.json, and an optional appsettings.json beside the
// executable, merged into one tree and decoded into the typed, read-only
// `Config`. Member names are the JSON key names.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/url/url.h"

namespace kestru::brand {
class Bundle;
}

namespace kestru::config {

// Values handed to the front end by the configuration payload; the launcher
// itself reads only Brand. The credentials are opaque and never logged.
struct GuiConfigSection {
  std::string AuthUsername;
  std::string AuthPassword;
  std::string HJKey;
  std::string BrandingUsername;
  std::string BrandingPassword;
  std::string SurveyUsername;
  std::string SurveyPassword;
  std::string SupportUsername;
  std::string SupportPassword;
  std::string SupportLogUrl;
  std::string FAPIUrl;
  std::string RecordUrl;
  std::string SpinnerColor;
  std::string GA4Key;
  std::string MPKey;
  std::string ClientID;
  std::string FirstRunUrl;
  bool UsingOAuth = false;
  std::string RazerClientID;
  bool ShowUserDetails = false;
  std::string CopyrightNotice;
  std::string Brand;
};

struct QuanDrelSection {
  std::string LocalUrl;
  std::string WebUrl;
  bool Debug = false;
  int MinFormWidth = 0;
  int MinFormHeight = 0;
  std::string TitleText;
  // As configured (Windows form, e.g. ".\lqnc\lqnc.exe"); see NativePath.
  std::string ControllerExe;
  std::string ControllerArgs;
  bool ControllerShellVisible = false;
  std::string UserAgent;
  std::string Tenant;
  std::string UrlScheme;
  std::string UrlHost;
  bool ConnectionCheckLoop = false;
  std::string ConnectionCheckUrl;
  int UILoadAcknowledgeSec = 0;
  GuiConfigSection GuiConfig;
};

struct GrpcSection {
  std::string IPAddress;
  std::vector<int> Ports;
};

struct CrashSection {
  std::string Username;
  std::string Password;
  std::string CrashCan;
};

struct SupportSection {
  std::string Username;
  std::string Password;
  std::string LogFileCan;
};

struct ServicesSection {
  GrpcSection Grpc;
  CrashSection Crash;
  SupportSection Support;
};

struct LoggingSection {
  std::string Level;
  bool Encrypt = false;
  int RetentionDays = 0;
  std::int64_t MaxFileBytes = 0;
};

struct WebViewSection {
  bool LegacyShim = false;
  std::vector<std::string> AllowedOrigins;
  bool DevTools = false;
  bool DisableGpu = false;
  std::vector<std::string> AdditionalBrowserArgs;
  std::string BrowserPath;
  double ZoomFactor = 0;
  bool ClearHttpCacheOnStart = false;
};

struct MainFormSection {
  std::string AppName;
  std::string LogFolderName;
  std::string WindowText;
  std::string TrayIconTooltip;
  bool IgnoreBrowserLoadError = false;
  std::string LoadingBackgroundColor;
};

struct TrayMenuSection {
  std::string AppName;
  bool ItemOpenVisible = false;
  bool ItemSeparator1Visible = false;
  // Absent counts as visible.
  std::optional<bool> ItemRestartVisible;
  bool ItemExitVisible = false;
};

struct CustomUrlProtocolSection {
  std::string TargetSchemeAndHost;
  std::vector<std::string> ValidPaths;
};

struct UISection {
  MainFormSection MainForm;
  TrayMenuSection TrayMenu;
  CustomUrlProtocolSection CustomUrlProtocol;
  std::map<std::string, std::string> Links;
};

struct AppSection {
  std::string InstanceGuid;
};

struct WindowSection {
  bool DarkTitleBar = false;
  std::string TitleBarColor;
  std::string TitleBarTextColor;
};

struct OverlaySection {
  bool Enabled = false;
  std::vector<int> Ports;
};

struct ExternalLinksSection {
  std::vector<std::string> AllowedSchemes;
  std::vector<std::string> BlockedSchemes;

  // Whether the front end may open `link` outside the launcher: the parsed
  // URL, or why not.
  std::expected<url::Url, std::string> Check(std::string_view link) const;
};

// Where the relay node directory is fetched from, and the PEM files of the
// client certificate it asks for and of an extra authority to trust for it.
// Empty file names mean none.
struct DiagnosticsSection {
  std::string NodeDirectoryUrl;
  std::string PathToolCertFile;
  std::string PathToolKeyFile;
  std::string PathToolCaFile;
  // "host:port" of the two RFC 5780 STUN servers of the NAT test, in the
  // order of their result labels, and of the plain fallback servers.
  std::vector<std::string> StunServers;
  std::vector<std::string> StunFallback;
  // "ip:port" of the gateway search; empty means the SSDP multicast group.
  std::string SsdpAddress;
  // The fixture of what this platform only simulates (registry, filtering
  // platform, power plans) for the adapter inventory; empty: nothing.
  std::string SystemSimulationFile;
};

struct Config {
  QuanDrelSection QuanDrel;
  ServicesSection Services;
  LoggingSection Logging;
  WebViewSection WebView;
  UISection UI;
  AppSection App;
  WindowSection Window;
  OverlaySection Overlay;
  ExternalLinksSection ExternalLinks;
  DiagnosticsSection Diagnostics;

  // The origins that may use the host bridge, without duplicates, in order:
  // the internal pages origin, WebUrl, LocalUrl, the custom URL target and
  // WebView.AllowedOrigins. Entries without an origin are skipped.
  std::vector<std::string> AllowedOrigins(std::string_view internal_origin) const;
};

struct Loaded {
  Config config;
  // The override file that was read; empty when there was none.
  std::string overridePath;
};

// Loads the configuration with `dir` (the executable's directory) as the
// place of the override file; an empty `dir` means no override. The error
// text is what the start-up alert shows after "Configuration error:\n".
std::expected<Loaded, std::string> Load(std::string_view dir);
// The same over another bundle (for tests and tools).
std::expected<Loaded, std::string> Load(std::string_view dir, const brand::Bundle& bundle);

// Lower-cased "scheme://host[:port]" of `text`, or empty when it has no
// scheme or host.
std::string Origin(std::string_view text);

// The file a configured Windows-style path (".\lqnc\lqnc.exe") stands for on
// this system: backslashes become slashes, a ".exe" suffix is dropped and a
// relative path is taken from `exe_dir`. Empty stays empty.
std::string NativePath(std::string_view exe_dir, std::string_view configured);

}  // namespace kestru::config
