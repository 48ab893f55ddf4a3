#pragma once

// Cancellation contexts: a tree of scopes, each of which ends when it is
// cancelled, when its deadline passes, or when its parent ends. Every
// background task watches one.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestru::ctx {

using Clock = std::chrono::steady_clock;

enum class Cause { kNone, kCanceled, kDeadlineExceeded };

namespace detail {
struct State;
}

// A cheap, copyable read-only handle. Only a Scope can cancel.
class Context {
 public:
  // A context that never ends.
  static Context Background();

  bool Done() const;
  Cause Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` passes; true when the context ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). Destroying the registration unregisters; it waits for a
  // callback that is running on another thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    Registration(std::shared_ptr<detail::State> state, std::uint64_t id);
    void Reset();
    std::shared_ptr<detail::State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend class Scope;
  explicit Context(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::State> state_;
};

// Owns a child context; cancels it when asked or when destroyed.
class Scope {
 public:
  explicit Scope(const Context& parent);
  Scope(const Context& parent, Clock::time_point deadline);
  Scope(const Context& parent, Clock::duration timeout) : Scope(parent, Clock::now() + timeout) {}
  Scope(Scope&&) noexcept = default;
  Scope& operator=(Scope&&) noexcept;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

  const Context& context() const { return ctx_; }
  void Cancel() const;

 private:
  Context ctx_;
};

}  // namespace kestru::ctx
