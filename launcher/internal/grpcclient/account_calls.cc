// Tokens and the account, logs sent through the controller, and the server
// notice of Init.

#include "launcher/internal/grpcclient/client.h"

namespace kestru::grpcclient {

namespace cg = controllergrpc;

// --- Tokens and account -----------------------------------------------------

void Client::SendToken(std::string user_id, std::string access_token, std::string refresh_token,
                       std::string account_type) {
  async("sendToken", limits_.sendToken,
        Exchange(
            &Stub::SetAuth,
            [this, user_id = std::move(user_id), access_token = std::move(access_token),
             refresh_token = std::move(refresh_token),
             account_type = std::move(account_type)](cg::SetAuthRequest& request) {
              // Kept as sent, whatever the controller answers.
              {
                std::lock_guard lock(mu_);
                accessToken_ = access_token;
              }
              request.set_userid(user_id);
              request.set_accesstoken(access_token);
              request.set_refreshtoken(refresh_token);
              request.set_accounttype(account_type);
            },
            reportAnswer(InfoEvent::kSendToken)));
}

void Client::GetToken() {
  async("getToken", limits_.getToken,
        Exchange(&Stub::GetToken, deviceRequest(), [this](const cg::GetTokenResponse& response) {
          const std::int32_t code = ResponseCodeOf(response);
          emit(withResult(newEvent("gettoken").Set("code", code).Set("token", response.token()),
                          code));
        }));
}

std::expected<TokenResult, CallError> Client::GetTokenAsync(int seconds) {
  const std::chrono::milliseconds limit =
      seconds > 0 ? std::chrono::seconds(seconds) : limits_.getTokenAsyncDefault;
  TokenResult result;
  if (Outcome outcome = within(limit, Exchange(&Stub::GetToken, deviceRequest(),
                                               [&result](const cg::GetTokenResponse& response) {
                                                 result.responseCode = ResponseCodeOf(response);
                                                 result.token = response.token();
                                               }));
      !outcome) {
    return std::unexpected(outcome.error());
  }
  return result;
}

void Client::Logout() {
  async("logout", limits_.logout,
        Exchange(&Stub::Logout, deviceRequest(), [this](const cg::LogoutResponse& response) {
          const std::int32_t code = ResponseCodeOf(response);
          if (code == cg::SUCCESS) {
            std::lock_guard lock(mu_);
            accessToken_.clear();
          }
          report(InfoEvent::kLogout, code);
        }));
}

void Client::SetAccountType(std::string account_type) {
  cg::SetAccountTypeRequest request;
  request.set_accounttype(std::move(account_type));
  unguardedTask("setAccountType",
                Exchange(&Stub::SetAccountType, Sending(std::move(request)), kIgnoreAnswer));
}

std::expected<void, CallError> Client::LoadDevices() {
  return unguarded("loadDevices",
                   Exchange(&Stub::LoadConnectedDevice, deviceRequest(), kIgnoreAnswer));
}

// --- Logs and notices -------------------------------------------------------

void Client::Log(std::int32_t code, std::string message) {
  cg::LogRequest request;
  request.set_logcode(code);
  request.set_logmessage(std::move(message));
  tasks_.Go([this, call = Exchange(&Stub::Log, Sending(std::move(request)), kIgnoreAnswer)] {
    if (Outcome outcome = within(limits_.log, call); !outcome) {
      if (outcome.error().status()) log_.Warn("log request failed", {{"err", outcome.error()}});
    }
  });
}

std::expected<void, CallError> Client::UploadLogFile(std::string url, std::string username,
                                                     std::string password, std::string token) {
  cg::UploadLogFileRequest request;
  request.set_url(std::move(url));
  request.set_username(std::move(username));
  request.set_password(std::move(password));
  request.set_token(std::move(token));
  return within(
      limits_.uploadLogFile,
      Exchange(&Stub::UploadLogFile, Sending(std::move(request)),
               [this](const cg::UploadLogFileResponse& response) {
                 const std::int32_t code = ResponseCodeOf(response);
                 emit(withResult(newEvent("UploadLogFile")
                                     .Set("code", code)
                                     .Set("FileNameUploaded", response.filenameuploaded()),
                                 code));
               }));
}

void Client::GetInitServerNotice() {
  if (!rpc()) return;
  std::optional<cg::NotificationServerNotice> notice;
  {
    std::lock_guard lock(mu_);
    notice = initServerNotice_;
  }
  if (notice) {
    emitServerNotice(&*notice);
  } else {
    log_.Info("ServerNotice was null in the Init response");
  }
}

}  // namespace kestru::grpcclient
