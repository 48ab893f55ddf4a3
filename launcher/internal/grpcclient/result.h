#pragma once

// The result vocabulary shared with the page: code names and their texts,
// failed calls, and the time-limit text of failure messages.

#include <grpcpp/support/status.h>

#include "launcher/controllergrpc/status_text.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kestru::grpcclient {

// The ResponseCode's enumeration name ("AUTH_TOKEN_INVALID"); the decimal
// number for a code without a name.
std::string CodeName(std::int32_t code);

// CodeName without underscores ("AUTHTOKENINVALID"); what the page gets as
// "resultMsg".
std::string ResultMsg(std::int32_t code);

// A NotificationType's enumeration name, or its decimal number.
std::string NotificationTypeName(std::int32_t type);

// Whole seconds, or whole minutes from one minute on when exact; no unit
// ("10", "1" for 60 s, "4" for 240 s).
std::string DurationText(std::chrono::milliseconds timeout);

// Why a call failed: the RPC's gRPC status, or a failure on our side that
// carries none (no connection yet, a channel that could not be made).
class CallError {
 public:
  static CallError FromStatus(const grpc::Status& status);
  static CallError Host(std::string text);

  // The gRPC status code, when the failure is one.
  std::optional<grpc::StatusCode> status() const { return status_; }
  // "rpc error: code = Unavailable desc = ..." for a status; the text
  // otherwise.
  const std::string& Text() const { return text_; }
  std::string LogValue() const { return text_; }

 private:
  std::optional<grpc::StatusCode> status_;
  std::string text_;
};

// The status code's conventional name ("DeadlineExceeded").
using rpc::StatusCodeName;

// The error of every operation that finds no connection.
inline constexpr const char kNotInitialised[] = "gRPC Client has not been initialised";

}  // namespace kestru::grpcclient
