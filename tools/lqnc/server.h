#pragma once

// Listening: the first of the configured ports that can be bound.

#include <grpcpp/server.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tools/lqnc/service.h"

namespace kestru::lqnc {

struct Listening {
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

std::expected<Listening, std::string> Listen(Service& service, const std::string& address,
                                             const std::vector<int>& ports);

}  // namespace kestru::lqnc
