#include "launcher/internal/app/app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "launcher/internal/app/dirs.h"
#include "launcher/internal/app/panic.h"
#include "launcher/internal/app/recovery.h"
#include "launcher/internal/app/signals.h"
#include "launcher/internal/app/spawn.h"
#include "launcher/internal/logging/files.h"
#include "launcher/internal/overlay/service.h"
#include "launcher/internal/text/text.h"
#include "launcher/internal/url/url.h"
#include "launcher/internal/webview/chromium_engine.h"
#include "launcher/internal/win/dialogs.h"
#include "launcher/internal/win/linux_desktop.h"

extern char** environ;

namespace kestru::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultCaption = "QuanDrel";

std::string EnvOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::move(fallback);
}

std::string ExecutablePath() {
  std::error_code ec;
  const auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

}  // namespace

Environment SystemEnvironment(std::vector<std::string> args) {
  Environment env;
  env.exePath = ExecutablePath();
  // The temporary folder must be this user's alone (on the product's own
  // platform it lies in the user's profile), never the shared /tmp itself.
  env.tempDir = TempBase({.tmpdir = EnvOr("TMPDIR", ""),
                          .cacheHome = EnvOr("XDG_CACHE_HOME", ""),
                          .home = EnvOr("HOME", ""),
                          .uid = ::geteuid()});
  // The per-user data folder: LOCALAPPDATA when set (as on the product's own
  // platform), else the XDG data home.
  env.localDataDir = EnvOr("LOCALAPPDATA", EnvOr("XDG_DATA_HOME", ""));
  if (env.localDataDir.empty()) {
    const std::string home = EnvOr("HOME", "");
    if (!home.empty()) env.localDataDir = (fs::path(home) / ".local" / "share").string();
  }
  env.args = std::move(args);
  env.desktop = win::NewSystemDesktop();
  env.newEngine = [] { return webview::NewChromiumEngine(); };
  env.network = std::shared_ptr<const netcheck::Checker>(&netcheck::DefaultChecker(),
                                                         [](const netcheck::Checker*) {});
  env.processes = controller::Controller::DefaultPlatform();
  env.adapters = std::make_shared<SystemAdapters>();
  env.startProcess = StartDetached;
  env.screenshotPath = EnvOr("KESTRU_SCREENSHOT", "");
  const long long delayMs =
      std::strtoll(EnvOr("KESTRU_SCREENSHOT_DELAY_MS", "0").c_str(), nullptr, 10);
  env.screenshotDelay = std::chrono::milliseconds(std::max(delayMs, 0LL));
  return env;
}

int Run(Options opts, Environment env) {
  IgnoreBrokenPipes();
  // COM and DPI awareness have no meaning here; the desktop records the
  // request so a run can be observed.
  win::EnableDPIAwareness(*env.desktop);

  const std::string exeDir = fs::path(env.exePath).parent_path().string();
  auto loaded = config::Load(env.configDir.value_or(exeDir));
  if (!loaded) {
    win::Alert(*env.desktop, "Configuration error:\n" + loaded.error(), kDefaultCaption);
    return 1;
  }
  App app(std::move(opts), std::move(loaded->config), std::move(loaded->overridePath),
          std::move(env));
  return app.Run();
}

App::App(Options opts, config::Config cfg, std::string overridePath, Environment env)
    : opts_(std::move(opts)),
      cfg_(std::move(cfg)),
      overridePath_(std::move(overridePath)),
      env_(std::move(env)),
      exePath_(env_.exePath),
      exeDir_(fs::path(env_.exePath).parent_path().string()),
      scope_(ctx::Context::Background()),
      ackSeconds_(cfg_.QuanDrel.UILoadAcknowledgeSec) {}

App::~App() {
  // Nothing may call back into the members once they start to go (also
  // after an early return that skipped the shutdown): the supervisor's crash
  // report, the client's calls, bridge requests and our own tasks.
  if (ctrl_) ctrl_->OnUnexpectedExit(nullptr);
  scope_.Cancel();
  if (client_) terminate(false);
  if (br_) br_->Wait();
  tasks_.Wait();
}

int App::Run() {
  if (!acquireInstance()) return 0;
  if (auto dirs = initDirs(); !dirs) {
    // Nothing of a folder we cannot trust is read or written.
    win::Alert(*env_.desktop, "Cannot create log file:\n" + dirs.error(), cfg_.UI.MainForm.AppName);
    return 1;
  }
  const auto cleanups = ConsumeRestartArgs(restartArgsPath_);
  cleanWebView_ = cleanups.webViewData;
  cleanController_ = cleanups.controllerCache;

  const auto& brand = cfg_.QuanDrel.GuiConfig.Brand;
  logging::DeleteOld(logDir_, brand, std::chrono::hours(24) * cfg_.Logging.RetentionDays);
  logging::Options logOpts;
  logOpts.dir = logDir_;
  logOpts.brand = brand;
  logOpts.level = opts_.Verbose ? logging::Level::kDebug : logging::ParseLevel(cfg_.Logging.Level);
  logOpts.encrypt = cfg_.Logging.Encrypt;
  logOpts.max_bytes = cfg_.Logging.MaxFileBytes;
  if (!env_.publicKeyXml.empty()) logOpts.public_key_xml = env_.publicKeyXml;
  auto log = logging::New(std::move(logOpts));
  if (!log) {
    win::Alert(*env_.desktop, "Cannot create log file:\n" + log.error(), cfg_.UI.MainForm.AppName);
    return 1;
  }
  logger_ = std::move(*log);
  log_ = logger_->logger();
  InstallPanicLog((fs::path(logDir_) / "panic.log").string());

  log_.Info("quandrel starting", {{"version", opts_.HostVersion},
                                  {"exe", exePath_},
                                  {"override", overridePath_},
                                  {"args", text::BracketList(env_.args)}});
  logConfig();

  if (cleanWebView_) {
    log_.Info("deleting webview data (clean restart)");
    DeleteWebViewData(webviewDir_, dataDir_);
  }
  if (cleanController_) {
    log_.Info("deleting lqnc cache files");
    DeleteControllerCache(dataDir_);
  }
  if (cfg_.WebView.ClearHttpCacheOnStart) ClearHTTPCache(webviewDir_);

  msgs_ =
      i18n::New(cfg_.UI.MainForm.AppName, i18n::Links(cfg_.UI.Links.begin(), cfg_.UI.Links.end()));
  pages_ = std::make_unique<pages::Renderer>(
      *msgs_, cfg_.UI.MainForm.LoadingBackgroundColor, cfg_.UI.MainForm.WindowText,
      [](std::string_view name) { return brand::Read(name); });
  support_ = std::make_unique<support::Service>(log_.With({{"svc", "support"}}),
                                                cfg_.Services.Support, cfg_.Services.Crash);
  controller::Options ctrlOpts;
  ctrlOpts.exe = config::NativePath(exeDir_, cfg_.QuanDrel.ControllerExe);
  ctrlOpts.args = cfg_.QuanDrel.ControllerArgs;
  ctrlOpts.visible = cfg_.QuanDrel.ControllerShellVisible;
  ctrl_ = std::make_unique<controller::Controller>(log_.With({{"svc", "controller"}}), ctrlOpts,
                                                   env_.processes);
  ctrl_->OnUnexpectedExit(
      [this](const std::vector<std::string>& lines) { onControllerCrash(lines); });
  client_ = std::make_unique<grpcclient::Client>(log_, *this, cfg_.Services.Grpc.IPAddress,
                                                 cfg_.Services.Grpc.Ports);
  startOverlay();

  if (auto made = createWindow(); !made) {
    log_.Error("window creation failed", {{"err", made.error()}});
    win::Alert(*env_.desktop, made.error(), cfg_.UI.MainForm.AppName);
    return 1;
  }
  createBridge();
  if (auto embedded = embedWebView(); !embedded) {
    log_.Error("webview creation failed", {{"err", embedded.error()}});
  }
  navigateInternal("/splash.html");
  w_->Show();
  if (view_) view_->Show();
  tasks_.Go([this] { startup(); });
  {
    const QuitSignals signals([this](int sig) {
      log_.Info("signal received, quitting", {{"signal", sig}});
      quit(true, false, {});
    });
    w_->Run();
  }
  shutdown();
  std::lock_guard lock(mu_);
  return exitCode_;
}

bool App::acquireInstance() {
  const std::string& key = cfg_.App.InstanceGuid;
  auto guard = win::AcquireInstance(key);
  for (int attempt = 0; !guard.Acquired && opts_.Restarted && attempt < 100; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    guard = win::AcquireInstance(key);
  }
  if (guard.Acquired) {
    if (guard.Guard) instance_ = std::move(*guard.Guard);
    return true;
  }
  const auto first = win::FindInstanceWindow(key);
  if (!first) return false;
  if (!opts_.LoadURL.empty()) win::SendCopyData(*first, opts_.LoadURL);
  win::PostShowInstance(*first, key);
  return false;
}

std::expected<void, std::string> App::initDirs() {
  const auto& folder = cfg_.UI.MainForm.LogFolderName;
  tempDir_ = (fs::path(env_.tempDir) / folder).string();
  logDir_ = (fs::path(tempDir_) / "log").string();
  const std::string base = env_.localDataDir.empty() ? env_.tempDir : env_.localDataDir;
  dataDir_ = (fs::path(base) / folder).string();
  webviewDir_ = (fs::path(dataDir_) / "webview").string();
  crashPath_ = (fs::path(logDir_) / "crash.log").string();
  restartArgsPath_ = (fs::path(tempDir_) / "restart.arg").string();
  // The temporary folder and its log folder must be ours alone; the data
  // folder lies in the user's own tree, and its failures are ignored.
  if (IsSharedFallback(env_.tempDir, ::geteuid())) {
    if (auto base = OwnedDirectory(env_.tempDir, 0700); !base) return base;
  }
  if (auto temp = OwnedDirectory(tempDir_, 0700); !temp) return temp;
  if (auto log = OwnedDirectory(logDir_, 0755); !log) return log;
  std::error_code ec;
  fs::create_directories(dataDir_, ec);
  fs::permissions(dataDir_, fs::perms(0755), ec);
  return {};
}

void App::logConfig() {
  const auto& q = cfg_.QuanDrel;
  log_.Info("configuration",
            {{"WebUrl", q.WebUrl},
             {"LocalUrl", q.LocalUrl},
             {"Debug", q.Debug},
             {"Tenant", q.Tenant},
             {"ControllerExe", q.ControllerExe},
             {"ControllerArgs", q.ControllerArgs},
             {"UserAgent", q.UserAgent},
             {"UrlScheme", q.UrlScheme},
             {"UrlHost", q.UrlHost},
             {"ConnectionCheckLoop", q.ConnectionCheckLoop},
             {"ConnectionCheckUrl", q.ConnectionCheckUrl},
             {"GrpcPorts", text::BracketList(cfg_.Services.Grpc.Ports)},
             {"LegacyShim", cfg_.WebView.LegacyShim},
             {"LinkSchemesAllowed", text::BracketList(cfg_.ExternalLinks.AllowedSchemes)},
             {"LinkSchemesBlocked", text::BracketList(cfg_.ExternalLinks.BlockedSchemes)}});
}

void App::startOverlay() {
  if (!cfg_.Overlay.Enabled) {
    log_.Info("overlay feed disabled");
    return;
  }
  overlay_ = std::make_unique<overlay::Service>(scope_.context(), log_.With({{"svc", "overlay"}}),
                                                "quandrel/" + opts_.HostVersion,
                                                [this] { return client_->RPC(); });
  client_->SetSessionObserver(overlay_.get());
  tasks_.Go([this] { overlay_->Serve(cfg_.Overlay.Ports); });
}

}  // namespace kestru::app
