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

CallError CallError::FromStatus(const grpc::Status& status) {
  CallError error;
  error.status_ = status.error_code();
  error.text_ = rpc::StatusText(status);
  return error;
}

CallError CallError::Host(std::string text) {
  CallError error;
  error.text_ = std::move(text);
  return error;
}

}  // namespace kestru::grpcclient
