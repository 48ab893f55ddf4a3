#pragma once

// gRPC failures as text: the status code's name as gRPC spells it in its
// own messages ("DeadlineExceeded") and "rpc error: code = X desc = Y".

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace kestru::rpc {

std::string_view StatusCodeName(grpc::StatusCode code);
std::string StatusText(const grpc::Status& status);

}  // namespace kestru::rpc
