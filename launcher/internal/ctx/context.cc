#include "launcher/internal/ctx/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kestru::ctx {
namespace detail {

struct State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  Cause cause = Cause::kNone;
  std::optional<Clock::time_point> deadline;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The id of the callback being run right now, so that unregistering it
  // from another thread waits for it to finish.
  std::uint64_t running = 0;
  std::thread::id runningOn;
  std::shared_ptr<State> parent;
  std::uint64_t parentRegistration = 0;
  bool neverEnds = false;

  void End(Cause why);
  std::uint64_t Register(std::function<void()> fn);
  void Unregister(std::uint64_t id);
};

void State::End(Cause why) {
  {
    std::lock_guard lock(mu);
    if (cause != Cause::kNone) return;
    cause = why;
  }
  cv.notify_all();
  // Each callback is taken and marked running in one lock hold: a racing
  // Unregister either removes it before it is taken or waits for it to
  // finish, so it never runs after its registration is gone.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (callbacks.empty()) {
        running = 0;
        break;
      }
      auto first = callbacks.begin();
      running = first->first;
      runningOn = std::this_thread::get_id();
      fn = std::move(first->second);
      callbacks.erase(first);
    }
    cv.notify_all();
    fn();
  }
  cv.notify_all();
}

std::uint64_t State::Register(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    if (cause == Cause::kNone) {
      const auto id = nextId++;
      callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void State::Unregister(std::uint64_t id) {
  if (id == 0) return;
  std::unique_lock lock(mu);
  if (callbacks.erase(id) != 0) return;
  if (running == id && runningOn != std::this_thread::get_id()) {
    cv.wait(lock, [&] { return running != id; });
  }
}

// One thread ends every context whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<State> state) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      earliest = pending_.empty() || when < pending_.begin()->first;
      pending_.emplace(when, std::move(state));
    }
    // The timer thread sleeps until the earliest deadline; only a new
    // earliest one changes that, so only then is it worth waking.
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, stop, [&] { return !pending_.empty(); });
        continue;
      }
      const auto first = pending_.begin();
      const auto when = first->first;
      if (Clock::now() < when) {
        // Sleep until the earliest deadline, or until an earlier one arrives.
        cv_.wait_until(lock, stop, when,
                       [&] { return pending_.empty() || pending_.begin()->first < when; });
        continue;
      }
      auto state = first->second.lock();
      pending_.erase(first);
      lock.unlock();
      if (state) state->End(Cause::kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<State>> pending_;
  std::jthread thread_;
};

}  // namespace detail

using detail::State;

Context Context::Background() {
  static const auto background = [] {
    auto s = std::make_shared<State>();
    s->neverEnds = true;
    return s;
  }();
  return Context(background);
}

bool Context::Done() const { return Err() != Cause::kNone; }

Cause Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->cause != Cause::kNone; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->cause != Cause::kNone; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (state_->neverEnds) return {};
  const auto id = state_->Register(std::move(fn));
  return id == 0 ? Registration() : Registration(state_, id);
}

Context::Registration::Registration(std::shared_ptr<State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (state_) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Scope::Scope(const Context& parent) : ctx_(Context(std::make_shared<State>())) {
  auto& state = *ctx_.state_;
  {
    std::lock_guard lock(parent.state_->mu);
    state.deadline = parent.state_->deadline;
  }
  if (parent.state_->neverEnds) return;
  state.parent = parent.state_;
  std::weak_ptr<State> weak = ctx_.state_;
  state.parentRegistration = parent.state_->Register([weak, parent_state = parent.state_.get()] {
    if (auto child = weak.lock()) {
      Cause why;
      {
        std::lock_guard lock(parent_state->mu);
        why = parent_state->cause;
      }
      child->End(why);
    }
  });
}

Scope::Scope(const Context& parent, Clock::time_point deadline) : Scope(parent) {
  auto& state = *ctx_.state_;
  {
    std::lock_guard lock(state.mu);
    if (state.deadline && *state.deadline <= deadline) return;
    state.deadline = deadline;
  }
  if (deadline <= Clock::now()) {
    state.End(Cause::kDeadlineExceeded);
  } else {
    detail::DeadlineTimer::Instance().Add(deadline, ctx_.state_);
  }
}

Scope& Scope::operator=(Scope&& other) noexcept {
  if (this != &other) {
    Cancel();
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

Scope::~Scope() {
  if (!ctx_.state_) return;  // moved from
  Cancel();
  auto& state = *ctx_.state_;
  if (state.parent) state.parent->Unregister(state.parentRegistration);
}

void Scope::Cancel() const {
  if (ctx_.state_) ctx_.state_->End(Cause::kCanceled);
}

}  // namespace kestru::ctx
