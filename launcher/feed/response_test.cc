#include "launcher/feed/response.h"

#include <gtest/gtest.h>

#include <string>

namespace kestru::feed::http {
namespace {

TEST(ResponseHeadTest, SetsTheFramingFieldsAfterTheHandlersOwn) {
  struct Case {
    int status;
    Framing framing;
    bool handlerDate;
    std::string want;
  } cases[] = {
      {200,
       {true, false, 5},
       false,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 5\r\n\r\n"},
      {404,
       {false, true, std::nullopt},
       false,
       "HTTP/1.1 404 Not Found\r\nX-A: 1\r\nConnection: close\r\nDate: D\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      // The handler's own Date stays; an unknown status still gets a text.
      {299,
       {true, false, std::nullopt},
       true,
       "HTTP/1.1 299 Status\r\nX-A: 1\r\nDate: mine\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Headers headers;
    headers.Set("X-A", "1");
    if (c.handlerDate) headers.Set("Date", "mine");
    EXPECT_EQ(ResponseHead(c.status, headers, c.framing, "D"), c.want) << c.status;
  }
}

TEST(ResponseHeadTest, KeepsAliveOnlyHttp11WithoutBodyOrClose) {
  struct Case {
    std::string head;
    bool want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseHead(c.head);
    ASSERT_TRUE(parsed) << c.head;
    EXPECT_EQ(KeepAlive(*parsed), c.want) << c.head;
  }
}

TEST(ResponseHeadTest, ChunksDatesAndBodies) {
  EXPECT_EQ(ChunkHeader(0x1a), "1a\r\n");
  EXPECT_EQ(Chunk("hello"), "5\r\nhello\r\n");
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(1741936380), "Fri, 14 Mar 2025 07:13:00 GMT");
  for (int status : {100, 204, 304}) EXPECT_FALSE(BodyAllowed(status)) << status;
  for (int status : {200, 404, 503}) EXPECT_TRUE(BodyAllowed(status)) << status;
}

}  // namespace
}  // namespace kestru::feed::http
