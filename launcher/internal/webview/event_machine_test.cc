// The event machine against DevTools event sequences recorded from a real
// browser (testdata/cdp_*.jsonl: the engine's own browser tests, trimmed of
// the large events it never reads), and against small hand-made sequences
// for what a recording cannot show on demand.

#include "launcher/internal/webview/event_machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <optional>

#include "launcher/internal/webview/error_status.h"

namespace kestru::webview {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = EventMachine::Clock;

// Writes down, as one line each, everything the machine tells the
// application and the browser.
class Recorder final : public EngineEvents, public CommandSink {
 public:
  explicit Recorder(const EventMachine& machine) : machine_(machine) {}

  void WebMessage(const std::string& source, const std::string& message) override {
    log.push_back("message " + source + " " + message);
  }
  void NavigationCompleted(const NavigationResult& r) override {
    log.push_back("navigated " + machine_.source() + " ok=" + std::to_string(r.Success) +
                  " status=" + std::to_string(r.WebErrorStatus) +
                  " http=" + std::to_string(r.HttpStatus));
  }
  void ProcessFailed(int kind) override { log.push_back("failed " + std::to_string(kind)); }
  void ResourceRequested(const WebResourceRequest& request) override {
    log.push_back("resource " + request.URL);
  }
  void Fatal(const std::string& error) override { log.push_back("fatal " + error); }
  void Diagnostic(const std::string& line) override { log.push_back("diagnostic " + line); }
  void NewWindowRequested(const std::string& url) override { log.push_back("new window " + url); }
  std::optional<ScriptDialogAnswer> ScriptDialogOpening(const ScriptDialog& dialog) override {
    log.push_back("dialog " + std::to_string(static_cast<int>(dialog.Kind)) + " " + dialog.Message +
                  " [" + dialog.DefaultPrompt + "]");
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void WindowChanged(const BrowserWindow& w) override {
    log.push_back("window " + std::to_string(w.Bounds.Left) + "," + std::to_string(w.Bounds.Top) +
                  " " + std::to_string(w.Bounds.Width()) + "x" + std::to_string(w.Bounds.Height()) +
                  " state=" + std::to_string(static_cast<int>(w.State)));
  }
  void Send(Command command) override {
    log.push_back("send " + command.method + " " + command.params.dump() +
                  (command.session.empty() ? "" : " @page"));
  }

  std::vector<std::string> log;
  std::deque<std::optional<ScriptDialogAnswer>> answers;

 private:
  const EventMachine& machine_;
};

// Feeds a recording to `machine` as the engine would: attached to the page
// of the first page attach event, started at the recording's start mark.
void Replay(const std::string& name, EventMachine& machine, Recorder& recorder) {
  std::ifstream in(std::string(KESTRU_WEBVIEW_TESTDATA) + "/" + name);
  ASSERT_TRUE(in) << name;
  bool attached = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const json event = json::parse(line);
    if (event.contains("start")) {
      machine.Start(&recorder, &recorder);
      continue;
    }
    const std::string method = event.at("method");
    const json& params = event.at("params");
    const std::string session = event.at("sessionId");
    if (!attached && method == "Target.attachedToTarget" &&
        params.at("targetInfo").at("type") == "page") {
      machine.Attach(params.at("targetInfo").at("targetId"), params.at("sessionId"));
      attached = true;
    }
    machine.OnEventArrived(method);
    machine.OnEvent(method, params, session);
  }
  ASSERT_TRUE(attached) << name;
}

struct Replayed {
  EventMachine machine;
  Recorder recorder{machine};
};

TEST(EventMachineReplayTest, NavigationsReportTheirHttpStatusOrNetworkError) {
  Replayed r;
  Replay("cdp_http_statuses.jsonl", r.machine, r.recorder);
  const std::string base = "http://127.0.0.1:47213";
  EXPECT_THAT(r.recorder.log,
              ElementsAre("navigated " + base + "/ok ok=1 status=0 http=200",
                          "navigated " + base + "/missing ok=0 status=0 http=404",
                          "navigated http://front.quandrel.example/ ok=0 status=" +
                              std::to_string(kStatusHostNameNotResolved) + " http=0",
                          "navigated http://127.0.0.1:42843/ ok=0 status=" +
                              std::to_string(kStatusCannotConnect) + " http=0",
                          // The browser retries an address it could not connect to
                          // by itself; the retry completes once, though its request
                          // fails twice (refused, then aborted).
                          "navigated http://127.0.0.1:42843/ ok=0 status=" +
                              std::to_string(kStatusCannotConnect) + " http=0"));
}

TEST(EventMachineReplayTest, InternalPagesAreRequestedAndTheTopDocumentsMessagesDelivered) {
  Replayed r;
  Replay("cdp_internal_pages.jsonl", r.machine, r.recorder);
  const std::string origin = "https://app.quandrel.invalid";
  EXPECT_THAT(
      r.recorder.log,
      ElementsAre("resource " + origin + "/page.html", "message " + origin + " page:after-init",
                  "navigated " + origin + "/page.html ok=1 status=0 http=200",
                  "message " + origin + " {\"a\":[1,\"x\"]}", "resource " + origin + "/favicon.ico",
                  "resource " + origin + "/missing.html",
                  "navigated " + origin + "/missing.html ok=0 status=0 http=404"));
  EXPECT_EQ(r.machine.source(), origin + "/missing.html");
}

// A foreign document starts a navigation to an allowed address, stops it
// and posts: the frame's last address is the allowed one, but the message
// comes from the foreign document, which is still the one shown.
TEST(EventMachineReplayTest, AMessageCarriesItsOwnDocumentsOriginNotTheAddressItTriedToLoad) {
  Replayed r;
  Replay("cdp_foreign_post_after_stop.jsonl", r.machine, r.recorder);
  std::vector<std::string> messages;
  for (const auto& line : r.recorder.log) {
    if (line.starts_with("message ")) messages.push_back(line);
  }
  EXPECT_THAT(messages, ElementsAre("message http://localhost:38319 "
                                    R"({"id":1,"service":"controller","method":"launchGame",)"
                                    R"("args":[]})"));
}

TEST(EventMachineReplayTest, ACrashIsReportedOnceThoughBothTheBrowserAndThePageTellIt) {
  Replayed r;
  Replay("cdp_renderer_crash.jsonl", r.machine, r.recorder);
  EXPECT_THAT(r.recorder.log, ElementsAre("failed " + std::to_string(kRenderProcessExited),
                                          "navigated about:blank ok=1 status=0 http=0"));
  // The new document ends the crash: a hang counts again.
  EXPECT_FALSE(r.machine.crashed());
  r.machine.OnUnresponsive();
  EXPECT_EQ(r.recorder.log.back(), "failed " + std::to_string(kRenderProcessUnresponsive));
}

TEST(EventMachineReplayTest, DialogsAreAnsweredAsTheApplicationSays) {
  Replayed r;
  r.recorder.answers = {ScriptDialogAnswer{false, ""}, std::nullopt,
                        ScriptDialogAnswer{true, "Bob"}};
  Replay("cdp_dialogs_headless.jsonl", r.machine, r.recorder);
  const std::string origin = "https://app.quandrel.invalid";
  const std::string page = origin + "/dialogs.html";
  EXPECT_THAT(
      r.recorder.log,
      ElementsAre("resource " + page, "navigated " + page + " ok=1 status=0 http=200",
                  "resource https://app.quandrel.invalid/favicon.ico", "dialog 0 Hello []",
                  "send Page.handleJavaScriptDialog {\"accept\":false} @page",
                  "message " + origin + " answer:undefined", "dialog 1 Go on? []",
                  // No answer: the browser's own dialog asks the user.
                  "message " + origin + " answer:false", "dialog 2 Name? [Ann]",
                  "send Page.handleJavaScriptDialog {\"accept\":true,\"promptText\":\"Bob\"} "
                  "@page",
                  "message " + origin + " answer:null"));
  EXPECT_FALSE(r.machine.dialogOpen());
}

TEST(EventMachineReplayTest, NewWindowsGoToTheApplication) {
  Replayed r;
  Replay("cdp_new_windows_headed.jsonl", r.machine, r.recorder);
  std::vector<std::string> windows;
  for (const auto& line : r.recorder.log) {
    if (line.starts_with("new window ")) windows.push_back(line.substr(11));
  }
  EXPECT_THAT(windows,
              ElementsAre("http://127.0.0.1:9/blank-target", "http://127.0.0.1:9/window-open",
                          "http://127.0.0.1:9/ctrl-click", "http://127.0.0.1:9/ctrl-click"));
}

// A machine attached to page target "T" as session "S" and started.
struct Started {
  Started() {
    machine.Attach("T", "S");
    machine.Start(&recorder, &recorder);
  }
  void Page(const std::string& method, json params) { machine.OnEvent(method, params, "S"); }
  void Browser(const std::string& method, json params) { machine.OnEvent(method, params, ""); }

  EventMachine machine;
  Recorder recorder{machine};
};

TEST(EventMachineTest, OnlyTheTopDocumentsOwnWorldMayPost) {
  Started s;
  s.Page("Page.frameNavigated", {{"frame", {{"id", "T"}, {"url", "https://a.test/"}}}});
  const auto context = [&](int id, const std::string& frame, bool isDefault) {
    s.Page("Runtime.executionContextCreated",
           {{"context",
             {{"id", id},
              {"origin", "https://a.test"},
              {"auxData", {{"frameId", frame}, {"isDefault", isDefault}}}}}});
  };
  context(1, "T", true);
  context(2, "T", false);  // an isolated world of the page
  context(3, "child", true);
  for (int id : {1, 2, 3, 4}) {
    s.Page("Runtime.bindingCalled", {{"name", kMessageBinding},
                                     {"executionContextId", id},
                                     {"payload", "\"from " + std::to_string(id) + "\""}});
  }
  // Another binding's name, and a session that is not ours, say nothing.
  s.Page("Runtime.bindingCalled",
         {{"name", "other"}, {"executionContextId", 1}, {"payload", "\"x\""}});
  s.machine.OnEvent("Runtime.bindingCalled",
                    {{"name", kMessageBinding}, {"executionContextId", 1}, {"payload", "\"y\""}},
                    "other-session");
  s.Page("Runtime.executionContextDestroyed", {{"executionContextId", 1}});
  s.Page("Runtime.bindingCalled",
         {{"name", kMessageBinding}, {"executionContextId", 1}, {"payload", "\"gone\""}});
  EXPECT_THAT(s.recorder.log, ElementsAre("message https://a.test from 1"));
}

// Whatever the frame last tried to load, a message's sender is the origin
// its own document's context was created with.
TEST(EventMachineTest, TheSenderIsTheOriginOfThePostingContext) {
  const auto post = [](Started& s, int context) {
    s.Page("Runtime.bindingCalled",
           {{"name", kMessageBinding}, {"executionContextId", context}, {"payload", "\"hi\""}});
  };
  const auto created = [](Started& s, int id, const std::string& origin) {
    s.Page(
        "Runtime.executionContextCreated",
        {{"context",
          {{"id", id}, {"origin", origin}, {"auxData", {{"frameId", "T"}, {"isDefault", true}}}}}});
  };
  const auto committed = [](Started& s, const std::string& url) {
    s.Page("Runtime.executionContextsCleared", json::object());
    s.Page("Page.frameNavigated", {{"frame", {{"id", "T"}, {"url", url}}}});
  };
  {
    // The application's navigation is refused before any request.
    Started s;
    committed(s, "https://evil.test/");
    created(s, 1, "https://evil.test");
    s.machine.OnNavigateAnswer("https://a.test/",
                               json{{"frameId", "T"}, {"errorText", "net::ERR_BLOCKED_BY_CLIENT"}});
    post(s, 1);
    EXPECT_EQ(s.recorder.log.back(), "message https://evil.test hi");
  }
  {
    // A document request that fails leaves the old document in place.
    Started s;
    committed(s, "https://evil.test/");
    created(s, 1, "https://evil.test");
    s.Page("Network.requestWillBeSent", {{"type", "Document"},
                                         {"requestId", "L"},
                                         {"loaderId", "L"},
                                         {"frameId", "T"},
                                         {"request", {{"url", "https://a.test/"}}}});
    s.Page("Network.loadingFailed", {{"requestId", "L"}, {"errorText", "net::ERR_ABORTED"}});
    post(s, 1);
    EXPECT_EQ(s.recorder.log.back(), "message https://evil.test hi");
  }
  {
    // A context whose creation was never seen is nobody's: dropped, as its
    // answer would reach a document that never asked.
    Started s;
    committed(s, "https://a.test/");
    post(s, 7);
    // A context without an origin (an empty document) has no sender.
    created(s, 2, "://");
    post(s, 2);
    EXPECT_THAT(s.recorder.log, ElementsAre("message  hi"));
  }
}

TEST(EventMachineTest, ErrorPagesAndSubframesCompleteNoNavigation) {
  Started s;
  s.Page("Page.frameNavigated", {{"frame",
                                  {{"id", "T"},
                                   {"url", "chrome-error://chromewebdata/"},
                                   {"unreachableUrl", "https://gone.test/"}}}});
  s.Page("Page.lifecycleEvent", {{"name", "load"}, {"frameId", "T"}, {"loaderId", "E"}});
  EXPECT_EQ(s.machine.source(), "https://gone.test/");
  s.Page("Page.frameNavigated", {{"frame", {{"id", "T"}, {"url", "https://a.test/"}}}});
  s.Page("Page.frameNavigated",
         {{"frame", {{"id", "F"}, {"parentId", "T"}, {"url", "https://ad.test/"}}}});
  s.Page("Page.lifecycleEvent", {{"name", "load"}, {"frameId", "F"}, {"loaderId", "L2"}});
  s.Page("Page.navigatedWithinDocument", {{"frameId", "T"}, {"url", "https://a.test/#b"}});
  s.Page("Page.lifecycleEvent", {{"name", "load"}, {"frameId", "T"}, {"loaderId", "L1"}});
  EXPECT_THAT(s.recorder.log, ElementsAre("navigated https://a.test/#b ok=1 status=0 http=0"));
}

TEST(EventMachineTest, OtherPageTargetsAreClosedAndTheirAddressesGoToTheApplication) {
  Started s;
  const auto target = [](const std::string& id, const std::string& url, const std::string& opener,
                         const std::string& type = "page") {
    return json{
        {"targetInfo", {{"targetId", id}, {"type", type}, {"url", url}, {"openerId", opener}}}};
  };
  s.Browser("Target.targetCreated", target("N1", "https://b.test/", ""));
  // Opened by the page itself: Page.windowOpen reported it already.
  s.Browser("Target.targetCreated", target("N2", "https://c.test/", "T"));
  s.Browser("Target.targetCreated", target("N3", "about:blank", ""));
  s.Browser("Target.attachedToTarget", target("N4", "", ""));
  // Our own page and targets that are no pages stay.
  s.Browser("Target.targetCreated", target("T", "https://a.test/", ""));
  s.Browser("Target.targetCreated", target("W", "https://d.test/", "", "service_worker"));
  s.Page("Page.windowOpen", {{"url", "https://e.test/"}});
  EXPECT_THAT(
      s.recorder.log,
      ElementsAre("new window https://b.test/", "send Target.closeTarget {\"targetId\":\"N1\"}",
                  "send Target.closeTarget {\"targetId\":\"N2\"}",
                  "send Target.closeTarget {\"targetId\":\"N3\"}",
                  "send Target.closeTarget {\"targetId\":\"N4\"}", "new window https://e.test/"));

  // Before the engine starts the machine, nothing is closed or reported.
  EventMachine early;
  Recorder recorder(early);
  early.Attach("T", "S");
  early.OnEvent("Target.targetCreated", target("N1", "https://b.test/", ""), "");
  EXPECT_THAT(recorder.log, IsEmpty());
}

TEST(EventMachineTest, NavigateAnswerCompletesOnlyFailuresWithoutARequest) {
  struct Case {
    std::expected<json, std::string> answer;
    std::vector<std::string> log;
  };
  const std::string url = "https://a.test/";
  const Case cases[] = {
      {json{{"frameId", "T"}, {"loaderId", "L"}}, {}},
      {json{{"frameId", "T"}, {"loaderId", "L"}, {"errorText", "net::ERR_ABORTED"}}, {}},
      {json{{"frameId", "T"}, {"errorText", "net::ERR_NAME_NOT_RESOLVED"}},
       {"navigated " + url + " ok=0 status=" + std::to_string(kStatusHostNameNotResolved) +
        " http=0"}},
      {std::unexpected(std::string("Cannot navigate to invalid URL")),
       {"diagnostic navigation refused: Cannot navigate to invalid URL"}},
  };
  for (const auto& c : cases) {
    Started s;
    s.machine.OnNavigateAnswer(url, c.answer);
    EXPECT_EQ(s.recorder.log, c.log);
  }
}

TEST(EventMachineTest, HangsAreReportedOnlyForALivePageWithoutADialog) {
  {
    Started s;
    s.machine.OnEventArrived("Page.javascriptDialogOpening");
    EXPECT_TRUE(s.machine.dialogOpen());
    s.machine.OnUnresponsive();
    s.machine.OnEventArrived("Page.javascriptDialogClosed");
    s.machine.OnUnresponsive();
    EXPECT_THAT(s.recorder.log, ElementsAre("failed 2"));
  }
  {
    Started s;
    s.Page("Inspector.targetCrashed", json::object());
    s.machine.OnUnresponsive();
    s.machine.OnClosing();
    s.machine.OnBrowserExited();
    s.Page("Page.frameNavigated", {{"frame", {{"id", "T"}, {"url", "about:blank"}}}});
    s.Page("Inspector.targetCrashed", json::object());
    EXPECT_THAT(s.recorder.log, ElementsAre("failed 1"));
  }
}

TEST(EventMachineTest, PlaceChangesOnlyWhatDiffersFromTheWindowAsLastSeen) {
  EventMachine machine;
  Recorder recorder(machine);
  const auto t0 = Clock::time_point() + std::chrono::hours(1);
  // Without a browser window nothing is placed.
  EXPECT_THAT(machine.Place({{0, 0, 800, 600}, true, win::ShowState::kNormal}, t0), IsEmpty());

  machine.Attach("T", "S");
  machine.SetWindow(7,
                    BrowserWindowOf({{"left", 10}, {"top", 20}, {"width", 800}, {"height", 600}}));
  machine.Start(&recorder, &recorder);
  const auto methods = [](const std::vector<Command>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.params.at("bounds").dump());
    return out;
  };
  // Hidden before it was ever shown: left alone.
  EXPECT_THAT(machine.Place({{10, 20, 810, 620}, false, win::ShowState::kNormal}, t0), IsEmpty());
  // Shown where it is: nothing to do; moved: only the bounds.
  EXPECT_THAT(machine.Place({{10, 20, 810, 620}, true, win::ShowState::kNormal}, t0), IsEmpty());
  EXPECT_THAT(methods(machine.Place({{30, 40, 830, 640}, true, win::ShowState::kNormal}, t0)),
              ElementsAre(R"({"height":600,"left":30,"top":40,"width":800})"));
  EXPECT_THAT(methods(machine.Place({{30, 40, 830, 640}, false, win::ShowState::kNormal}, t0)),
              ElementsAre(R"({"windowState":"minimized"})"));
  const auto restored = machine.Place({{30, 40, 830, 640}, true, win::ShowState::kNormal}, t0);
  EXPECT_THAT(methods(restored), ElementsAre(R"({"windowState":"normal"})"));
  EXPECT_EQ(restored[0].method, "Browser.setWindowBounds");
  EXPECT_EQ(restored[0].params.at("windowId"), 7);
  EXPECT_EQ(machine.placements(), 3u);

  // While the restore settles, the browser's other bounds are ours again.
  const json elsewhere{
      {"left", 0}, {"top", 0}, {"width", 800}, {"height", 600}, {"windowState", "normal"}};
  machine.OnWindowBounds(3, elsewhere, t0 + kWindowSettle / 2);
  EXPECT_THAT(
      recorder.log,
      ElementsAre(
          R"(send Browser.setWindowBounds {"bounds":{"height":600,"left":30,"top":40,"width":800,"windowState":"normal"},"windowId":7})"));
  // A report asked for before that change says nothing of the user.
  machine.OnWindowBounds(3, elsewhere, t0 + kWindowSettle * 2);
  EXPECT_EQ(recorder.log.size(), 1u);
  // After it, the user's own move is the application's news.
  machine.OnWindowBounds(4, elsewhere, t0 + kWindowSettle * 2);
  machine.OnWindowBounds(4, elsewhere, t0 + kWindowSettle * 2);
  json minimized = elsewhere;
  minimized["windowState"] = "minimized";
  machine.OnWindowBounds(4, minimized, t0 + kWindowSettle * 2);
  EXPECT_THAT(recorder.log,
              ElementsAre(testing::_, "window 0,0 800x600 state=0", "window 0,0 800x600 state=1"));
}

}  // namespace
}  // namespace kestru::webview
