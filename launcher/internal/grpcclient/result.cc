#include "launcher/internal/grpcclient/result.h"

#include <algorithm>
#include <cctype>

#include "launcher/controllergrpc/controllergrpc.pb.h"

namespace kestru::grpcclient {
namespace {

std::string EnumName(const google::protobuf::EnumDescriptor& type, std::int32_t number) {
  const google::protobuf::EnumValueDescriptor* value = type.FindValueByNumber(number);
  return value ? std::string(value->name()) : std::to_string(number);
}

}  // namespace

std::string CodeName(std::int32_t code) {
  return EnumName(*controllergrpc::ResponseCode_descriptor(), code);
}

std::string ResultMsg(std::int32_t code) {
  std::string name = CodeName(code);
  std::erase(name, '_');
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

std::string NotificationTypeName(std::int32_t type) {
  return EnumName(*controllergrpc::NotificationType_descriptor(), type);
}

std::string DurationText(std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  if (timeout >= 1min && timeout % 1min == 0ms) {
    return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(timeout).count());
  }
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

CallError CallError::FromStatus(const grpc::Status& status) {
  CallError error;
  error.status_ = status.error_code();
  error.text_ = "rpc error: code = " + StatusCodeName(status.error_code()) +
                " desc = " + status.error_message();
  return error;
}

CallError CallError::Host(std::string text) {
  CallError error;
  error.text_ = std::move(text);
  return error;
}

}  // namespace kestru::grpcclient
