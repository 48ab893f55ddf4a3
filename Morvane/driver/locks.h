#pragma once

// Scope guards for the driver's spin locks, so that every path out of a
// locked region lets go of the lock.

#include "Morvane/kp/kp.h"

namespace kestru::morvane {

class QueuedSpinLockGuard {
 public:
  explicit QueuedSpinLockGuard(kp::KSPIN_LOCK* lock) {
    kp::AcquireInStackQueuedSpinLock(lock, &handle_);
  }
  ~QueuedSpinLockGuard() { kp::ReleaseInStackQueuedSpinLock(&handle_); }
  QueuedSpinLockGuard(const QueuedSpinLockGuard&) = delete;
  QueuedSpinLockGuard& operator=(const QueuedSpinLockGuard&) = delete;

 private:
  kp::KLOCK_QUEUE_HANDLE handle_;
};

class SharedSpinLockGuard {
 public:
  explicit SharedSpinLockGuard(kp::EX_SPIN_LOCK* lock)
      : lock_(lock), old_irql_(kp::AcquireSpinLockShared(lock)) {}
  ~SharedSpinLockGuard() { kp::ReleaseSpinLockShared(lock_, old_irql_); }
  SharedSpinLockGuard(const SharedSpinLockGuard&) = delete;
  SharedSpinLockGuard& operator=(const SharedSpinLockGuard&) = delete;

 private:
  kp::EX_SPIN_LOCK* lock_;
  kp::KIRQL old_irql_;
};

class ExclusiveSpinLockGuard {
 public:
  explicit ExclusiveSpinLockGuard(kp::EX_SPIN_LOCK* lock)
      : lock_(lock), old_irql_(kp::AcquireSpinLockExclusive(lock)) {}
  ~ExclusiveSpinLockGuard() { kp::ReleaseSpinLockExclusive(lock_, old_irql_); }
  ExclusiveSpinLockGuard(const ExclusiveSpinLockGuard&) = delete;
  ExclusiveSpinLockGuard& operator=(const ExclusiveSpinLockGuard&) = delete;

 private:
  kp::EX_SPIN_LOCK* lock_;
  kp::KIRQL old_irql_;
};

}  // namespace kestru::morvane
