#pragma once

// The process's run state: waits that end early when the controller stops or
// the caller goes away, and the one exit request that ends the process.

#include <grpcpp/server_context.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kestru::lqnc {

class Lifetime {
 public:
  // Waits `duration`; false when the controller began stopping or `context`
  // (when given) was cancelled first.
  bool Sleep(std::chrono::milliseconds duration, grpc::ServerContext* context = nullptr);
  // True once Stop was called or `context` was cancelled.
  bool Ended(grpc::ServerContext* context = nullptr) const;

  // Asks main to end the process with `code`; the first request wins.
  void RequestExit(int code);
  int WaitForExitRequest();

  // Ends every wait; streams end after their next check.
  void Stop();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<int> exit_code_;
};

}  // namespace kestru::lqnc
