#include "tools/frontend/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tools/frontend/test_site.h"

namespace kestru::frontend {
namespace {

// Sends one request exactly as written (clients would normalise "/../")
// and returns the whole response.
std::string RawExchange(int port, const std::string& request_line) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        request_line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
    }
  }
  ::close(fd);
  return response;
}

int StatusOf(const std::string& response) {
  // "HTTP/1.1 200 OK"
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  return std::stoi(response.substr(9, 3));
}

class StaticServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto port = server_.Start("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
    ASSERT_GT(port_, 0);
  }

  httplib::Client Client() const { return httplib::Client("127.0.0.1", port_); }

  testutil::TempSite site_;
  StaticServer server_{site_.root()};
  int port_ = 0;
};

TEST_F(StaticServerTest, ServesFilesWithTheirTypes) {
  httplib::Client client = Client();
  const auto index = client.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, testutil::kIndexHtml);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(index->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);

  const auto script = client.Get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, testutil::kAppJs);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(StaticServerTest, HeadAnswersLikeGetWithoutBody) {
  const std::string response = RawExchange(port_, "HEAD /app.js HTTP/1.1");
  EXPECT_EQ(StatusOf(response), 200) << response;
  EXPECT_NE(
      response.find("Content-Length: " + std::to_string(std::string(testutil::kAppJs).size())),
      std::string::npos)
      << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\n")) << response;
}

TEST_F(StaticServerTest, MissingFileIsNotFound) {
  httplib::Client client = Client();
  const auto missing = client.Get("/missing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const auto folder_without_index = client.Get("/empty/");
  ASSERT_TRUE(folder_without_index);
  EXPECT_EQ(folder_without_index->status, 404);
}

TEST_F(StaticServerTest, RefusesPathsThatLeaveTheRoot) {
  for (const char* target : {
           "/../outside/secret.txt",
           "/sub/../../outside/secret.txt",
           "/%2e%2e/outside/secret.txt",
           "/sub/..%2f..%2foutside/secret.txt",
           "/%2E%2E%2Foutside%2Fsecret.txt",
           "/leak.txt",
       }) {
    const std::string response = RawExchange(port_, std::string("GET ") + target + " HTTP/1.1");
    EXPECT_EQ(StatusOf(response), 403) << target << "\n" << response;
    EXPECT_EQ(response.find(testutil::kSecret), std::string::npos) << target;
  }
}

TEST_F(StaticServerTest, OnlyGetAndHeadAreAllowed) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    const std::string response = RawExchange(port_, std::string(method) + " /index.html HTTP/1.1");
    EXPECT_EQ(StatusOf(response), 405) << method << "\n" << response;
    EXPECT_NE(response.find("Allow: GET, HEAD"), std::string::npos) << method;
    EXPECT_EQ(response.find(testutil::kIndexHtml), std::string::npos) << method;
  }
  httplib::Client client = Client();
  const auto post = client.Post("/index.html", "x=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST(StaticServer, StartReportsAPortInUseAndStopIsIdempotent) {
  testutil::TempSite site;
  StaticServer first(site.root());
  const auto port = first.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_FALSE(first.Start("127.0.0.1", 0).has_value());

  StaticServer second(site.root());
  EXPECT_FALSE(second.Start("127.0.0.1", *port).has_value());

  first.Stop();
  first.Stop();
  EXPECT_EQ(StatusOf(RawExchange(*port, "GET / HTTP/1.1")), 0);
}

}  // namespace
}  // namespace kestru::frontend
