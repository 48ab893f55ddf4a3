#pragma once

// Asking the main thread for a result from another thread, without waiting
// for work that will never run: the wait ends with the answer, when the
// dispatch is refused or the queued work is dropped (the message loop
// ended), or when `until` ends.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "launcher/internal/ctx/context.h"

namespace kestru::app {

// Hands a closure to the main thread; false when it will never run there.
using DispatchFn = std::function<bool(std::function<void()>)>;

template <typename T>
std::optional<T> AskMainThread(const DispatchFn& dispatch, std::function<T()> work,
                               const ctx::Context& until) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool settled = false;  // answered, dropped or given up
  };
  // Owned by the queued closure only: when the closure goes, run or not,
  // the waiter is told.
  struct Settle {
    explicit Settle(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;
    ~Settle() {
      {
        std::lock_guard lock(slot->mu);
        slot->settled = true;
      }
      slot->cv.notify_all();
    }
    std::shared_ptr<Slot> slot;
  };

  auto slot = std::make_shared<Slot>();
  const auto giveUp = until.OnDone([slot] {
    {
      std::lock_guard lock(slot->mu);
      slot->settled = true;
    }
    slot->cv.notify_all();
  });
  auto settle = std::make_shared<Settle>(slot);
  const bool queued = dispatch([settle = std::move(settle), work = std::move(work)] {
    T answer = work();
    std::lock_guard lock(settle->slot->mu);
    settle->slot->value = std::move(answer);
  });
  if (!queued) return std::nullopt;
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->value.has_value() || slot->settled; });
  return std::move(slot->value);
}

}  // namespace kestru::app
