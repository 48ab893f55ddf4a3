#include "launcher/internal/grpcclient/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "launcher/controllergrpc/controllergrpc.pb.h"
#include "launcher/internal/fdio/process.h"

namespace kestru::grpcclient::testing {

using namespace std::chrono_literals;

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::unique_ptr<Lqnc> Lqnc::Start(std::string_view scenario) {
  std::unique_ptr<Lqnc> lqnc(new Lqnc());
  const auto scenario_file = lqnc->dir_.path() / "scenario.json";
  std::ofstream(scenario_file) << scenario;
  const std::string out = (lqnc->dir_.path() / "stdout.txt").string();
  const std::string err = (lqnc->dir_.path() / "stderr.txt").string();

  const std::string binary = LQNC_BINARY;
  const auto pid = fdio::Spawn({
      .program = binary,
      // -l=3 makes it print each request's fields, which tests check.
      .argv = {binary, "--port", "0", "--scenario", scenario_file.string(), "-l=3"},
      .fds = {{1, fdio::OpenFile{out, O_WRONLY | O_CREAT | O_TRUNC, 0600}},
              {2, fdio::OpenFile{err, O_WRONLY | O_CREAT | O_TRUNC, 0600}}},
  });
  if (!pid) {
    ADD_FAILURE() << "cannot start " << binary;
    return nullptr;
  }
  lqnc->pid_ = *pid;

  enum class Start { kWaiting, kListening, kNotListening, kEnded };
  Start start = Start::kWaiting;
  testsupport::Eventually(
      [&] {
        const std::string text = lqnc->Stdout();
        if (const auto at = text.find("lqnc listening on "); at != std::string::npos) {
          const auto colon = text.find(':', at);
          const auto end = text.find('\n', at);
          if (colon != std::string::npos && end != std::string::npos) {
            lqnc->port_ = std::atoi(text.substr(colon + 1, end - colon - 1).c_str());
            start = Start::kListening;
            return true;
          }
        }
        if (text.find("lqnc does not listen") != std::string::npos) {
          start = Start::kNotListening;
          return true;
        }
        int status = 0;
        if (waitpid(lqnc->pid_, &status, WNOHANG) == lqnc->pid_) {
          lqnc->pid_ = -1;
          start = Start::kEnded;
          return true;
        }
        return false;
      },
      30s, 10ms);
  switch (start) {
    case Start::kListening:
    case Start::kNotListening:
      return lqnc;
    case Start::kEnded:
      ADD_FAILURE() << "lqnc ended at start: " << ReadFile(err);
      return nullptr;
    case Start::kWaiting:
      break;
  }
  ADD_FAILURE() << "lqnc did not start listening";
  return nullptr;
}

Lqnc::~Lqnc() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!WaitExit(10s)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Lqnc::WaitExit(std::chrono::seconds limit) {
  if (pid_ <= 0) return std::nullopt;
  std::optional<int> code;
  testsupport::Eventually(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit, 10ms);
  return code;
}

std::string Lqnc::Stdout() const { return ReadFile(dir_.path() / "stdout.txt"); }

bool Lqnc::WaitForOutput(std::string_view text, std::size_t times,
                         std::chrono::seconds limit) const {
  return testsupport::Eventually(
      [&] {
        const std::string out = Stdout();
        std::size_t found = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
          ++found;
        }
        return found >= times;
      },
      limit, 10ms);
}

int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

void Journal::Add(std::string entry) {
  {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  cv_.notify_all();
}

bool Journal::WaitFor(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return entries_.size() >= n; });
}

std::vector<std::string> Journal::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::string Canonical(std::string_view json) { return nlohmann::json::parse(json).dump(); }

void RecordingHost::Emit(json::Value event) { journal_.Add(Canonical(event.Dump())); }
void RecordingHost::Logout() { journal_.Add("host:Logout"); }
void RecordingHost::BeforeLocalSettings() { journal_.Add("host:BeforeLocalSettings"); }
void RecordingHost::SetLanguage(const std::string& language) {
  journal_.Add("host:SetLanguage(" + language + ")");
}

void RecordingObserver::SessionStarted(const std::string& game_session_id,
                                       const std::string& game_name) {
  journal_.Add("observer:SessionStarted(" + game_session_id + "," + game_name + ")");
}
void RecordingObserver::SessionStopped(const std::string& game_session_id) {
  journal_.Add("observer:SessionStopped(" + game_session_id + ")");
}
void RecordingObserver::Notification(const controllergrpc::StreamNotificationResponse& message) {
  journal_.Add("observer:Notification(" + NotificationTypeName(message.type()) + ")");
}

std::unique_ptr<Connected> Connected::Unstarted(TimeLimits limits) {
  auto c = std::make_unique<Connected>();
  c->client = std::make_unique<Client>(logging::Logger(c->logs, logging::Level::kDebug), c->host,
                                       "127.0.0.1", std::vector<int>{}, limits);
  c->client->SetSessionObserver(&c->observer);
  return c;
}

std::unique_ptr<Connected> Connected::To(std::string_view scenario, TimeLimits limits) {
  auto c = Unstarted(limits);
  c->lqnc = Lqnc::Start(scenario);
  if (!c->lqnc) return nullptr;
  const int port = c->lqnc->port();
  const StartResult started = c->client->Start(std::span<const int>(&port, 1));
  if (started.code != controllergrpc::SUCCESS) {
    ADD_FAILURE() << "Start failed: " << started.code;
    return nullptr;
  }
  return c;
}

}  // namespace kestru::grpcclient::testing
