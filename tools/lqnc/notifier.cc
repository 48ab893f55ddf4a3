#include "tools/lqnc/notifier.h"

#include <algorithm>

namespace kestru::lqnc {

std::optional<controllergrpc::StreamNotificationResponse> Notifier::Subscription::Pop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  auto message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::shared_ptr<Notifier::Subscription> Notifier::Subscribe() {
  auto subscription = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  subscriptions_.push_back(subscription);
  return subscription;
}

void Notifier::Unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::lock_guard lock(mu_);
  std::erase(subscriptions_, subscription);
}

void Notifier::Publish(const controllergrpc::StreamNotificationResponse& message) {
  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::lock_guard lock(mu_);
    targets = subscriptions_;
  }
  for (const auto& target : targets) {
    std::lock_guard lock(target->mu_);
    target->queue_.push_back(message);
  }
}

std::size_t Notifier::subscribers() const {
  std::lock_guard lock(mu_);
  return subscriptions_.size();
}

}  // namespace kestru::lqnc
