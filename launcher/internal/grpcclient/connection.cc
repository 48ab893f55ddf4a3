// The client's connection: start and stop, the identity Init returns, the
// call wrappers, failure reports and the heartbeat.

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <utility>

#include "launcher/internal/controller/controller.h"
#include "launcher/internal/csjson/csjson.h"
#include "launcher/internal/grpcclient/client.h"

namespace kestru::grpcclient {

namespace cg = controllergrpc;
using namespace std::chrono_literals;

namespace {

constexpr std::int32_t kDeadlineExceeded = cg::NOTIFICATION_ERROR_CODE_DEADLINE_EXCEED;
constexpr std::int32_t kHeartbeatDeadlineExceeded =
    cg::NOTIFICATION_ERROR_CODE_HEARTBEAT_DEADLINE_EXCEED;

// A stub over a channel that fails every call the way a closed connection
// does, without ever opening a socket. It stands in for the stub of a
// stopped client, so later calls fail fast through their own error paths.
std::shared_ptr<Stub> ClosedStub() {
  grpc_channel* lame = grpc_lame_client_channel_create(nullptr, GRPC_STATUS_CANCELLED,
                                                       "grpc: the client connection is closing");
  return cg::ControllergRPCService::NewStub(grpc::CreateChannelInternal("", lame, {}));
}

std::string PortListText(const std::vector<int>& ports) {
  std::string text = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(ports[i]);
  }
  return text + "]";
}

}  // namespace

json::Value TokenResult::ToJson() const {
  return json::Value::Record()
      .Set("EventType", eventType)
      .Set("ResponseCode", responseCode)
      .Set("Token", token);
}

Dialer InsecureDialer() {
  return [](const std::string& address) {
    return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  };
}

ForeignPortCheck SystemPortCheck() {
  return [platform = controller::Controller::DefaultPlatform()](int port) {
    return controller::HeldByAnotherUser(*platform, port);
  };
}

Client::Client(logging::Logger logger, Host& host, std::string ip, std::vector<int> cfg_ports,
               TimeLimits limits, Dialer dial, ForeignPortCheck foreign)
    : log_(logger.With({{"svc", "grpc"}})),
      host_(host),
      ip_(std::move(ip)),
      cfgPorts_(std::move(cfg_ports)),
      limits_(limits),
      dial_(std::move(dial)),
      foreign_(foreign ? std::move(foreign) : SystemPortCheck()) {
  closed_.Cancel();
}

Client::~Client() {
  lifetime_.Cancel();
  tasks_.Wait();
}

// --- Connection -----------------------------------------------------------

StartResult Client::Start(std::span<const int> ports) {
  std::vector<int> candidates;
  auto add = [&](int port) {
    if (port > 0 && std::find(candidates.begin(), candidates.end(), port) == candidates.end()) {
      candidates.push_back(port);
    }
  };
  for (int port : ports) add(port);
  for (int port : cfgPorts_) add(port);
  log_.Info("grpc start", {{"ports", PortListText(candidates)}});

  std::int32_t code = cg::CRITICAL_QUANDREL_ERROR_CODE_CONTROLLER_IS_NOT_RUNNING;
  for (int port : candidates) {
    // Checked just before dialling: Init hands over the sign-in token.
    if (foreign_(port)) {
      log_.Warn("port belongs to another user, skipped", {{"port", port}});
      continue;
    }
    InitAttempt attempt = tryInit(port);
    if (attempt.code == cg::SUCCESS) return {attempt.code, std::move(attempt.settings)};
    code = attempt.code;
    // A controller that answered has spoken; the other ports are not it.
    if (attempt.answered) break;
  }
  log_.Warn("grpc start failed", {{"result", CodeName(code)}});
  return {code, std::nullopt};
}

Client::InitAttempt Client::tryInit(int port) {
  const std::string address = ip_ + ":" + std::to_string(port);
  std::shared_ptr<grpc::Channel> channel = dial_(address);
  if (!channel) return {cg::CRITICAL_QUANDREL_ERROR_CODE_UNKNOWN_ERROR, false, std::nullopt};
  std::shared_ptr<Stub> stub = cg::ControllergRPCService::NewStub(channel);

  ctx::Scope deadline(lifetime_.context(), limits_.init);
  log_.Debug("grpc init", {{"port", port}});
  cg::InitRequest request;
  request.set_mode(cg::CLIENT);
  cg::InitResponse response;
  const Outcome outcome = Unary(deadline.context(), *stub, &Stub::Init, request, response);
  if (!outcome) {
    switch (*outcome.error().status()) {
      case grpc::StatusCode::DEADLINE_EXCEEDED:
        return {kDeadlineExceeded, false, std::nullopt};
      case grpc::StatusCode::UNAVAILABLE:
        return {cg::CRITICAL_QUANDREL_ERROR_CODE_FAILED_TO_CONNECT_LQNC, false, std::nullopt};
      default:
        return {cg::CRITICAL_QUANDREL_ERROR_CODE_GRPC_UNHANDLED_ERROR, false, std::nullopt};
    }
  }

  const std::int32_t code = ResponseCodeOf(response);
  if (code != cg::SUCCESS) {
    std::lock_guard lock(mu_);
    lastError_ = "The GRPC server responded with error code " + CodeName(code);
    return {code, true, std::nullopt};
  }

  Retired previous;
  {
    std::lock_guard lock(mu_);
    previous = {std::exchange(channel_, channel), std::exchange(stub_, stub),
                std::exchange(connection_, std::make_shared<ctx::Scope>(lifetime_.context()))};
    port_ = port;
    const cg::ApplicationData& app = response.appdata();
    deviceId_ = app.deviceid();
    tenantId_ = app.tenant();
    version_ = app.version();
    logLevel_ = app.loglevel();
    logFileDir_ = app.logfiledir();
    accessToken_ = response.token();
    initServerNotice_.reset();
    if (response.has_servernotice()) initServerNotice_ = response.servernotice();
  }
  // Ends the streams and calls still open on the previous channel, so their
  // slots are free for the new one; the channel closes when they let go.
  previous.Close();
  log_.Info("grpc connected", {{"port", port}, {"version", response.appdata().version()}});
  std::optional<cg::LocalSettings> settings;
  if (response.has_settings()) settings = response.settings();
  return {cg::SUCCESS, true, std::move(settings)};
}

void Client::Stop(bool exit) {
  log_.Info("grpc stop", {{"exit", exit}});
  StreamSlot notify;
  {
    std::lock_guard lock(mu_);
    if (installedCancel_) installedCancel_->Cancel();
    notify = notify_;
  }
  if (notify) {
    notify.scope->Cancel();
    notify.done->wait();
  }
  StopPingStats();
  if (exit) exitSync();
  lifetime_.Cancel();
  // Calls still running may be reporting to the host; once Stop returns the
  // host may be taken apart, so they are waited for (the cancelled lifetime
  // ends them quickly).
  tasks_.Wait();
  Retired closed;
  {
    std::lock_guard lock(mu_);
    // A stub stays, so later calls fail fast through their own error paths;
    // it no longer holds the channel, which closes now.
    if (stub_) {
      closed = {std::exchange(channel_, nullptr), std::exchange(stub_, ClosedStub()),
                std::exchange(connection_, nullptr)};
    }
  }
  closed.Close();
}

void Client::Retired::Close() {
  if (scope) scope->Cancel();
  scope.reset();
  stub.reset();
  channel.reset();
}

void Client::exitSync() {
  const std::shared_ptr<Stub> stub = rpc();
  if (!stub) return;
  cg::ExitRequest request;
  request.set_deviceid(DeviceID());
  cg::ExitResponse response;
  // Not derived from the lifetime, which may be ending right now.
  ctx::Scope deadline(ctx::Context::Background(), limits_.exitApp);
  if (const Outcome outcome = Unary(deadline.context(), *stub, &Stub::ExitApp, request, response);
      !outcome) {
    log_.Warn("exit request failed", {{"err", outcome.error()}});
  }
}

void Client::Exit() {
  tasks_.Go([this] { exitSync(); });
}

void Client::WaitForTasks() { tasks_.Wait(); }

// --- State ----------------------------------------------------------------

std::string Client::DeviceID() const {
  std::lock_guard lock(mu_);
  return deviceId_;
}
std::string Client::TenantID() const {
  std::lock_guard lock(mu_);
  return tenantId_;
}
std::string Client::AccessToken() const {
  std::lock_guard lock(mu_);
  return accessToken_;
}
std::string Client::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}
std::string Client::GameSessionID() const {
  std::lock_guard lock(mu_);
  return gameSessionId_;
}
std::string Client::LogFileDir() const {
  std::lock_guard lock(mu_);
  return logFileDir_;
}
std::string Client::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}
std::int32_t Client::LogLevel() const {
  std::lock_guard lock(mu_);
  return logLevel_;
}
int Client::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

void Client::SetSessionObserver(SessionObserver* observer) { observer_.store(observer); }

std::shared_ptr<Stub> Client::RPC() const {
  std::lock_guard lock(mu_);
  return stub_;
}

std::shared_ptr<Stub> Client::rpc() const {
  std::shared_ptr<Stub> stub = RPC();
  if (!stub) log_.Error("gRPC Client has not been initialised!");
  return stub;
}

ctx::Context Client::connectionContext(const Stub& stub) const {
  std::lock_guard lock(mu_);
  if (connection_ && stub_.get() == &stub) return connection_->context();
  return closed_.context();
}

// --- Call wrappers ----------------------------------------------------------

void Client::guarded(std::string_view name, std::chrono::milliseconds timeout, const Call& call) {
  const std::shared_ptr<Stub> stub = rpc();
  if (!stub) return;
  ctx::Scope deadline(connectionContext(*stub), timeout);
  if (const Outcome outcome = call(deadline.context(), *stub); !outcome) {
    reportError(name, timeout, outcome.error(), kDeadlineExceeded);
  }
}

void Client::async(std::string name, std::chrono::milliseconds timeout, Call call) {
  tasks_.Go([this, name = std::move(name), timeout, call = std::move(call)] {
    guarded(name, timeout, call);
  });
}

Outcome Client::within(std::chrono::milliseconds limit, const Call& call) {
  const std::shared_ptr<Stub> stub = rpc();
  if (!stub) return std::unexpected(CallError::Host(kNotInitialised));
  ctx::Scope deadline(connectionContext(*stub), limit);
  return call(deadline.context(), *stub);
}

Outcome Client::unguarded(std::string_view name, const Call& call) {
  Outcome outcome = within(limits_.unguarded, call);
  // Without a connection rpc() has said so already.
  if (!outcome && outcome.error().status()) {
    log_.Warn("grpc call failed", {{"call", name}, {"err", outcome.error()}});
  }
  return outcome;
}

void Client::unguardedTask(std::string name, Call call) {
  tasks_.Go(
      [this, name = std::move(name), call = std::move(call)] { (void)unguarded(name, call); });
}

void Client::reportError(std::string_view name, std::chrono::milliseconds timeout,
                         const CallError& error, std::int32_t deadline_code) {
  const std::string call(name);
  cg::NotificationErrorData data;
  if (!error.status()) {
    data.set_errorcode(cg::CRITICAL_QUANDREL_ERROR_CODE_UNKNOWN_ERROR);
    data.set_errormessage(call + " host error: " + error.Text());
  } else if (*error.status() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    data.set_errorcode(deadline_code);
    data.set_errormessage(call + " deadline exceeded (" + DurationText(timeout) + ")");
  } else if (*error.status() == grpc::StatusCode::UNAVAILABLE) {
    data.set_errorcode(cg::CRITICAL_QUANDREL_ERROR_CODE_FAILED_TO_CONNECT_LQNC);
    data.set_errormessage(call + " - gRPC Server unavailable");
  } else {
    data.set_errorcode(cg::CRITICAL_QUANDREL_ERROR_CODE_GRPC_UNHANDLED_ERROR);
    data.set_errormessage(call + " gRPC received error: (" + error.Text() + ")");
  }
  log_.Warn("grpc call failed", {{"call", name}, {"err", error}});
  emitData("controllererror", &data);
}

// --- Heartbeat --------------------------------------------------------------

void Client::GetHeartBeat() {
  tasks_.Go([this] {
    const Call call =
        Exchange(&Stub::GetHeartbeat, deviceRequest(), reportAnswer(InfoEvent::kHeartbeat));
    if (Outcome outcome = within(limits_.heartbeat, call); !outcome && outcome.error().status()) {
      reportError("getHeartBeat", limits_.heartbeat, outcome.error(), kHeartbeatDeadlineExceeded);
    }
  });
}

bool Client::SendHeartbeat() {
  bool alive = false;
  guarded("sendHeartBeat", limits_.heartbeat,
          Exchange(&Stub::GetHeartbeat, deviceRequest(),
                   [&alive](const cg::GetHeartbeatResponse& response) {
                     alive = ResponseCodeOf(response) == cg::SUCCESS;
                   }));
  return alive;
}

}  // namespace kestru::grpcclient
