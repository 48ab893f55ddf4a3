// Starts the real lqnc program and talks to it over gRPC on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/controllergrpc/controllergrpc.grpc.pb.h"
#include "launcher/internal/fdio/process.h"

namespace {

namespace cg = controllergrpc;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // generous: the machine is shared

// Lines of one output stream of the child, read on a task of their own.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), thread_([this] { Read(); }) {}
  ~LineReader() {
    thread_.join();
    close(fd_);
  }

  // Waits until a line satisfies `match`; returns it.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& match,
                                     std::chrono::seconds timeout = kWait) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const std::string& line : lines_) {
        if (match(line)) {
          found = line;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::vector<std::string> WaitForEnd() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return ended_; });
    return lines_;
  }

 private:
  void Read() {
    std::string pending;
    char buffer[65536];
    while (true) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, at));
        pending.erase(0, at + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread thread_;
};

// One running lqnc with its output captured.
class Lqnc {
 public:
  explicit Lqnc(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    args.insert(args.begin(), LQNC_BINARY);
    const auto pid = kestru::fdio::Spawn(
        {.program = LQNC_BINARY,
         .argv = std::move(args),
         .fds = {{1, kestru::fdio::CopyOf{out[1]}}, {2, kestru::fdio::CopyOf{err[1]}}}});
    EXPECT_TRUE(pid) << std::strerror(pid.error());
    if (pid) pid_ = *pid;
    close(out[1]);
    close(err[1]);
    stdout_.emplace(out[0]);
    stderr_.emplace(err[0]);
  }
  ~Lqnc() {
    // Without a child, pid 0 would name the test's own process group.
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The port from "lqnc listening on 127.0.0.1:PORT", 0 when it never came.
  int Port() {
    static const std::string kPrefix = "lqnc listening on 127.0.0.1:";
    auto line = out().WaitFor([](const std::string& l) { return l.starts_with(kPrefix); });
    return line ? std::stoi(line->substr(kPrefix.size())) : 0;
  }
  std::unique_ptr<cg::ControllergRPCService::Stub> Connect() {
    const int port = Port();
    EXPECT_GT(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
    return cg::ControllergRPCService::NewStub(channel_);
  }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  // Exit code, or -signal; nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::seconds timeout = kWait) {
    if (pid_ <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_ && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return exit_status_;
  }

  LineReader& out() { return *stdout_; }
  LineReader& err() { return *stderr_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::optional<int> exit_status_;
  std::optional<LineReader> stdout_, stderr_;
  std::shared_ptr<grpc::Channel> channel_;
};

class ScenarioFile {
 public:
  explicit ScenarioFile(const std::string& json) {
    char name[] = "/tmp/lqnc-scenario-XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path_ = name;
    std::ofstream(path_) << json;
  }
  ~ScenarioFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<grpc::ClientContext> Deadline(std::chrono::milliseconds in = 10s) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + in);
  return context;
}

auto StartsWith(std::string prefix) {
  return [prefix](const std::string& line) { return line.starts_with(prefix); };
}

// Reads notifications until one of `type` arrives.
std::optional<cg::StreamNotificationResponse> NextOfType(
    grpc::ClientReader<cg::StreamNotificationResponse>& reader, cg::NotificationType type) {
  cg::StreamNotificationResponse message;
  while (reader.Read(&message)) {
    if (message.type() == type) return message;
  }
  return std::nullopt;
}

TEST(LqncProcess, DefaultScenarioPlaysASessionAndEndsOnExitApp) {
  Lqnc lqnc({"--port", "0", "--scenario", LQNC_DEFAULT_SCENARIO});
  auto stub = lqnc.Connect();

  cg::InitRequest init_request;
  init_request.set_mode(cg::CLIENT);
  cg::InitResponse init;
  ASSERT_TRUE(stub->Init(Deadline(3s).get(), init_request, &init).ok());
  EXPECT_EQ(init.response().code(), cg::SUCCESS);
  EXPECT_EQ(init.appdata().deviceid(), "lqnc-dev-0001");
  EXPECT_FALSE(init.appdata().version().empty());
  EXPECT_FALSE(init.token().empty());
  EXPECT_TRUE(init.has_servernotice());
  EXPECT_EQ(init.settings().uiacknowledgetimeoutsec(), 30);

  grpc::ClientContext notify_context;
  cg::StreamNotificationRequest notify_request;
  notify_request.set_deviceid(init.appdata().deviceid());
  auto notifications = stub->StreamNotification(&notify_context, notify_request);
  auto games = NextOfType(*notifications, cg::INSTALLED_GAME_LOADED);
  ASSERT_TRUE(games);
  EXPECT_EQ(games->installedgames().installedapps_size(), 3);

  cg::LaunchRequest launch_request;
  launch_request.set_deviceid(init.appdata().deviceid());
  launch_request.set_appmetaid("app-1001");
  launch_request.set_gamename("Skyline Arena");
  cg::LaunchResponse launch;
  ASSERT_TRUE(stub->Launch(Deadline().get(), launch_request, &launch).ok());
  EXPECT_EQ(launch.response().code(), cg::SUCCESS);
  ASSERT_FALSE(launch.gamesessionid().empty());

  auto established = NextOfType(*notifications, cg::MAIN_CONNECTION_ESTABLISHED);
  ASSERT_TRUE(established);
  EXPECT_EQ(established->response().code(), cg::SUCCESS);
  EXPECT_FALSE(established->mainconnectiondata().proxies().empty());

  cg::GetCurrentGameSessionIDRequest current_request;
  cg::GetCurrentGameSessionIDResponse current;
  ASSERT_TRUE(stub->GetCurrentGameSessionID(Deadline().get(), current_request, &current).ok());
  EXPECT_EQ(current.gamesessionid(), launch.gamesessionid());
  EXPECT_EQ(current.appmetaid(), "app-1001");

  {
    grpc::ClientContext stats_context;
    cg::WindowedStatsRequest stats_request;
    stats_request.set_gamesessionid(launch.gamesessionid());
    stats_request.set_windowsizeminutes(2);
    auto stats = stub->StreamWindowedStats(&stats_context, stats_request);
    cg::WindowedStatsResponse first, second;
    ASSERT_TRUE(stats->Read(&first));
    ASSERT_TRUE(stats->Read(&second));  // the next window, about a second later
    EXPECT_EQ(first.response().code(), cg::SUCCESS);
    EXPECT_EQ(first.windowsize().seconds(), 120);
    ASSERT_GT(second.metrics_size(), 0);
    EXPECT_TRUE(second.has_totals());
    EXPECT_TRUE(second.metrics(second.metrics_size() - 1).has_timestamp());
    stats_context.TryCancel();
  }

  cg::StopRequest stop_request;
  stop_request.set_gamesessionid(launch.gamesessionid());
  cg::StopResponse stop;
  ASSERT_TRUE(stub->Stop(Deadline().get(), stop_request, &stop).ok());
  EXPECT_EQ(stop.response().code(), cg::SUCCESS);
  auto stopped = NextOfType(*notifications, cg::GAME_SESSION_STOPPED);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->gamesessionstopdata().gamesessionid(), launch.gamesessionid());

  cg::GameSessionCountersRequest counters_request;
  counters_request.set_gamesessionid(launch.gamesessionid());
  cg::GameSessionCountersResponse counters;
  ASSERT_TRUE(stub->GameSessionCounters(Deadline().get(), counters_request, &counters).ok());
  EXPECT_TRUE(counters.has_totals());
  EXPECT_GT(counters.totals().inoctets(), 0u);

  cg::ExitRequest exit_request;
  cg::ExitResponse exit_response;
  ASSERT_TRUE(stub->ExitApp(Deadline(1s).get(), exit_request, &exit_response).ok());
  EXPECT_EQ(lqnc.Wait(), 0);
  // The open notification stream ends with the process.
  cg::StreamNotificationResponse rest;
  while (notifications->Read(&rest)) {
  }
  EXPECT_FALSE(notifications->Finish().ok());
}

TEST(LqncProcess, ServesEveryUnaryMethodOfTheService) {
  ScenarioFile scenario(R"({"name": "built-ins only"})");
  Lqnc lqnc({"--port=0", "--scenario=" + scenario.path()});
  lqnc.Connect();
  grpc::GenericStub generic(lqnc.channel());
  const auto* service =
      cg::InitRequest::descriptor()->file()->FindServiceByName("ControllergRPCService");
  int unary = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    if (method->server_streaming() || method->name() == "ExitApp") continue;
    ++unary;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice empty("", 0);
    grpc::ByteBuffer request(&empty, 1), reply;  // an empty request message
    std::mutex mu;
    std::condition_variable cv;
    std::optional<grpc::Status> status;
    generic.UnaryCall(&context, "/controllergrpc.ControllergRPCService/" + method->name(),
                      grpc::StubOptions(), &request, &reply, [&](grpc::Status s) {
                        std::lock_guard lock(mu);
                        status = s;
                        cv.notify_all();
                      });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return status.has_value(); });
    EXPECT_TRUE(status->ok()) << method->name() << ": " << status->error_message();
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(reply.Dump(&slices).ok());
    std::string bytes;
    for (const auto& slice : slices)
      bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    // Field 1 (the result record) holding Code = SUCCESS starts every answer.
    EXPECT_TRUE(bytes.starts_with(std::string("\x0a\x02\x08\x01", 4))) << method->name();
  }
  EXPECT_EQ(unary, 37);
}

TEST(LqncProcess, ScriptedFailuresDelaysAndEarlyStreamEnds) {
  ScenarioFile scenario(R"({
    "methods": {
      "Init": [
        {"delayMs": 3000},
        {"status": {"code": "UNAVAILABLE", "message": "not yet"}},
        {"code": "AUTH_TOKEN_INVALID"},
        {"response": {"Response": null}}
      ],
      "StreamNotification": {
        "messages": [
          {"response": {"Type": "DATA_LOG", "DataLog": {"DataLog": "one"}}},
          {"afterMs": 50, "code": 3000, "response": {"Type": "TOKEN_RENEWED", "NewToken": "t"}}
        ],
        "end": {"code": "INTERNAL", "message": "stream broke"}
      },
      "Update": {"messages": [{"response": {"StatsType": "BYTES", "DownloadedStats": 9007199254740993}}], "end": "close"}
    }
  })");
  Lqnc lqnc({"--port", "0", "--scenario", scenario.path()});
  auto stub = lqnc.Connect();
  cg::InitRequest request;
  cg::InitResponse response;

  auto slow = Deadline(300ms);
  EXPECT_EQ(stub->Init(slow.get(), request, &response).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  const grpc::Status unavailable = stub->Init(Deadline().get(), request, &response);
  EXPECT_EQ(unavailable.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(unavailable.error_message(), "not yet");
  ASSERT_TRUE(stub->Init(Deadline().get(), request, &response).ok());
  EXPECT_EQ(response.response().code(), cg::AUTH_TOKEN_INVALID);
  ASSERT_TRUE(stub->Init(Deadline().get(), request, &response).ok());
  EXPECT_FALSE(response.has_response());  // reads as code 0 on the client side

  grpc::ClientContext context;
  auto stream = stub->StreamNotification(&context, cg::StreamNotificationRequest());
  cg::StreamNotificationResponse message;
  ASSERT_TRUE(stream->Read(&message));
  EXPECT_EQ(message.datalog().datalog(), "one");
  ASSERT_TRUE(stream->Read(&message));
  EXPECT_EQ(message.response().code(), cg::AUTH_TOKEN_INVALID);
  EXPECT_FALSE(stream->Read(&message));
  const grpc::Status ended = stream->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(ended.error_message(), "stream broke");

  grpc::ClientContext update_context;
  auto update = stub->Update(&update_context, cg::UpdateRequest());
  cg::UpdateResponse progress;
  ASSERT_TRUE(update->Read(&progress));
  EXPECT_EQ(progress.downloadedstats(), 9007199254740993);
  EXPECT_FALSE(update->Read(&progress));
  EXPECT_TRUE(update->Finish().ok());
}

TEST(LqncProcess, DiesDuringACallWithTheScriptedCode) {
  ScenarioFile scenario(R"({"methods": {"Launch": {"delayMs": 100, "exit": 7}}})");
  Lqnc lqnc({"--port", "0", "--scenario", scenario.path()});
  auto stub = lqnc.Connect();
  cg::LaunchResponse response;
  const grpc::Status status = stub->Launch(Deadline().get(), cg::LaunchRequest(), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(lqnc.Wait(), 7);
}

TEST(LqncProcess, UnexpectedExitAfterFloodingStderr) {
  ScenarioFile scenario(R"({
    "listen": false,
    "timeline": [
      {"stdout": "long", "length": 1200000},
      {"stderr": "failure detail ${n}", "repeat": 250},
      {"afterMs": 100, "exit": 3}
    ]
  })");
  Lqnc lqnc({"--scenario", scenario.path()});
  EXPECT_EQ(lqnc.Wait(), 3);
  const std::vector<std::string> err = lqnc.err().WaitForEnd();
  ASSERT_EQ(err.size(), 250u);
  EXPECT_EQ(err.front(), "failure detail 1");
  EXPECT_EQ(err.back(), "failure detail 250");
  const std::vector<std::string> out = lqnc.out().WaitForEnd();
  EXPECT_TRUE(std::any_of(out.begin(), out.end(),
                          [](const std::string& l) { return l.size() == 1200000; }));
  EXPECT_TRUE(std::none_of(out.begin(), out.end(), StartsWith("lqnc listening")));
}

TEST(LqncProcess, SkipsABusyPortAndEndsOnSigterm) {
  // Hold a port the way another program would.
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t length = sizeof address;
  getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
  const int busy_port = ntohs(address.sin_port);

  Lqnc lqnc({"--port", std::to_string(busy_port) + ",0", "-l=3"});
  const int port = lqnc.Port();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, busy_port);
  ASSERT_GT(lqnc.pid(), 0);
  kill(lqnc.pid(), SIGTERM);
  EXPECT_EQ(lqnc.Wait(), 0);
  close(busy);
}

}  // namespace
