#pragma once

// The launcher's client of the controller program: connects and performs
// Init, keeps the identity Init returns, and offers one operation per page
// request. Outcomes reach the page as events through Host; a few operations
// return theirs to the caller. Any thread may call any operation.

#include <grpcpp/channel.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/controllergrpc/controllergrpc.grpc.pb.h"
#include "launcher/controllergrpc/controllergrpc.pb.h"
#include "launcher/internal/ctx/context.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/grpcclient/call.h"
#include "launcher/internal/grpcclient/host.h"
#include "launcher/internal/grpcclient/info_event.h"
#include "launcher/internal/grpcclient/limits.h"
#include "launcher/internal/grpcclient/result.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/logging/logger.h"

namespace kestru::grpcclient {

struct StartResult {
  std::int32_t code = 0;
  std::optional<controllergrpc::LocalSettings> settings;  // with SUCCESS only
};

// The event type the page knows a token answer by.
inline constexpr std::int32_t kTokenEventType = 27;

// The answer of GetTokenAsync.
struct TokenResult {
  std::int32_t eventType = kTokenEventType;
  std::int32_t responseCode = 0;
  std::string token{};

  // {"EventType", "ResponseCode", "Token"} in that order.
  json::Value ToJson() const;
};

struct LaunchArgs {
  std::string appMetaId{};
  std::string deviceId{};  // sent as given, not the stored device
  std::string configId{};
  bool isCustomGame = false;
  std::vector<std::string> routes{};
  std::string gameName{};
  std::string configName{};
  std::string matchId{};
  bool noStartGameRequested = false;
  bool forceMultipath = false;
};

// Opens a channel to an "ip:port" address: the seam through which tests put
// an in-process server where the controller would be.
using Dialer = std::function<std::shared_ptr<grpc::Channel>(const std::string& address)>;
// The controller's plain loopback channel.
Dialer InsecureDialer();

// Whether another user holds a listening socket on a port: the client never
// dials such a port, so that sign-in tokens and calls cannot reach another
// user's program.
using ForeignPortCheck = std::function<bool(int port)>;
// The check against the system's socket table.
ForeignPortCheck SystemPortCheck();

// What the page may ask of the controller: one operation per page request,
// and the identity and session the connection holds. The page's service
// table is written against this, so it can be tested without a controller.
class ControllerCalls {
 public:
  virtual ~ControllerCalls() = default;

  // Asks the controller to exit, in the background.
  virtual void Exit() = 0;

  // --- State ------------------------------------------------------------
  virtual std::string DeviceID() const = 0;
  virtual std::string TenantID() const = 0;
  virtual std::string AccessToken() const = 0;
  virtual std::string Version() const = 0;
  virtual std::string GameSessionID() const = 0;
  virtual std::string LogFileDir() const = 0;
  virtual std::string LastError() const = 0;
  virtual std::int32_t LogLevel() const = 0;

  // --- Heartbeat --------------------------------------------------------
  virtual void GetHeartBeat() = 0;   // "heartbeat" event, in the background
  virtual bool SendHeartbeat() = 0;  // true when the controller answers SUCCESS

  // --- Notifications ----------------------------------------------------
  // Starts the notification stream unless it runs.
  virtual void GetNotifications() = 0;

  // --- Game sessions and statistics ---------------------------------------
  virtual void LaunchGame(LaunchArgs args) = 0;
  virtual void StopGame() = 0;
  virtual void GetCurrentGameSessionID() = 0;
  // {"result", "resultMsg"} of the answer.
  virtual std::expected<json::Value, CallError> ResetCachePath() = 0;
  virtual void StreamWindowedStats(std::int32_t window_minutes) = 0;
  virtual void StreamLatestWindowedStats(std::int32_t window_minutes) = 0;
  // Stops both statistics streams and waits for them.
  virtual void StopPingStats() = 0;
  virtual void WindowedStats(std::int32_t window_minutes) = 0;
  virtual void GetGameSessionCounters() = 0;  // waits for the answer
  virtual void SortByPing() = 0;
  virtual void GetTraceroute(std::string target) = 0;

  // --- Account ----------------------------------------------------------
  virtual void SendToken(std::string user_id, std::string access_token, std::string refresh_token,
                         std::string account_type) = 0;
  virtual void GetToken() = 0;
  // Waits up to `seconds` (the default limit when not positive).
  virtual std::expected<TokenResult, CallError> GetTokenAsync(int seconds) = 0;
  virtual void Logout() = 0;
  virtual void SetAccountType(std::string account_type) = 0;
  virtual std::expected<void, CallError> LoadDevices() = 0;

  // --- Installed games --------------------------------------------------
  virtual void LoadInstalledGames() = 0;
  virtual void ForceLoadInstalledGames() = 0;
  virtual void StreamUpdateInstalledGames() = 0;
  virtual void SearchForGame(std::string device_id, std::string search_path) = 0;
  virtual void CancelSearchForGame(std::string device_id) = 0;
  virtual void SetAppAutoStart(std::string app_meta_id, std::string config_id,
                               std::string app_meta_cover_url, std::string name,
                               bool allow_auto_start) = 0;
  virtual void SetAppDefaultAutoHookConfig(std::string app_meta_id, std::string config_id,
                                           bool default_auto_hook) = 0;

  // --- Controller updates -----------------------------------------------
  virtual void CheckForUpdate() = 0;
  virtual void StreamUpdate() = 0;
  virtual std::expected<void, CallError> CancelUpdate() = 0;

  // --- Settings ---------------------------------------------------------
  virtual void GetLocalSettings() = 0;
  virtual void SetLocalSettings(bool start_with_windows, std::int32_t ui_acknowledge_timeout_sec,
                                std::string refer_language) = 0;
  virtual void SetLanguage(std::string language) = 0;
  virtual void GetDSCP() = 0;
  virtual void SetDSCP(std::int32_t value) = 0;
  virtual void SetStatsOnlyMode(bool enabled) = 0;
  virtual void ToggleAllAutoHook(std::string device_id, bool on) = 0;
  virtual void ToggleAutoDisconnect(std::string device_id, bool on) = 0;
  virtual void ToggleExcludeVPNTraffic(std::string device_id, bool on) = 0;
  virtual void SetProxyPort(std::string device_id, std::int32_t port) = 0;

  // --- Logs and notices -------------------------------------------------
  virtual void Log(std::int32_t code, std::string message) = 0;
  // The credentials pass through to the controller and are never logged.
  virtual std::expected<void, CallError> UploadLogFile(std::string url, std::string username,
                                                       std::string password, std::string token) = 0;
  virtual void GetInitServerNotice() = 0;
};

class Client final : public ControllerCalls {
 public:
  // A call made by the wrappers: one RPC under the given context, handling
  // its answer; an error only for a failed RPC.
  using Call = std::function<Outcome(const ctx::Context&, Stub&)>;

  // No connection yet. `logger` gets svc=grpc added. `host` must outlive
  // the client. A null `foreign` stands for the system's check.
  Client(logging::Logger logger, Host& host, std::string ip, std::vector<int> cfg_ports,
         TimeLimits limits = {}, Dialer dial = InsecureDialer(),
         ForeignPortCheck foreign = SystemPortCheck());
  // Cancels whatever still runs and joins every task.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- Connection -------------------------------------------------------
  // Tries `ports`, then the configured ports (positive, first occurrence
  // only), until Init succeeds or a controller answers with another code.
  // A port that another user listens on is skipped.
  StartResult Start(std::span<const int> ports);
  // Ends the streams and the connection, optionally telling the controller
  // to exit first, and waits for every call still running, so none reaches
  // the host after it returns. Final: later calls fail through their error
  // paths.
  void Stop(bool exit);
  void Exit() override;
  // Waits for every task started so far: calls and streams alike, so stop
  // any held-open stream first. For orderly shutdown and tests.
  void WaitForTasks();

  // --- State ------------------------------------------------------------
  std::string DeviceID() const override;
  std::string TenantID() const override;
  std::string AccessToken() const override;
  std::string Version() const override;
  std::string GameSessionID() const override;
  std::string LogFileDir() const override;
  std::string LastError() const override;
  std::int32_t LogLevel() const override;
  int Port() const;  // of the successful Init; 0 before

  // Set before any call runs.
  void SetSessionObserver(SessionObserver* observer);
  // The live stub, or null before a successful Start.
  std::shared_ptr<Stub> RPC() const;

  // --- The page's operations (see ControllerCalls) ----------------------
  void GetHeartBeat() override;
  bool SendHeartbeat() override;
  void GetNotifications() override;
  void LaunchGame(LaunchArgs args) override;
  void StopGame() override;
  void GetCurrentGameSessionID() override;
  std::expected<json::Value, CallError> ResetCachePath() override;
  void StreamWindowedStats(std::int32_t window_minutes) override;
  void StreamLatestWindowedStats(std::int32_t window_minutes) override;
  void StopPingStats() override;
  void WindowedStats(std::int32_t window_minutes) override;
  void GetGameSessionCounters() override;
  void SortByPing() override;
  void GetTraceroute(std::string target) override;
  void SendToken(std::string user_id, std::string access_token, std::string refresh_token,
                 std::string account_type) override;
  void GetToken() override;
  std::expected<TokenResult, CallError> GetTokenAsync(int seconds) override;
  void Logout() override;
  void SetAccountType(std::string account_type) override;
  std::expected<void, CallError> LoadDevices() override;
  void LoadInstalledGames() override;
  void ForceLoadInstalledGames() override;
  void StreamUpdateInstalledGames() override;
  void SearchForGame(std::string device_id, std::string search_path) override;
  void CancelSearchForGame(std::string device_id) override;
  void SetAppAutoStart(std::string app_meta_id, std::string config_id,
                       std::string app_meta_cover_url, std::string name,
                       bool allow_auto_start) override;
  void SetAppDefaultAutoHookConfig(std::string app_meta_id, std::string config_id,
                                   bool default_auto_hook) override;
  void CheckForUpdate() override;
  void StreamUpdate() override;
  std::expected<void, CallError> CancelUpdate() override;
  void GetLocalSettings() override;
  void SetLocalSettings(bool start_with_windows, std::int32_t ui_acknowledge_timeout_sec,
                        std::string refer_language) override;
  void SetLanguage(std::string language) override;
  void GetDSCP() override;
  void SetDSCP(std::int32_t value) override;
  void SetStatsOnlyMode(bool enabled) override;
  void ToggleAllAutoHook(std::string device_id, bool on) override;
  void ToggleAutoDisconnect(std::string device_id, bool on) override;
  void ToggleExcludeVPNTraffic(std::string device_id, bool on) override;
  void SetProxyPort(std::string device_id, std::int32_t port) override;
  void Log(std::int32_t code, std::string message) override;
  std::expected<void, CallError> UploadLogFile(std::string url, std::string username,
                                               std::string password, std::string token) override;
  void GetInitServerNotice() override;

 private:
  // A running stream's cancel function and completion signal.
  struct StreamSlot {
    std::shared_ptr<ctx::Scope> scope;
    std::shared_ptr<std::latch> done;
    explicit operator bool() const { return scope != nullptr; }
  };
  struct InitAttempt {
    std::int32_t code = 0;
    bool answered = false;
    std::optional<controllergrpc::LocalSettings> settings;
  };
  using Metrics = std::vector<const controllergrpc::NSCPOutputMetric*>;

  // Connection (connection.cc).
  InitAttempt tryInit(int port);
  void exitSync();
  std::shared_ptr<Stub> rpc() const;
  // The context for a call or stream on `stub`: the scope of its connection
  // while that is the current one, else an ended context, so nothing new
  // starts on a closed connection.
  ctx::Context connectionContext(const Stub& stub) const;
  // What a replaced or stopped connection leaves behind, to be cancelled and
  // let go of outside the lock (the channel closes with its last reference).
  struct Retired {
    std::shared_ptr<grpc::Channel> channel;
    std::shared_ptr<Stub> stub;
    std::shared_ptr<ctx::Scope> scope;
    void Close();
  };
  void guarded(std::string_view name, std::chrono::milliseconds timeout, const Call& call);
  void async(std::string name, std::chrono::milliseconds timeout, Call call);
  Outcome unguarded(std::string_view name, const Call& call);
  // Runs `call` on the current connection within `limit`; a host error
  // without a connection. Reports nothing.
  Outcome within(std::chrono::milliseconds limit, const Call& call);
  // Runs `call` as `unguarded` on a task of its own.
  void unguardedTask(std::string name, Call call);
  void reportError(std::string_view name, std::chrono::milliseconds timeout, const CallError& error,
                   std::int32_t deadline_code);

  // Events (events.cc).
  // {"type": type}, a map.
  static json::Value newEvent(std::string_view type);
  // The event with "result" = code and "resultMsg" = ResultMsg(code) added.
  static json::Value withResult(json::Value event, std::int32_t code);
  void report(InfoEvent event, std::int32_t code);
  // For Exchange: reports the answer's code as `event`.
  auto reportAnswer(InfoEvent event) {
    return [this, event](const auto& response) { report(event, ResponseCodeOf(response)); };
  }
  // For Exchange: a request that names only the stored device.
  auto deviceRequest() {
    return [this](auto& request) { request.set_deviceid(DeviceID()); };
  }
  void emit(json::Value event);
  void emitData(std::string_view type, const google::protobuf::Message* message);
  // `list` is a list of rendered messages (csjson::Messages).
  void emitListOf(std::string_view type, std::string_view key, json::Value list);
  void emitInstalledGames(
      const google::protobuf::RepeatedPtrField<controllergrpc::InstalledAppData>& games);
  void emitGameProgress(std::string_view type, std::int32_t percentage,
                        const controllergrpc::InstalledAppData* game, bool found);
  void emitServerNotice(const controllergrpc::NotificationServerNotice* notice);
  void emitAutoGameLaunched(const controllergrpc::NotificationAutoDetectionData* detection);
  void emitConEstablished(const controllergrpc::NotificationMainConnectionData* data);
  void emitUnhandledNotification(const controllergrpc::StreamNotificationResponse& message);
  void emitWindowedStats(std::string_view type,
                         const controllergrpc::WindowedStatsResponse& response,
                         const Metrics& metrics);
  void emitLocalSettings(std::string_view operation, std::int32_t code,
                         const controllergrpc::LocalSettings* settings);

  // Notifications (notifications.cc).
  void runNotificationStream(const StreamSlot& slot, Stub& stub, const std::string& device_id);
  void handleNotification(const controllergrpc::StreamNotificationResponse& message);
  void rememberGames(std::span<const controllergrpc::InstalledAppData* const> games);
  std::string gameName(const std::string& app_meta_id) const;

  // Statistics streams (session_calls.cc).
  // Starts the full or the latest statistics stream unless it runs.
  void startStatsStream(std::int32_t window_minutes, bool latest_only);
  void runStatsStream(const StreamSlot& slot, Stub& stub, const std::string& game_session_id,
                      std::int32_t window_minutes, bool latest_only);
  void logStreamEnd(const ctx::Context& scope, std::string_view name, const std::string& gsid,
                    std::size_t received, const grpc::Status& status);

  // Installed games (games_calls.cc).
  Call loadInstalledGamesCall(bool force);
  void runInstalledGamesStream(const std::shared_ptr<ctx::Scope>& scope, Stub& stub,
                               const std::string& device_id);
  // Controller updates (settings_calls.cc).
  void runUpdateStream(Stub& stub, const std::string& device_id);

  SessionObserver* observer() const { return observer_.load(); }

  logging::Logger log_;
  Host& host_;
  const std::string ip_;
  const std::vector<int> cfgPorts_;
  const TimeLimits limits_;
  const Dialer dial_;
  const ForeignPortCheck foreign_;
  // The client's lifetime: every call's deadline and every stream derive
  // from it (except the exit request).
  ctx::Scope lifetime_{ctx::Context::Background()};
  std::atomic<SessionObserver*> observer_{nullptr};

  // Already ended: the context of calls on a stub whose connection closed.
  ctx::Scope closed_{ctx::Context::Background()};

  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<Stub> stub_;
  // Every call and stream on channel_ derives from it; cancelled when the
  // channel is closed, which ends them and frees their slots.
  std::shared_ptr<ctx::Scope> connection_;
  int port_ = 0;
  std::string deviceId_;
  std::string tenantId_;
  std::string accessToken_;
  std::string version_;
  std::int32_t logLevel_ = 0;
  std::string logFileDir_;
  std::optional<controllergrpc::NotificationServerNotice> initServerNotice_;
  std::string gameSessionId_;
  std::string stoppedGameSessionId_;
  std::string lastError_;
  std::map<std::string, std::string, std::less<>> gameNames_;
  StreamSlot notify_;
  StreamSlot ping_;    // full windowed statistics
  StreamSlot latest_;  // latest windowed statistics
  bool updateActive_ = false;
  std::shared_ptr<ctx::Scope> installedCancel_;

  // Declared last so it is joined before anything above goes away.
  ctx::TaskGroup tasks_;
};

}  // namespace kestru::grpcclient
