// Feeds arbitrary web-message text to Bridge::HandleMessage, mostly from an
// allowed document and now and then from a foreign one, with a probe service whose handlers read
// their arguments every way a real service does. Checks what reaches the page and the log: every
// reply script carries the origin guard and a value that is valid JSON, and
// every log record stays on one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/bridge/bridge.h"
#include "launcher/internal/logging/line.h"

namespace {

using kestru::bridge::Answer;
using kestru::bridge::Args;
using kestru::bridge::HandlerResult;

constexpr std::string_view kOrigin = "https://app.example.test";
constexpr std::string_view kPage = "https://app.example.test/play";
constexpr std::string_view kForeignPage = "https://other.example.test/";

void Require(bool condition, const char* what) {
  if (!condition) {
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
  }
}

class LineCheckingSink : public kestru::logging::RecordSink {
 public:
  void Write(const kestru::logging::Record& record) override {
    const std::string line = kestru::logging::FormatLine(record);
    Require(line.size() >= 2 && line.ends_with("\r\n"), "log line ends with CRLF");
    const std::string_view body(line.data(), line.size() - 2);
    Require(body.find_first_of("\r\n") == std::string_view::npos, "log record on one line");
  }
};

class CapturingSink : public kestru::bridge::ScriptSink {
 public:
  void EvalOnMainThread(std::string script, std::function<bool(std::string_view)> admit) override {
    Require(admit(kPage), "the allowed document admits the script");
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(scripts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> scripts_;
};

// Every reader over every index, folded into one answer so none is skipped.
HandlerResult ReadAll(const Args& args) {
  kestru::json::Value out = kestru::json::Value::List();
  for (std::size_t i = 0; i <= args.size(); ++i) {
    out.Add(args.String(i));
    out.Add(args.Bool(i, false));
    out.Add(args.Int(i, -1));
    for (auto& s : args.Strings(i)) out.Add(std::move(s));
  }
  return Answer(std::move(out));
}

kestru::bridge::Service Probe() {
  kestru::bridge::Service probe;
  probe.name = "probe";
  probe.legacy = "Probe";
  probe.methods["echo"] = [](const Args& args) -> HandlerResult { return Answer(args.String(0)); };
  probe.methods["readAll"] = ReadAll;
  probe.methods["raw"] = [](const Args& args) -> HandlerResult {
    return Answer(kestru::bridge::RawJson{args.String(0)});
  };
  probe.methods["fail"] = [](const Args& args) -> HandlerResult {
    return std::unexpected(args.String(0));
  };
  probe.methods["throw"] = [](const Args& args) -> HandlerResult {
    throw std::runtime_error(args.String(0));
  };
  probe.methods["nothing"] = kestru::bridge::Action([](const Args&) {});
  return probe;
}

// The JSON value of a reply script: after "<id>,true," or "<id>,false,"
// of the resolve call, up to the closing parenthesis.
void CheckReply(std::string_view script) {
  const std::string guard = "window.location.origin===\"" + std::string(kOrigin) + "\"";
  Require(script.starts_with("(" + guard + ")&&"), "reply starts with the origin guard");
  const auto call = script.find(".resolve(");
  Require(call != std::string_view::npos, "reply resolves a call");
  Require(script.ends_with(")"), "reply ends with the call");
  std::string_view rest = script.substr(call + 9, script.size() - call - 10);
  const auto comma = rest.find(',');
  Require(comma != std::string_view::npos, "reply has an id");
  rest.remove_prefix(comma + 1);
  Require(rest.starts_with("true,") || rest.starts_with("false,"), "reply has a status");
  rest.remove_prefix(rest.find(',') + 1);
  Require(nlohmann::json::accept(rest), "reply value is valid JSON");
}

struct Fixture {
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  kestru::bridge::Bridge bridge{
      kestru::logging::Logger(std::make_shared<LineCheckingSink>(), kestru::logging::Level::kDebug),
      {std::string(kOrigin)},
      sink};
  Fixture() { bridge.Register(Probe()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();  // kept for the whole run
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  // Chosen from the input itself so that every input replays the same way.
  fixture->bridge.HandleMessage(size % 5 == 4 ? kForeignPage : kPage, message);
  fixture->bridge.Wait();
  for (const auto& script : fixture->sink->Take()) CheckReply(script);
  return 0;
}
