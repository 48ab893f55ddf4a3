#pragma once

// The gRPC face of the controller: every method of the service hands its
// call to Controller with the method's descriptor.

#include <google/protobuf/descriptor.h>

#include "launcher/controllergrpc/controllergrpc.grpc.pb.h"
#include "tools/lqnc/controller.h"

namespace kestru::lqnc {

class Service final : public controllergrpc::ControllergRPCService::Service {
 public:
  explicit Service(Controller& controller);

#define LQNC_UNARY(Name, Request, Response)                                               \
  grpc::Status Name(grpc::ServerContext* context, const controllergrpc::Request* request, \
                    controllergrpc::Response* response) override {                        \
    return controller_.Unary(Method(#Name), *context, *request, *response);               \
  }
#define LQNC_STREAM(Name, Request, Response)                                                    \
  grpc::Status Name(grpc::ServerContext* context, const controllergrpc::Request* request,       \
                    grpc::ServerWriter<controllergrpc::Response>* writer) override {            \
    return controller_.Stream(                                                                  \
        Method(#Name), *context, *request, [writer](const google::protobuf::Message& message) { \
          return writer->Write(static_cast<const controllergrpc::Response&>(message));          \
        });                                                                                     \
  }
#define LQNC_CALL(Name) LQNC_UNARY(Name, Name##Request, Name##Response)

  LQNC_CALL(Init)
  LQNC_CALL(SetAuth)
  LQNC_CALL(Log)
  LQNC_CALL(Launch)
  LQNC_STREAM(StreamWindowedStats, WindowedStatsRequest, WindowedStatsResponse)
  LQNC_CALL(WindowedStats)
  LQNC_CALL(GameSessionCounters)
  LQNC_CALL(Stop)
  LQNC_CALL(Logout)
  LQNC_UNARY(ExitApp, ExitRequest, ExitResponse)
  LQNC_CALL(LoadConnectedDevice)
  LQNC_CALL(SetConnectedDevice)
  LQNC_CALL(GetCurrentGameSessionID)
  LQNC_CALL(SortByPing)
  LQNC_STREAM(Update, UpdateRequest, UpdateResponse)
  LQNC_STREAM(StreamNotification, StreamNotificationRequest, StreamNotificationResponse)
  LQNC_CALL(LoadInstalledGames)
  LQNC_STREAM(StreamUpdateInstalledGames, StreamUpdateInstalledGamesRequest,
              StreamUpdateInstalledGamesResponse)
  LQNC_CALL(GetTraceroute)
  LQNC_CALL(SetAppAutoStart)
  LQNC_CALL(SetAppDefaultAutoHookConfig)
  LQNC_CALL(GetToken)
  LQNC_CALL(GetHeartbeat)
  LQNC_CALL(CheckForUpdate)
  LQNC_CALL(GetLocalSettings)
  LQNC_CALL(SetLocalSettings)
  LQNC_CALL(SetLanguage)
  LQNC_CALL(CancelUpdate)
  LQNC_CALL(SetDSCP)
  LQNC_CALL(GetDSCP)
  LQNC_CALL(SetStatsOnlyMode)
  LQNC_CALL(UploadLogFile)
  LQNC_CALL(SetAccountType)
  LQNC_CALL(ToggleAllAutoHook)
  LQNC_CALL(ToggleAutoDisconnect)
  LQNC_CALL(ToggleExcludeVPNTraffic)
  LQNC_CALL(SetProxyPort)
  LQNC_CALL(SearchForGames)
  LQNC_CALL(CancelSearchForGames)
  LQNC_UNARY(ResetCachePath, ResetCachPathRequest, ResetCachPathResponse)
  LQNC_CALL(AddTenantExtraGameData)
  LQNC_CALL(PrepingTarget)

#undef LQNC_CALL
#undef LQNC_STREAM
#undef LQNC_UNARY

 private:
  const google::protobuf::MethodDescriptor& Method(const char* name) const {
    return *descriptor_->FindMethodByName(name);
  }

  Controller& controller_;
  const google::protobuf::ServiceDescriptor* descriptor_;
};

// The service as the schema declares it.
const google::protobuf::ServiceDescriptor& ServiceDescriptor();

}  // namespace kestru::lqnc
