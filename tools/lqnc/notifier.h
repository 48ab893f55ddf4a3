#pragma once

// Fans published notifications out to every open notification stream.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "launcher/controllergrpc/controllergrpc.pb.h"

namespace kestru::lqnc {

class Notifier {
 public:
  class Subscription {
   public:
    std::optional<controllergrpc::StreamNotificationResponse> Pop();

   private:
    friend class Notifier;
    std::mutex mu_;
    std::deque<controllergrpc::StreamNotificationResponse> queue_;
  };

  std::shared_ptr<Subscription> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscription>& subscription);
  void Publish(const controllergrpc::StreamNotificationResponse& message);
  std::size_t subscribers() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

}  // namespace kestru::lqnc
