#include "launcher/internal/fdio/fdio.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "launcher/internal/fdio/interfaces.h"

namespace kestru::fdio {
namespace {

TEST(Fdio, WholeFramesCrossASocketPairAndAnEarlyEndIsAnError) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  std::string frame;
  PutU32Le(frame, 0x22C004u);
  PutU32Le(frame, 1u << 31);
  // Larger than the socket buffer, so the writer must loop.
  const std::string body(1 << 20, 'x');
  std::thread writer(
      [&] { EXPECT_TRUE(WriteAll(a.get(), (frame + body).data(), frame.size() + body.size())); });
  char head[8];
  ASSERT_TRUE(ReadAll(b.get(), head, sizeof head));
  EXPECT_EQ(GetU32Le(head), 0x22C004u);
  EXPECT_EQ(GetU32Le(head + 4), 1u << 31);
  std::string got(body.size(), '\0');
  ASSERT_TRUE(ReadAll(b.get(), got.data(), got.size()));
  writer.join();
  EXPECT_EQ(got, body);

  a.reset();
  char more;
  EXPECT_FALSE(ReadAll(b.get(), &more, 1)) << "the peer closed";
  EXPECT_FALSE(WriteAll(b.get(), "x", 1)) << "no SIGPIPE, an error";
}

// Files and pipes are not sockets: the same call writes them whole.
TEST(Fdio, WriteAllWritesPipesWhole) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd in(pipe_fds[0]), out(pipe_fds[1]);
  // Larger than a pipe's buffer, so the writer must loop.
  const std::string body(1 << 20, 'p');
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(out.get(), body.data(), body.size()));
    out.reset();
  });
  std::string got(body.size(), '\0');
  std::size_t have = 0;
  for (ssize_t n;
       have < got.size() && (n = ::read(in.get(), got.data() + have, got.size() - have)) > 0;) {
    have += static_cast<std::size_t>(n);
  }
  writer.join();
  EXPECT_EQ(got, body);
}

TEST(Fdio, OwnershipMovesAndIsReleasedOnce) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]);
  UniqueFd moved(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(moved.get(), pair[0]);
  const int raw = moved.release();
  EXPECT_FALSE(moved);
  UniqueFd again(raw), other(pair[1]);
  again = std::move(other);  // closes `raw`
  EXPECT_EQ(again.get(), pair[1]);
}

TEST(Fdio, CloseReportsOnceAndLeavesNothingForTheDestructor) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_EQ(a.close(), 0);
  EXPECT_FALSE(a);
  EXPECT_EQ(a.close(), 0) << "nothing left to close";
  char c;
  EXPECT_FALSE(ReadAll(b.get(), &c, 1)) << "the peer really closed";
}

TEST(Fdio, ErrnoTextIsTheCLibrarysWordsWithTheStepInFront) {
  const struct {
    int err;
    const char* what;  // null: the words alone
    const char* want;
  } cases[] = {
      {ENOENT, nullptr, "No such file or directory"},
      {EACCES, "open /run/x", "open /run/x: Permission denied"},
      {ECONNREFUSED, "connect", "connect: Connection refused"},
      {0, nullptr, "Success"},
      {4711, "bind", "bind: Unknown error 4711"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.what == nullptr) {
      EXPECT_EQ(ErrnoText(c.err), c.want);
      EXPECT_EQ(ErrnoText(c.err), std::strerror(c.err)) << "the same words as strerror";
    } else {
      EXPECT_EQ(ErrnoText(c.what, c.err), c.want);
    }
  }
}

TEST(Interfaces, ListEachInterfaceOnceAndTheLoopbackAsSuch) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list) << list.error();
  int loopbacks = 0;
  for (const auto& entry : *list) {
    EXPECT_EQ(std::count_if(list->begin(), list->end(),
                            [&](const InterfaceEntry& e) { return e.name == entry.name; }),
              1)
        << entry.name;
    if (entry.name == "lo") {
      ++loopbacks;
      EXPECT_NE(entry.flags & IFF_LOOPBACK, 0u);
      // A namespace's loopback is down and bare until someone brings it up.
      if ((entry.flags & IFF_UP) != 0) {
        EXPECT_TRUE(entry.hasUnicast()) << "127.0.0.1";
      }
    }
  }
  EXPECT_EQ(loopbacks, 1);
}

}  // namespace
}  // namespace kestru::fdio
