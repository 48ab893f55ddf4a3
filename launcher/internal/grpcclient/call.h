#pragma once

// The shapes of the client's calls under our cancellation contexts
// (internal to the client).

#include <grpcpp/support/sync_stream.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "launcher/controllergrpc/controllergrpc.grpc.pb.h"
#include "launcher/internal/ctx/context.h"
#include "launcher/internal/grpcclient/bound_context.h"
#include "launcher/internal/grpcclient/result.h"

namespace kestru::grpcclient {

using Stub = controllergrpc::ControllergRPCService::StubInterface;
using Outcome = std::expected<void, CallError>;

// One unary RPC under `context`; an error for a failed call only.
template <typename Request, typename Response>
Outcome Unary(const ctx::Context& context, Stub& stub,
              grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
              const Request& request, Response& response) {
  BoundContext call(context);
  const grpc::Status status = call.Normalize((stub.*method)(call.get(), request, &response));
  if (!status.ok()) return std::unexpected(CallError::FromStatus(status));
  return {};
}

template <typename Request, typename Response>
using RpcMethod = grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Response*);

// One call of `method` in the client's call shape: `prepare` fills the
// request when the call runs (so it sees the state of that moment), and
// `answered` handles the controller's answer. A failed RPC is returned for
// the caller's error path and `answered` is not called.
template <typename Request, typename Response, typename Prepare, typename Answered>
std::function<Outcome(const ctx::Context&, Stub&)> Exchange(RpcMethod<Request, Response> method,
                                                            Prepare prepare, Answered answered) {
  return [method, prepare = std::move(prepare), answered = std::move(answered)](
             const ctx::Context& context, Stub& stub) -> Outcome {
    Request request;
    prepare(request);
    Response response;
    if (Outcome outcome = Unary(context, stub, method, request, response); !outcome) {
      return outcome;
    }
    answered(response);
    return {};
  };
}

template <typename Request, typename Response>
using StreamMethod = std::unique_ptr<grpc::ClientReaderInterface<Response>> (Stub::*)(
    grpc::ClientContext*, const Request&);

// How a server stream ended: the messages read and the call's status.
struct StreamEnd {
  std::size_t received = 0;
  grpc::Status status;
};

// Reads the server stream that `method` opens under `context` until it ends,
// handing each message to `each`. When `each` returns false the reading
// stops and the call is cancelled: the controller's stream ends only with
// the call.
template <typename Request, typename Response, typename Each>
StreamEnd ReadStream(const ctx::Context& context, Stub& stub,
                     StreamMethod<Request, Response> method, const Request& request, Each each) {
  BoundContext call(context);
  std::unique_ptr<grpc::ClientReaderInterface<Response>> reader =
      (stub.*method)(call.get(), request);
  StreamEnd end;
  Response message;
  while (reader->Read(&message)) {
    ++end.received;
    if (!each(message)) {
      call.get()->TryCancel();
      break;
    }
  }
  end.status = call.Normalize(reader->Finish());
  return end;
}

// For Exchange: a request sent as it was built.
template <typename Request>
auto Sending(Request request) {
  return [request = std::move(request)](Request& out) { out = request; };
}

// For Exchange: an answer of no further interest.
inline constexpr auto kIgnoreAnswer = [](const auto&) {};

// Response.Code of an answer; 0 (ERROR) when the record is absent.
template <typename Response>
std::int32_t ResponseCodeOf(const Response& response) {
  return response.has_response() ? static_cast<std::int32_t>(response.response().code()) : 0;
}

}  // namespace kestru::grpcclient
