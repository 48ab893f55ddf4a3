#include "launcher/internal/bridge/bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "launcher/internal/json/read.h"

namespace kestru::bridge {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAllowedPage = "https://app.example.test/play?x=1";
constexpr std::string_view kForeignPage = "https://evil.example.test/";

// Stands in for the main thread's queue: scripts wait until the test runs
// them against whatever document is current at that moment.
class FakeSink : public ScriptSink {
 public:
  void EvalOnMainThread(std::string script, std::function<bool(std::string_view)> admit) override {
    std::lock_guard lock(mu_);
    queued_.push_back({std::move(script), std::move(admit)});
    cv_.notify_all();
  }

  // Waits until at least `n` scripts are queued.
  bool WaitForQueued(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return queued_.size() >= n; });
  }

  // Runs every queued script with `document_url` as the top-level document;
  // returns the scripts that were evaluated.
  std::vector<std::string> RunAll(std::string_view document_url) {
    std::deque<Entry> run;
    {
      std::lock_guard lock(mu_);
      run.swap(queued_);
    }
    std::vector<std::string> evaluated;
    for (auto& item : run) {
      if (item.admit(document_url)) evaluated.push_back(std::move(item.script));
    }
    return evaluated;
  }

  std::size_t Queued() {
    std::lock_guard lock(mu_);
    return queued_.size();
  }

 private:
  struct Entry {
    std::string script;
    std::function<bool(std::string_view)> admit;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queued_;
};

// A one-shot gate that a test opens to let blocked handlers go on.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : sink_(std::make_shared<FakeSink>()),
        records_(std::make_shared<logging::MemorySink>()),
        bridge_(std::make_unique<Bridge>(
            logging::Logger(records_, logging::Level::kDebug).With({{"svc", "bridge"}}),
            std::vector<std::string>{"https://kestru.internal", "https://app.example.test"},
            sink_)) {}

  // The reply script for `id`, as the bridge writes it.
  std::string Reply(std::int64_t id, bool ok, std::string_view value) {
    return bridge_->ReplyScript(id, ok, value);
  }
  std::string Request(std::int64_t id, std::string_view service, std::string_view method,
                      std::string_view args = "[]") {
    return "{\"id\":" + std::to_string(id) + ",\"service\":\"" + std::string(service) +
           "\",\"method\":\"" + std::string(method) + "\",\"args\":" + std::string(args) + "}";
  }
  // Handles one request and returns the scripts that reach the page.
  std::vector<std::string> Call(const std::string& message) {
    bridge_->HandleMessage(kAllowedPage, message);
    bridge_->Wait();
    return sink_->RunAll(kAllowedPage);
  }

  std::shared_ptr<FakeSink> sink_;
  std::shared_ptr<logging::MemorySink> records_;
  std::unique_ptr<Bridge> bridge_;
};

Service Echo() {
  Service service;
  service.name = "controller";
  service.legacy = "goControllerGRCP";
  service.methods["echo"] = [](const Args& args) -> HandlerResult {
    return Answer(args.String(0));
  };
  service.methods["getLogLevel"] = Getter([] { return 3; });
  service.methods["stopGame"] = Action([](const Args&) {});
  return service;
}

TEST_F(BridgeTest, RequestsReachTheirServiceWhateverTheLetterCaseOrLegacyName) {
  bridge_->Register(Echo());
  struct Case {
    std::string service;
    std::string method;
  };
  for (const auto& c : {Case{"controller", "echo"}, Case{"Controller", "ECHO"},
                        Case{"goControllerGRCP", "echo"}, Case{"gocontrollergrcp", "Echo"}}) {
    EXPECT_EQ(Call(Request(5, c.service, c.method, R"(["hi"])")),
              std::vector{Reply(5, true, R"("hi")")})
        << c.service << "." << c.method;
  }
}

TEST_F(BridgeTest, WrappersAnswerNullOrTheGettersValue) {
  bridge_->Register(Echo());
  EXPECT_EQ(Call(Request(1, "controller", "stopGame")), std::vector{Reply(1, true, "null")});
  EXPECT_EQ(Call(Request(2, "controller", "getLogLevel")), std::vector{Reply(2, true, "3")});
}

TEST_F(BridgeTest, UnknownServiceOrMethodIsRejectedAndLogged) {
  bridge_->Register(Echo());
  EXPECT_EQ(Call(Request(3, "Nope", "echo")),
            std::vector{Reply(3, false, R"("unknown service \"Nope\"")")});
  EXPECT_EQ(Call(Request(4, "Controller", "missing")),
            std::vector{Reply(4, false, R"("unknown method Controller.missing")")});
  const auto warnings = records_->Find("bridge: unknown method");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(*logging::AttrValue(warnings[1], "service"), "Controller");
  EXPECT_EQ(*logging::AttrValue(warnings[1], "method"), "missing");
  EXPECT_EQ(*logging::AttrValue(warnings[1], "svc"), "bridge");
}

TEST_F(BridgeTest, MalformedMessagesAreDroppedWithoutReply) {
  bridge_->Register(Echo());
  for (std::string_view message : {
           R"(not json)",
           R"([1,2])",
           R"({"id":1,"service":"controller","args":[]})",
           R"({"id":1,"service":"controller","method":"","args":[]})",
           R"({"id":"1","service":"controller","method":"echo"})",
           R"({"id":1.5,"service":"controller","method":"echo"})",
           R"({"id":1,"service":7,"method":"echo"})",
           R"({"id":1,"service":"controller","method":"echo","args":{}})",
       }) {
    EXPECT_TRUE(Call(std::string(message)).empty()) << message;
  }
  const auto warnings = records_->Find("bridge: malformed message");
  ASSERT_EQ(warnings.size(), 8u);
  EXPECT_EQ(*logging::AttrValue(warnings[0], "source"), kAllowedPage);
}

TEST_F(BridgeTest, MemberNamesAreMatchedWithoutRegardToCaseAndArgsMayBeMissing) {
  bridge_->Register(Echo());
  EXPECT_EQ(Call(R"({"ID":9,"Service":"controller","METHOD":"echo"})"),
            std::vector{Reply(9, true, R"("")")});
}

TEST_F(BridgeTest, RequestWithIdZeroRunsButGetsNoReply) {
  std::atomic<int> runs = 0;
  Service service{"host", "", {}};
  service.methods["postMessage"] = Action([&](const Args&) { ++runs; });
  bridge_->Register(std::move(service));
  EXPECT_TRUE(Call(Request(0, "host", "postMessage")).empty());
  EXPECT_TRUE(Call(R"({"service":"host","method":"postMessage"})").empty());
  EXPECT_EQ(runs, 2);
}

TEST_F(BridgeTest, RequestFromAnotherOriginIsRejectedWithoutRunningTheHandler) {
  std::atomic<int> runs = 0;
  Service service{"host", "", {}};
  service.methods["postMessage"] = Action([&](const Args&) { ++runs; });
  bridge_->Register(std::move(service));

  bridge_->HandleMessage("https://evil.example.test/frame", Request(6, "host", "postMessage"));
  bridge_->Wait();
  EXPECT_EQ(runs, 0);
  // The answer goes to the top document like any reply, and only when it is allowed.
  EXPECT_EQ(sink_->RunAll(kAllowedPage), std::vector{Reply(6, false, R"("origin not allowed")")});
  const auto warnings = records_->Find("bridge: rejected message from origin");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*logging::AttrValue(warnings[0], "source"), "https://evil.example.test/frame");
  EXPECT_EQ(*logging::AttrValue(warnings[0], "method"), "postMessage");
}

TEST_F(BridgeTest, HandlerErrorsAndUnencodableResultsRejectThePromise) {
  Service service{"net", "", {}};
  service.methods["fail"] = [](const Args&) -> HandlerResult {
    return std::unexpected(std::string("controller not connected"));
  };
  service.methods["raw"] = [](const Args&) -> HandlerResult {
    return Answer(RawJson{R"({"b":1,"a":[true]})"});
  };
  service.methods["broken"] = [](const Args&) -> HandlerResult {
    return Answer(RawJson{R"({"b":)"});
  };
  // Numbers without a JSON form, however deep, make the result unencodable.
  service.methods["nan"] = [](const Args&) -> HandlerResult {
    return Answer(json::Value::Map().Set("rtt", json::Value::List().Add(1.5).Add(std::nan(""))));
  };
  service.methods["inf"] = [](const Args&) -> HandlerResult {
    return Answer(-std::numeric_limits<double>::infinity());
  };
  bridge_->Register(std::move(service));
  EXPECT_EQ(Call(Request(1, "net", "fail")),
            std::vector{Reply(1, false, R"("controller not connected")")});
  EXPECT_EQ(Call(Request(2, "net", "raw")), std::vector{Reply(2, true, R"({"b":1,"a":[true]})")});
  EXPECT_EQ(Call(Request(3, "net", "broken")),
            std::vector{Reply(3, false, R"("json: result is not valid JSON text")")});
  EXPECT_EQ(Call(Request(4, "net", "nan")),
            std::vector{Reply(4, false, R"("json: unsupported value: NaN")")});
  EXPECT_EQ(Call(Request(5, "net", "inf")),
            std::vector{Reply(5, false, R"("json: unsupported value: -Inf")")});
}

TEST_F(BridgeTest, ThrowingHandlerIsLoggedAndAnsweredAndTheBridgeGoesOn) {
  Service service = Echo();
  service.methods["boom"] = [](const Args&) -> HandlerResult {
    throw std::runtime_error("index out of range");
  };
  service.methods["weird"] = [](const Args&) -> HandlerResult { throw 42; };
  bridge_->Register(std::move(service));

  EXPECT_EQ(Call(Request(7, "Controller", "BOOM")),
            std::vector{Reply(7, false, R"("Controller.BOOM failed")")});
  EXPECT_EQ(Call(Request(8, "controller", "weird")),
            std::vector{Reply(8, false, R"("controller.weird failed")")});
  const auto panics = records_->Find("bridge: handler panic");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[0].level, logging::Level::kError);
  EXPECT_EQ(*logging::AttrValue(panics[0], "panic"), "index out of range");
  EXPECT_EQ(*logging::AttrValue(panics[0], "service"), "Controller");
  EXPECT_EQ(Call(Request(9, "controller", "echo", R"(["still here"])")),
            std::vector{Reply(9, true, R"("still here")")});
}

TEST_F(BridgeTest, SlowHandlerHoldsUpNeitherTheCallerNorOtherRequests) {
  Gate gate;
  std::promise<void> slow_started;
  Service service = Echo();
  service.methods["slow"] = [&](const Args&) -> HandlerResult {
    slow_started.set_value();
    gate.Pass();
    return Answer("slow done");
  };
  bridge_->Register(std::move(service));

  // HandleMessage returns while the slow handler is blocked.
  bridge_->HandleMessage(kAllowedPage, Request(1, "controller", "slow"));
  ASSERT_EQ(slow_started.get_future().wait_for(30s), std::future_status::ready);
  bridge_->HandleMessage(kAllowedPage, Request(2, "controller", "echo", R"(["fast"])"));
  ASSERT_TRUE(sink_->WaitForQueued(1));
  EXPECT_EQ(sink_->RunAll(kAllowedPage), std::vector{Reply(2, true, R"("fast")")});

  gate.Open();
  bridge_->Wait();
  EXPECT_EQ(sink_->RunAll(kAllowedPage), std::vector{Reply(1, true, R"("slow done")")});
}

TEST_F(BridgeTest, DestroyingTheBridgeJoinsRunningHandlers) {
  std::atomic<bool> finished = false;
  Gate gate;
  Service service{"support", "", {}};
  service.methods["sendLogFiles"] = Action([&](const Args&) {
    gate.Pass();
    finished = true;
  });
  bridge_->Register(std::move(service));
  bridge_->HandleMessage(kAllowedPage, Request(1, "support", "sendLogFiles"));
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.Open();
  });
  bridge_.reset();
  EXPECT_TRUE(finished);
  opener.join();
}

TEST_F(BridgeTest, EmitWritesTheEventScriptWithTheHostsJsonRules) {
  json::Value event = json::Value::Map();
  event.Set("type", "config").Set("accesstoken", "a<b>&c\u2028").Set("debug", false);
  bridge_->Emit(event);
  const std::string want =
      R"(window.__quandrelHost&&window.__quandrelHost.emit({"accesstoken":"a\u003cb\u003e\u0026c\u2028","debug":false,"type":"config"}))";
  const auto scripts = sink_->RunAll(kAllowedPage);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].ends_with(want)) << scripts[0];

  bridge_->Emit(json::Value("not an event"));
  EXPECT_EQ(sink_->Queued(), 0u);
  EXPECT_EQ(records_->Find("bridge: cannot encode event").size(), 1u);

  bridge_->Emit(
      json::Value::Map().Set("type", "ping").Set("avg", std::numeric_limits<double>::infinity()));
  EXPECT_EQ(sink_->Queued(), 0u);
  const auto dropped = records_->Find("bridge: cannot encode event");
  ASSERT_EQ(dropped.size(), 2u);
  ASSERT_NE(logging::AttrValue(dropped[1], "type"), nullptr);
  EXPECT_EQ(*logging::AttrValue(dropped[1], "type"), "ping");
  ASSERT_NE(logging::AttrValue(dropped[1], "err"), nullptr);
  EXPECT_EQ(*logging::AttrValue(dropped[1], "err"), "json: unsupported value: +Inf");
}

// The admission check must use the document that is current when the main
// thread evaluates the script, not the one that was current when the event
// or reply was produced.
TEST_F(BridgeTest, ScriptsReachOnlyAnAllowedDocumentCurrentAtEvaluation) {
  bridge_->Register(Echo());
  json::Value event = json::Value::Map();
  event.Set("type", "config").Set("accesstoken", "secret");

  // Produced while an allowed page was shown, evaluated after a navigation away.
  bridge_->Emit(event);
  bridge_->HandleMessage(kAllowedPage, Request(1, "controller", "echo", R"(["x"])"));
  bridge_->Wait();
  EXPECT_TRUE(sink_->RunAll(kForeignPage).empty());

  // Produced while nothing allowed was shown, evaluated once an allowed page is.
  bridge_->Emit(event);
  EXPECT_EQ(sink_->RunAll("https://APP.example.test:443/").size(), 0u);  // port differs
  bridge_->Emit(event);
  EXPECT_EQ(sink_->RunAll("https://kestru.internal/error.html").size(), 1u);
  for (std::string_view document : {"", "about:blank", "data:text/html,hi", "not a url"}) {
    bridge_->Emit(event);
    EXPECT_TRUE(sink_->RunAll(document).empty()) << document;
  }
}

TEST_F(BridgeTest, OriginAllowedComparesTheOriginExactly) {
  struct Case {
    std::string_view url;
    bool want;
  };
  for (const auto& c :
       {Case{"https://app.example.test", true}, Case{"  HTTPS://App.Example.Test/path?q#f ", true},
        Case{"https://app.example.test:8443/", false}, Case{"http://app.example.test/", false},
        Case{"https://app.example.test.evil.test/", false},
        Case{"https://evil.test/?https://app.example.test", false}, Case{"/relative/path", false},
        Case{"", false}}) {
    EXPECT_EQ(bridge_->OriginAllowed(c.url), c.want) << c.url;
  }
}

std::string BootstrapOf(const std::string& script) {
  const std::string_view marker = "var boot = ";
  const auto start = script.find(marker);
  if (start == std::string::npos) return {};
  const auto end = script.find(";\n", start);
  return script.substr(start + marker.size(), end - start - marker.size());
}

TEST_F(BridgeTest, ScriptCarriesTheBootstrapObject) {
  bridge_->Register(Echo());
  Service host{"host", "", {}};
  host.methods["postMessage"] = Action([](const Args&) {});
  host.methods["getInfo"] = Action([](const Args&) {});
  host.methods["Zeta"] = Action([](const Args&) {});
  bridge_->Register(std::move(host));

  const std::string script =
      bridge_->Script(Info{"t-1", "Kestru <Beta>", "Brand", "1.14.2", true}, true);
  EXPECT_EQ(script.find(Bridge::kPlaceholder), std::string::npos);
  EXPECT_EQ(
      BootstrapOf(script),
      R"({"version":1,"allowedOrigins":["https://kestru.internal","https://app.example.test"],)"
      R"("legacyShim":true,"services":[)"
      R"({"name":"controller","legacy":"goControllerGRCP","methods":["echo","getLogLevel","stopGame"]},)"
      R"({"name":"host","methods":["Zeta","getInfo","postMessage"]}],)"
      R"("info":{"tenant":"t-1","appName":"Kestru \u003cBeta\u003e","brand":"Brand",)"
      R"("hostVersion":"1.14.2","debug":true},"maxQueue":1000})");
}

TEST_F(BridgeTest, ReRegisteringAServiceReplacesItInPlace) {
  bridge_->Register(Echo());
  bridge_->Register(Service{"host", "", {}});
  Service replacement{"Controller", "", {}};
  replacement.methods["only"] = Action([](const Args&) {});
  bridge_->Register(std::move(replacement));

  const std::string bootstrap = BootstrapOf(bridge_->Script(Info{}, false));
  EXPECT_NE(
      bootstrap.find(R"("services":[{"name":"Controller","methods":["only"]},{"name":"host")"),
      std::string::npos)
      << bootstrap;
  // The old legacy name no longer reaches anything.
  EXPECT_EQ(Call(Request(1, "goControllerGRCP", "only")),
            std::vector{Reply(1, false, R"("unknown service \"goControllerGRCP\"")")});
}

TEST(DispatchSinkTest, ChecksTheDocumentWhenTheMainThreadRunsTheScript) {
  std::vector<std::function<void()>> main_queue;
  std::string document = "https://app.example.test/";
  std::vector<std::string> evaluated;
  auto sink = std::make_unique<DispatchSink>(
      [&](std::function<void()> work) { main_queue.push_back(std::move(work)); },
      [&] { return document; }, [&](const std::string& script) { evaluated.push_back(script); });
  const auto admit = [](std::string_view url) { return url.starts_with("https://app."); };

  sink->EvalOnMainThread("first", admit);
  document = "https://evil.example.test/";
  sink->EvalOnMainThread("second", admit);
  main_queue[0]();
  document = "https://app.example.test/again";
  sink.reset();  // queued work outlives the sink
  main_queue[1]();
  EXPECT_EQ(evaluated, std::vector<std::string>{"second"});
}

// ---- The scripts as the page runs them (under Node.js) ----

std::optional<nlohmann::json> RunInPage(std::string_view origin, bool hostile,
                                        const std::vector<std::string>& scripts) {
  const std::string node = KESTRU_NODE;
  if (node.empty() || node.ends_with("NOTFOUND")) return std::nullopt;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("bridge_page_" + std::to_string(::getpid()) + "_" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  nlohmann::json input = {{"origin", origin}, {"hostile", hostile}, {"scripts", scripts}};
  std::ofstream(dir / "in.json") << input.dump();
  const std::string command = "'" + node + "' '" KESTRU_BRIDGE_TESTDATA "/page_harness.mjs' < '" +
                              (dir / "in.json").string() + "' > '" + (dir / "out.json").string() +
                              "'";
  const int status = std::system(command.c_str());
  std::stringstream text;
  text << std::ifstream(dir / "out.json").rdbuf();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << command;
  auto parsed = json::Parse(text.str());
  EXPECT_TRUE(parsed.has_value()) << text.str();
  return parsed;
}

TEST_F(BridgeTest, PageOfAnotherOriginThatDefinesTheHostEntryPointsGetsNothing) {
  json::Value event = json::Value::Map();
  event.Set("type", "config").Set("accesstoken", "renewed-token");
  const std::vector<std::string> scripts = {Reply(4, true, R"({"token":"renewed-token"})"),
                                            bridge_->EventScript(event.Dump())};
  auto foreign = RunInPage("https://evil.example.test", /*hostile=*/true, scripts);
  if (!foreign) GTEST_SKIP() << "node is not installed";
  EXPECT_EQ((*foreign)["hostCalls"], nlohmann::json::array());
  EXPECT_EQ((*foreign)["errors"], nlohmann::json::array());

  // The same scripts do reach entry points in an allowed document.
  auto allowed = RunInPage("https://app.example.test", /*hostile=*/true, scripts);
  ASSERT_TRUE(allowed);
  EXPECT_EQ((*allowed)["hostCalls"],
            nlohmann::json::parse(R"([["resolve",4,true,{"token":"renewed-token"}],)"
                                  R"(["emit",{"accesstoken":"renewed-token","type":"config"}]])"));
}

TEST_F(BridgeTest, InjectedScriptInstallsInAnAllowedPageAndDeliversEvents) {
  bridge_->Register(Echo());
  json::Value event = json::Value::Map();
  event.Set("type", "info").Set("text", "</script><b>\u2028\u2029\"quoted\"\\");
  const std::vector<std::string> scripts = {
      bridge_->Script(Info{"t-1", "A", "B", "1", false}, true), bridge_->EventScript(event.Dump())};

  auto page = RunInPage("https://app.example.test", /*hostile=*/false, scripts);
  if (!page) GTEST_SKIP() << "node is not installed";
  EXPECT_EQ((*page)["errors"], nlohmann::json::array());
  EXPECT_TRUE((*page)["installed"].get<bool>());
  EXPECT_EQ(
      (*page)["events"],
      nlohmann::json::parse(R"([{"text":"</script><b>\u2028\u2029\"quoted\"\\","type":"info"}])"));

  auto foreign = RunInPage("https://evil.example.test", /*hostile=*/false, scripts);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE((*foreign)["installed"].get<bool>());
}

}  // namespace
}  // namespace kestru::bridge
