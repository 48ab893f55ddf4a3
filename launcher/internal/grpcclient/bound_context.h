#pragma once

// The one adapter from our cancellation contexts to a gRPC call: the RPC
// client's calls and the overlay tracker's statistics calls both end with
// the context they run under.

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "launcher/internal/ctx/context.h"

namespace kestru::grpcclient {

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
  ctx::Context::Registration onDone_;
};

}  // namespace kestru::grpcclient
