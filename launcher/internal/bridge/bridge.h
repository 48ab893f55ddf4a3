#pragma once

// The host side of the page bridge: the table of services the page may call,
// the injected script, the handling of each request on a task of its own, and
// the reply and event scripts that go back into the page.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "launcher/internal/bridge/args.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/logging/logger.h"

namespace kestru::bridge {

// Text that is already JSON (for results rendered elsewhere); it is checked
// before it goes into a reply.
struct RawJson {
  std::string text;
};

// What a handler answers: nothing (the page gets null), a value, or raw JSON.
class Answer {
 public:
  Answer() = default;
  template <typename T>
  requires std::constructible_from<json::Value, T> Answer(T&& value)
      : value_(json::Value(std::forward<T>(value))) {}
  Answer(RawJson raw) : value_(std::move(raw)) {}

  // The JSON text of the answer, or the reason it has none.
  std::expected<std::string, std::string> Encode() const;

 private:
  std::variant<std::monostate, json::Value, RawJson> value_;
};

using HandlerResult = std::expected<Answer, std::string>;
using Handler = std::function<HandlerResult(const Args&)>;

// Wraps a method without a result: it answers null after `body` returns.
Handler Action(std::function<void(const Args&)> body);
// Wraps a getter: it answers what `get` gives.
template <typename F>
requires std::invocable<F> Handler Getter(F get) {
  return [get = std::move(get)](const Args&) -> HandlerResult { return Answer(get()); };
}

struct Service {
  std::string name;    // as the page writes it, e.g. "controller"
  std::string legacy;  // compatibility global, or empty
  std::map<std::string, Handler> methods;
};

// Sent to the page in the bootstrap object.
struct Info {
  std::string tenant;
  std::string appName;
  std::string brand;
  std::string hostVersion;
  bool debug = false;
};

// Where the bridge's scripts go: the top-level document of the web view.
class ScriptSink {
 public:
  virtual ~ScriptSink() = default;
  // Queues `script` for the main thread, keeping the order of the calls;
  // callable from any thread. On the main thread, immediately before
  // evaluating it in the top-level document, the sink calls `admit` with that
  // document's address and drops the script when it answers false.
  virtual void EvalOnMainThread(std::string script,
                                std::function<bool(std::string_view document_url)> admit) = 0;
};

// A sink over the operations the window and the web view offer: `dispatch`
// queues work to the main thread; `document_url` and `eval` run there and
// read the top-level document's address and evaluate a script in it.
class DispatchSink : public ScriptSink {
 public:
  using Dispatch = std::function<void(std::function<void()>)>;
  DispatchSink(Dispatch dispatch, std::function<std::string()> document_url,
               std::function<void(const std::string&)> eval);

  void EvalOnMainThread(std::string script,
                        std::function<bool(std::string_view document_url)> admit) override;

 private:
  struct View {
    std::function<std::string()> document_url;
    std::function<void(const std::string&)> eval;
  };
  Dispatch dispatch_;
  // Shared with the queued work, which may run after the sink is gone.
  std::shared_ptr<const View> view_;
};

class Bridge {
 public:
  static constexpr std::string_view kPlaceholder = "__QUANDREL_BOOTSTRAP__";
  static constexpr int kMaxQueue = 1000;
  // The layout of the bootstrap record the page reads ("version").
  static constexpr int kBootstrapVersion = 1;

  // `log` is the bridge's own logger (svc "bridge"); `allowed` the origins
  // that may use the bridge, compared exactly.
  Bridge(logging::Logger log, std::vector<std::string> allowed, std::shared_ptr<ScriptSink> sink);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  // Joins every running handler; handlers watch the application's context,
  // which is cancelled first at shutdown.
  ~Bridge();

  // Adds or replaces a service under its lower-cased name and legacy name.
  void Register(Service service);
  // The injected script with the bootstrap object filled in.
  std::string Script(const Info& info, bool legacy_shim) const;
  // Handles one web message from the page; `source` is the address of the
  // document that posted it. Returns at once; the handler runs on its own task.
  void HandleMessage(std::string_view source, std::string_view message);
  bool OriginAllowed(std::string_view url) const;
  // Sends an event (a map with a "type" member) to the page.
  void Emit(const json::Value& event);
  // Joins the handler tasks started so far.
  void Wait();

  // The scripts the bridge hands to its sink. Each one evaluates its call only
  // while the document it runs in has an allowed origin, so a page of another
  // origin that defines the host entry points itself gets nothing.
  std::string ReplyScript(std::int64_t id, bool ok, std::string_view value_json) const;
  std::string EventScript(std::string_view event_json) const;

 private:
  std::expected<Handler, std::string> Lookup(std::string_view service,
                                             std::string_view method) const;
  void Run(std::int64_t id, std::string service, std::string method, Handler handler, Args args);
  void Reply(std::int64_t id, const HandlerResult& result);
  void Send(std::string script);

  logging::Logger log_;
  const std::shared_ptr<const std::vector<std::string>> allowed_;
  const std::string originGuard_;  // script condition: document origin is allowed
  std::shared_ptr<ScriptSink> sink_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Service>> services_;  // by lower-cased name
  std::vector<std::shared_ptr<const Service>> order_;

  ctx::TaskGroup tasks_;  // last member: joined before the rest is destroyed
};

}  // namespace kestru::bridge
