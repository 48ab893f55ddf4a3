#pragma once

// Glue between our cancellation contexts and gRPC calls (internal to the
// client).

#include <grpcpp/client_context.h>

#include <cstdint>
#include <expected>
#include <functional>

#include "launcher/controllergrpc/controllergrpc.grpc.pb.h"
#include "launcher/internal/ctx/context.h"
#include "launcher/internal/grpcclient/result.h"

namespace kestru::grpcclient {

using Stub = controllergrpc::ControllergRPCService::StubInterface;
using Outcome = std::expected<void, CallError>;

// A grpc::ClientContext that ends with a context of ours: it takes the
// context's deadline and is cancelled when the context is cancelled (also
// when that happened before the call starts).
class BoundContext {
 public:
  explicit BoundContext(const ctx::Context& context);
  BoundContext(const BoundContext&) = delete;
  BoundContext& operator=(const BoundContext&) = delete;

  grpc::ClientContext* get() { return &client_; }

  // A call cut short by our own deadline reads as DeadlineExceeded, however
  // gRPC noticed it first.
  grpc::Status Normalize(grpc::Status status) const;

 private:
  ctx::Context context_;
  grpc::ClientContext client_;
  // Declared last: unregistered before client_ goes away.
  ctx::Context::Registration on_done_;
};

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
