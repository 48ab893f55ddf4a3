// Runs the frontend_server program: the first stdout line names the address,
// the page's own files are served from the default root, SIGTERM stops it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/fdio/process.h"
#include "launcher/internal/testsupport/testsupport.h"
#include "tools/frontend/test_site.h"

namespace kestru::frontend {
namespace {

using namespace std::chrono_literals;

class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), FRONTEND_SERVER_BINARY);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const auto pid = fdio::Spawn({.program = FRONTEND_SERVER_BINARY,
                                  .argv = std::move(args),
                                  .fds = {{1, fdio::CopyOf{out[1]}}}});
    pid_ = pid.value_or(-1);
    ::close(out[1]);
    stdout_ = out[0];
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The first stdout line, waiting generously for it.
  std::optional<std::string> FirstLine() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

  // The exit code, or nothing when it did not end in time.
  std::optional<int> Wait(std::chrono::seconds limit = 30s) {
    const bool ended = testsupport::Eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit, 20ms);
    if (!ended) return std::nullopt;
    return exit_status_;
  }

  void Signal(int signal_number) { ::kill(pid_, signal_number); }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::optional<int> exit_status_;
};

// The port of "listening on 127.0.0.1:N", or 0 when the line has another form.
int PortFrom(const std::string& line) {
  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  if (!line.starts_with(kPrefix) || line.size() == kPrefix.size() ||
      line.size() > kPrefix.size() + 5) {
    return 0;
  }
  int port = 0;
  for (char c : line.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port;
}

TEST(FrontendServerProcess, ServesThePageOnAPickedPortUntilTerminated) {
  ServerProcess server({"--port", "0"});
  ASSERT_TRUE(server.started());
  const std::optional<std::string> line = server.FirstLine();
  ASSERT_TRUE(line.has_value());
  const int port = PortFrom(*line);
  ASSERT_GT(port, 0) << *line;

  httplib::Client client("127.0.0.1", port);
  for (const char* path : {"/", "/app.js", "/style.css"}) {
    const auto response = client.Get(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, 200) << path;
    EXPECT_FALSE(response->body.empty()) << path;
  }
  const auto index = client.Get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("app.js"), std::string::npos);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(FrontendServerProcess, ServesTheGivenRoot) {
  testutil::TempSite site;
  ServerProcess server({"--root", site.root().string(), "--port=0"});
  ASSERT_TRUE(server.started());
  const std::optional<std::string> line = server.FirstLine();
  ASSERT_TRUE(line.has_value());
  const int port = PortFrom(*line);
  ASSERT_GT(port, 0) << *line;

  httplib::Client client("127.0.0.1", port);
  const auto index = client.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, testutil::kIndexHtml);

  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(FrontendServerProcess, BadArgumentsEndWithUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port", "http"},
        std::vector<std::string>{"--root", "/nonexistent/kestru-frontend"}}) {
    ServerProcess server(args);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.Wait(), 2) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace kestru::frontend
