#include "launcher/internal/grpcclient/bound_context.h"

namespace kestru::grpcclient {

BoundContext::BoundContext(const ctx::Context& context) : context_(context) {
  if (const auto deadline = context.Deadline()) {
    const auto left = *deadline - ctx::Clock::now();
    client_.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // gRPC keeps a cancel that comes before the call starts and applies it then.
  onDone_ = context.OnDone([this] { client_.TryCancel(); });
}

grpc::Status BoundContext::Normalize(grpc::Status status) const {
  if (status.error_code() == grpc::StatusCode::CANCELLED &&
      context_.Err() == ctx::Cause::kDeadlineExceeded) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
  return status;
}

}  // namespace kestru::grpcclient
