#include "tools/lqnc/server.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace kestru::lqnc {

std::expected<Listening, std::string> Listen(Service& service, const std::string& address,
                                             const std::vector<int>& ports) {
  for (const int port : ports) {
    grpc::ServerBuilder builder;
    int selected = 0;
    builder.AddListeningPort(address + ":" + std::to_string(port),
                             grpc::InsecureServerCredentials(), &selected);
    // Without this a second copy could share the port of the first one.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (server && selected > 0) return Listening{std::move(server), selected};
  }
  std::string list;
  for (const int port : ports) list += (list.empty() ? "" : ",") + std::to_string(port);
  return std::unexpected("no free port among " + list + " on " + address);
}

}  // namespace kestru::lqnc
