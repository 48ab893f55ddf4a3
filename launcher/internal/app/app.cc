#include "launcher/internal/app/app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "launcher/internal/app/dirs.h"
#include "launcher/internal/app/lifecycle.h"
#include "launcher/internal/app/navigator.h"
#include "launcher/internal/app/panic.h"
#include "launcher/internal/app/recovery.h"
#include "launcher/internal/app/services.h"
#include "launcher/internal/app/shell.h"
#include "launcher/internal/app/signals.h"
#include "launcher/internal/app/spawn.h"
#include "launcher/internal/app/view_options.h"
#include "launcher/internal/logcrypt/builtin_key.h"
#include "launcher/internal/logging/files.h"
#include "launcher/internal/nettest/pathtool.h"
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
// A relaunched launcher waits this long, in steps, for the one it replaces to
// give up the instance.
constexpr int kInstanceAttempts = 100;
constexpr std::chrono::milliseconds kInstanceRetryDelay{100};

std::string EnvOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::move(fallback);
}

// What the controller client reports to the rest of the launcher.
class ControllerHost final : public grpcclient::Host {
 public:
  ControllerHost(logging::Logger log, std::function<void(json::Value)> emit, i18n::Catalog& msgs,
                 std::string crashPath)
      : log_(std::move(log)),
        emit_(std::move(emit)),
        msgs_(msgs),
        crashPath_(std::move(crashPath)) {}

  void Emit(json::Value event) override { emit_(std::move(event)); }
  void Logout() override {
    json::Value event = json::Value::Map();
    event.Set("type", "cookiestoreflushed");
    emit_(std::move(event));
  }
  // The page learns about a web view crash of the previous run.
  void BeforeLocalSettings() override {
    const auto report = TakeCrashReport(crashPath_);
    if (!report) return;
    json::Value event = json::Value::Map();
    event.Set("type", "cefcrash").Set("date", report->date).Set("status", report->status);
    emit_(std::move(event));
  }
  void SetLanguage(const std::string& language) override {
    if (!msgs_.SetLanguage(language)) {
      log_.Warn("unsupported language, using default", {{"lang", language}});
    }
  }

 private:
  logging::Logger log_;
  std::function<void(json::Value)> emit_;
  i18n::Catalog& msgs_;
  std::string crashPath_;
};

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

int Run(LaunchOptions opts, Environment env) {
  IgnoreBrokenPipes();
  // COM and DPI awareness have no meaning here; the desktop records the
  // request so a run can be observed.
  win::EnableDPIAwareness(*env.desktop);

  const std::string exeDir = fs::path(env.exePath).parent_path().string();
  auto loaded = config::Load(env.configDir.value_or(exeDir));
  if (!loaded) {
    win::Alert(*env.desktop, "Configuration error:\n" + loaded.error(), kDefaultCaption);
    return EXIT_FAILURE;
  }
  App app(std::move(opts), std::move(loaded->config), std::move(loaded->overridePath),
          std::move(env));
  return app.Run();
}

App::App(LaunchOptions opts, config::Config cfg, std::string overridePath, Environment env)
    : opts_(std::move(opts)),
      cfg_(std::move(cfg)),
      overridePath_(std::move(overridePath)),
      env_(std::move(env)) {
  paths_.exeDir = fs::path(env_.exePath).parent_path().string();
}

App::~App() = default;

int App::Run() {
  // Another launcher runs: it was shown, and this one ends without fault.
  if (!acquireInstance()) return EXIT_SUCCESS;
  if (auto dirs = initDirs(); !dirs) {
    // Nothing of a folder we cannot trust is read or written.
    win::Alert(*env_.desktop, "Cannot create log file:\n" + dirs.error(), cfg_.UI.MainForm.AppName);
    return EXIT_FAILURE;
  }
  const auto cleanups = ConsumeRestartArgs(paths_.restartArgs);
  if (auto opened = openLog(); !opened) {
    win::Alert(*env_.desktop, "Cannot create log file:\n" + opened.error(),
               cfg_.UI.MainForm.AppName);
    return EXIT_FAILURE;
  }
  log_.Info("quandrel starting", {{"version", opts_.HostVersion},
                                  {"exe", env_.exePath},
                                  {"override", overridePath_},
                                  {"args", text::BracketList(env_.args)}});
  // Logs written for the development key are readable by anyone with the
  // sources: say so where whoever reads the log will see it.
  if (env_.publicKeyXml.empty() ? logcrypt::UsingDevelopmentKey()
                                : logcrypt::IsDevelopmentKey(env_.publicKeyXml)) {
    log_.Warn("log files are encrypted for the development key");
  }
  logConfig();
  if (cleanups.webViewData) {
    log_.Info("deleting webview data (clean restart)");
    DeleteWebViewData(paths_.webview, paths_.data);
  }
  if (cleanups.controllerCache) {
    log_.Info("deleting lqnc cache files");
    DeleteControllerCache(paths_.data);
  }
  if (cfg_.WebView.ClearHttpCacheOnStart) ClearHTTPCache(paths_.webview);

  msgs_ =
      i18n::New(cfg_.UI.MainForm.AppName, i18n::Links(cfg_.UI.Links.begin(), cfg_.UI.Links.end()));
  pages_ = std::make_unique<pages::Renderer>(
      *msgs_, cfg_.UI.MainForm.LoadingBackgroundColor, cfg_.UI.MainForm.WindowText,
      [](std::string_view name) { return brand::Read(name); });
  support_ = std::make_unique<support::Service>(log_.With({{"svc", "support"}}),
                                                cfg_.Services.Support, cfg_.Services.Crash);
  controller::ProgramSetup ctrlOpts;
  ctrlOpts.exe = config::NativePath(paths_.exeDir, cfg_.QuanDrel.ControllerExe);
  ctrlOpts.args = cfg_.QuanDrel.ControllerArgs;
  ctrlOpts.visible = cfg_.QuanDrel.ControllerShellVisible;
  ctrl_ = std::make_unique<controller::Controller>(log_.With({{"svc", "controller"}}), ctrlOpts,
                                                   env_.processes);
  clientHost_ = std::make_unique<ControllerHost>(
      log_, [this](json::Value event) { emit(std::move(event)); }, *msgs_, paths_.crash);
  // Ports are checked through the supervisor's platform, so that tests which
  // fake the processes fake the sockets' owners too.
  client_ = std::make_unique<grpcclient::Client>(
      log_, *clientHost_, cfg_.Services.Grpc.IPAddress, cfg_.Services.Grpc.Ports,
      grpcclient::TimeLimits{}, grpcclient::InsecureDialer(),
      [ctrl = ctrl_.get()](int port) { return ctrl->PortHeldByAnotherUser(port); });
  startOverlay();

  shell_ = std::make_unique<Shell>(
      cfg_, env_.desktop, env_.brandFiles, log_, *msgs_, frontEnd_,
      Shell::Hooks{.emit = [this](json::Value event) { emit(std::move(event)); },
                   .loadCustomURL = [this](const std::string& url) { nav_->LoadCustomURL(url); },
                   .quit = [this] { life_->Quit(true, false, {}); },
                   .closeAccepted = [this] { life_->CloseAccepted(); },
                   .playing = [this] { return !client_->GameSessionID().empty(); }});
  if (auto made = shell_->CreateWindow(); !made) {
    log_.Error("window creation failed", {{"err", made.error()}});
    win::Alert(*env_.desktop, made.error(), cfg_.UI.MainForm.AppName);
    return EXIT_FAILURE;
  }
  auto sink = std::make_shared<bridge::DispatchSink>(
      [this](std::function<void()> fn) { shell_->Dispatch(std::move(fn)); },
      [this] { return shell_->view() ? shell_->view()->Source() : std::string(); },
      [this](const std::string& script) { shell_->Eval(script); });
  br_ = std::make_unique<bridge::Bridge>(log_.With({{"svc", "bridge"}}),
                                         cfg_.AllowedOrigins(pages::kInternalOrigin), sink);
  createDiagnostics();
  life_ = std::make_unique<Lifecycle>(
      log_,
      RunParts{bg_.scope, bg_.tasks, *ctrl_, *client_, *br_, *shell_, frontEnd_, *support_,
               instance_, *env_.adapters},
      RunFiles{paths_.log, paths_.crash, paths_.restartArgs, cfg_.QuanDrel.GuiConfig.Brand},
      Relauncher{env_.exePath, paths_.exeDir, env_.args, env_.startProcess});
  nav_ = std::make_unique<Navigator>(
      log_,
      Navigator::Parts{cfg_, opts_, *env_.network, *shell_, frontEnd_, *br_, *client_, *ctrl_,
                       bg_.scope.context(), bg_.tasks},
      Navigator::Hooks{
          .setLanguage = [this](const std::string& lang) { clientHost_->SetLanguage(lang); },
          .configPayload = [this] { return ConfigPayload(cfg_, *client_); },
          .sendSupportLogs = [this] { life_->SendSupportLogs(); }},
      NavigatorTiming{env_.grpcRetryDelay, env_.connectionLoopInterval, env_.screenshotPath,
                      env_.screenshotDelay});
  RegisterServices(*br_, ServiceParts{cfg_, opts_.HostVersion, log_, bg_.scope.context(), *client_,
                                      *shell_, frontEnd_, *life_, *net_});
  bridge::Info info{cfg_.QuanDrel.Tenant, cfg_.UI.MainForm.AppName, cfg_.QuanDrel.GuiConfig.Brand,
                    opts_.HostVersion, cfg_.QuanDrel.Debug};
  if (auto embedded = shell_->EmbedView(newView(), br_->Script(info, cfg_.WebView.LegacyShim),
                                        cfg_.QuanDrel.Debug);
      !embedded) {
    log_.Error("webview creation failed", {{"err", embedded.error()}});
  }

  nav_->ShowInternal("/splash.html");
  shell_->Open();
  bg_.tasks.Go([this] { nav_->Startup(); });
  {
    const QuitSignals signals([this](int sig) {
      log_.Info("signal received, quitting", {{"signal", sig}});
      life_->Quit(true, false, {});
    });
    shell_->RunLoop();
  }
  return life_->Shutdown();
}

std::unique_ptr<webview::View> App::newView() {
  webview::ViewSetup options = ViewOptions(cfg_, paths_.webview);
  options.Headless = !env_.desktop->Headed();

  webview::Handlers handlers;
  handlers.OnMessage = [this](const std::string& source, const std::string& message) {
    br_->HandleMessage(source, message);
  };
  handlers.OnNavigationCompleted = [this](const std::string& url, bool success, int status,
                                          int http) {
    nav_->OnNavigationCompleted(url, success, status, http);
  };
  handlers.OnProcessFailed = [this](int kind) { life_->OnProcessFailed(kind); };
  handlers.OnResource = [this](const std::string& url) -> std::optional<webview::Resource> {
    auto page = pages_->Render(url);
    if (!page) return std::nullopt;
    return webview::Resource{std::move(page->Body), std::move(page->ContentType), 0};
  };
  handlers.OnFatal = [this](const std::string& error) {
    const webview::View* view = shell_->view();
    win::Alert(*env_.desktop, webview::FatalAlertText(view && view->Ready(), error),
               cfg_.UI.MainForm.AppName);
  };
  // A page's new window is a link to open outside, checked like any other.
  handlers.OnNewWindow = [this](const std::string& url) { (void)shell_->OpenExternal(url); };
  const auto webview2 = log_.With({{"svc", "webview2"}});
  handlers.OnDiagnostic = [webview2](const std::string& line) {
    const auto trimmed = text::TrimSpace(line);
    if (!trimmed.empty()) webview2.Warn(trimmed);
  };
  return std::make_unique<webview::View>(log_.With({{"svc", "webview"}}), std::move(options),
                                         std::move(handlers), env_.newEngine(),
                                         [this](int code) { life_->QuitAfterFatal(code); });
}

void App::emit(json::Value event) {
  if (br_) br_->Emit(event);
}

std::expected<void, std::string> App::openLog() {
  const auto& brand = cfg_.QuanDrel.GuiConfig.Brand;
  logging::DeleteOld(paths_.log, brand, std::chrono::hours(24) * cfg_.Logging.RetentionDays);
  logging::LogSetup logOpts;
  logOpts.dir = paths_.log;
  logOpts.brand = brand;
  logOpts.level = opts_.Verbose ? logging::Level::kDebug : logging::ParseLevel(cfg_.Logging.Level);
  logOpts.encrypt = cfg_.Logging.Encrypt;
  logOpts.maxBytes = cfg_.Logging.MaxFileBytes;
  if (!env_.publicKeyXml.empty()) logOpts.publicKeyXml = env_.publicKeyXml;
  auto log = logging::New(std::move(logOpts));
  if (!log) return std::unexpected(log.error());
  logger_ = std::move(*log);
  log_ = logger_->logger();
  InstallPanicLog((fs::path(paths_.log) / "panic.log").string());
  return {};
}

void App::createDiagnostics() {
  const auto& d = cfg_.Diagnostics;
  nettest::ServiceDeps deps;
  deps.log = log_.With({{"svc", "nettest"}});
  deps.emit = [this](json::Value event) { emit(std::move(event)); };
  deps.inSession = [this] { return client_ && !client_->GameSessionID().empty(); };
  deps.ctx = bg_.scope.context();
  deps.relayNames = std::make_shared<nettest::NodeDirectory>(nettest::pathtoolClient(
      {d.NodeDirectoryUrl, d.PathToolCertFile, d.PathToolKeyFile, d.PathToolCaFile}));
  deps.stun = {d.StunServers, d.StunFallback, d.SsdpAddress};
  net_ = std::make_unique<nettest::Service>(std::move(deps));
}

bool App::acquireInstance() {
  const std::string& key = cfg_.App.InstanceGuid;
  auto guard = win::AcquireInstance(key);
  for (int attempt = 0; !guard.Acquired && opts_.Restarted && attempt < kInstanceAttempts;
       ++attempt) {
    std::this_thread::sleep_for(kInstanceRetryDelay);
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
  paths_.temp = (fs::path(env_.tempDir) / folder).string();
  paths_.log = (fs::path(paths_.temp) / "log").string();
  const std::string base = env_.localDataDir.empty() ? env_.tempDir : env_.localDataDir;
  paths_.data = (fs::path(base) / folder).string();
  paths_.webview = (fs::path(paths_.data) / "webview").string();
  paths_.crash = (fs::path(paths_.log) / "crash.log").string();
  paths_.restartArgs = (fs::path(paths_.temp) / "restart.arg").string();
  // The temporary folder and its log folder must be ours alone; the data
  // folder lies in the user's own tree, and its failures are ignored.
  if (IsSharedFallback(env_.tempDir, ::geteuid())) {
    if (auto base = OwnedDirectory(env_.tempDir, 0700); !base) return base;
  }
  if (auto temp = OwnedDirectory(paths_.temp, 0700); !temp) return temp;
  if (auto log = OwnedDirectory(paths_.log, 0755); !log) return log;
  std::error_code ec;
  fs::create_directories(paths_.data, ec);
  fs::permissions(paths_.data, fs::perms(0755), ec);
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
  overlay_ = std::make_unique<overlay::Service>(
      bg_.scope.context(), log_.With({{"svc", "overlay"}}), "quandrel/" + opts_.HostVersion,
      [this] { return client_->RPC(); });
  client_->SetSessionObserver(overlay_.get());
  bg_.tasks.Go([this] { overlay_->Serve(cfg_.Overlay.Ports); });
}

}  // namespace kestru::app
