#include "launcher/feed/head.h"

#include <gtest/gtest.h>

#include <string>

namespace kestru::feed::http {
namespace {

TEST(FindHeadEndTest, FindsTheFirstEmptyLine) {
  struct Case {
    std::string data;
    std::optional<std::size_t> want;
  } cases[] = {
      {"", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a:1\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a:1\r\n\r", std::nullopt},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\n\nrest", 16},
      {"GET / HTTP/1.1\r\nA: b\n\r\nGET", 23},  // mixed line ends
      {"\n\n", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(FindHeadEnd(c.data), c.want) << c.data;
}

TEST(ParseHeadTest, AcceptsWellFormedHeads) {
  struct Case {
    std::string head;
    std::string method, path;
    std::optional<std::string> host;
    int minor;
    bool hasBody;
  } cases[] = {
      {"GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "GET", "/v1/stream", "127.0.0.1:1",
       1, false},
      {"GET /v1/stream HTTP/1.0\r\n\r\n", "GET", "/v1/stream", std::nullopt, 0, false},
      {"HEAD /a?x=1#f HTTP/1.1\nHost:  h:2 \t\n\n", "HEAD", "/a", "h:2", 1, false},
      // An absolute target names the host whatever the Host field says.
      {"GET http://127.0.0.1:9/x HTTP/1.1\r\nHost: evil:9\r\n\r\n", "GET", "/x", "127.0.0.1:9", 1,
       false},
      {"GET HTTP://h:1 HTTP/1.1\r\n\r\n", "GET", "/", "h:1", 1, false},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", "POST", "/p",
       std::nullopt, 1, true},
      {"POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/p", std::nullopt, 1, false},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/p", std::nullopt, 1,
       true},
      // No ending empty line: the whole input is the head.
      {"GET / HTTP/1.1\r\nHost: a:1", "GET", "/", "a:1", 1, false},
      // What follows the empty line is not read.
      {"GET / HTTP/1.1\r\n\r\nnot a header\r\nHost: x\r\n\r\n", "GET", "/", std::nullopt, 1, false},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseHead(c.head);
    ASSERT_TRUE(parsed) << c.head << ": " << parsed.error().message;
    EXPECT_EQ(parsed->request.method, c.method) << c.head;
    EXPECT_EQ(parsed->request.path, c.path) << c.head;
    EXPECT_EQ(parsed->request.host, c.host) << c.head;
    EXPECT_EQ(parsed->request.minorVersion, c.minor) << c.head;
    EXPECT_EQ(parsed->hasBody, c.hasBody) << c.head;
  }
}

TEST(ParseHeadTest, RejectsMalformedHeads) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "empty request"},
      {"\r\n\r\n", 400, "empty request"},
      {"GET\r\n\r\n", 400, "malformed request line"},
      {"GET /\r\n\r\n", 400, "malformed request line"},
      {"G(T / HTTP/1.1\r\n\r\n", 400, "invalid method"},
      {"GET  HTTP/1.1\r\n\r\n", 400, "invalid request target"},
      {"GET a\tb HTTP/1.1\r\n\r\n", 400, "invalid request target"},
      {"GET / HTTP/2.0\r\n\r\n", 505, "unsupported protocol version"},
      {"GET / FTP/1.1\r\n\r\n", 400, "malformed HTTP version"},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400, "folded header line"},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400, "malformed header line"},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", 400, "malformed header line"},
      {"GET / HTTP/1.1\r\nHost: a:1\r\nhost: b:1\r\n\r\n", 400, "too many Host headers"},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400,
       "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400,
       "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", 400, "invalid character in request head"},
      {"GET / HTTP/1.1\r\nA: \0\r\n\r\n"s, 400, "invalid character in request head"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseHead(c.head);
    ASSERT_FALSE(parsed) << c.head;
    EXPECT_EQ(parsed.error().status, c.status) << c.head;
    EXPECT_EQ(parsed.error().message, c.message) << c.head;
  }
}

}  // namespace
}  // namespace kestru::feed::http
