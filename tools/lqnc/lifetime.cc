#include "tools/lqnc/lifetime.h"

#include <algorithm>

namespace kestru::lqnc {

namespace {
// The sync server has no cancellation callback, so waits look at the call
// this often.
constexpr std::chrono::milliseconds kPoll{50};
}  // namespace

bool Lifetime::Sleep(std::chrono::milliseconds duration, grpc::ServerContext* context) {
  const auto until = std::chrono::steady_clock::now() + duration;
  std::unique_lock lock(mu_);
  while (true) {
    if (stopping_) return false;
    if (context && context->IsCancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kPoll));
  }
}

bool Lifetime::Ended(grpc::ServerContext* context) const {
  std::lock_guard lock(mu_);
  return stopping_ || (context && context->IsCancelled());
}

void Lifetime::RequestExit(int code) {
  std::lock_guard lock(mu_);
  if (!exit_code_) exit_code_ = code;
  cv_.notify_all();
}

int Lifetime::WaitForExitRequest() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

void Lifetime::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

}  // namespace kestru::lqnc
