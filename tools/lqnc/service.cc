#include "tools/lqnc/service.h"

namespace kestru::lqnc {

const google::protobuf::ServiceDescriptor& ServiceDescriptor() {
  return *controllergrpc::InitRequest::descriptor()->file()->FindServiceByName(
      "ControllergRPCService");
}

Service::Service(Controller& controller)
    : controller_(controller), descriptor_(&ServiceDescriptor()) {}

}  // namespace kestru::lqnc
