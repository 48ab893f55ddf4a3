#include "launcher/internal/controller/platform_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "launcher/internal/controller/test_support.h"

namespace kestru::controller {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using namespace testutil;

TEST(ProcParseTest, Stat) {
  const auto plain = linux_proc::ParseStat("4242 (lqnc) S 1 4242 4242 0 -1 4194560 120");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->pid, 4242u);
  EXPECT_EQ(plain->comm, "lqnc");
  EXPECT_EQ(plain->state, 'S');
  EXPECT_EQ(plain->ppid, 1u);

  const auto tricky = linux_proc::ParseStat("7 (a) (b c)) Z 3 7 7 0");
  ASSERT_TRUE(tricky);
  EXPECT_EQ(tricky->comm, "a) (b c)");
  EXPECT_EQ(tricky->state, 'Z');
  EXPECT_EQ(tricky->ppid, 3u);

  for (const char* bad : {"", "12 lqnc S 1", "x (y) S 1", "12 (y)", "12 (y) S z"}) {
    EXPECT_FALSE(linux_proc::ParseStat(bad)) << bad;
  }
}

TEST(ProcParseTest, MatchesImageByExecutableOrCommandName) {
  struct Case {
    std::string image, comm, exe;
    bool want;
  };
  const Case cases[] = {
      {"lqnc", "lqnc", "lqnc", true},
      {"lqnc", "LQNC", "", true},
      {"lqnc.exe", "whatever", "LQNC.EXE", true},
      {"lqnc", "sh", "dash", false},
      {"lqnc", "lqnc2", "lqnc2", false},
      {"lqnc", "lqn", "", false},
      // A script runs as its interpreter; the command name is the script's.
      {"lqnc", "lqnc", "dash", true},
      // Cut command names count only when the executable cannot be read.
      {"controller-long-name", "controller-long", "", true},
      {"controller-long-name", "controller-long", "other", false},
      {"controller-long-other", "controller-long", "controller-long-name", false},
      {"", "", "", false},
      // Simple Unicode case folding, not only ASCII.
      {"\u00e4rger.exe", "x", "\u00c4RGER.EXE", true},
      {"\u043a\u043e\u043d\u0442\u0440\u043e\u043b\u044c",
       "\u041a\u041e\u041d\u0422\u0420\u041e\u041b\u042c", "", true},
      {"\u212a-ctl", "k-ctl", "", true},  // Kelvin sign
      {"stra\u00dfe", "STRASSE", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_proc::MatchesImage(c.image, c.comm, c.exe), c.want)
        << c.image << " / " << c.comm << " / " << c.exe;
  }
}

TEST(ProcParseTest, NetTcpRows) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:C352 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 123456 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:9C40 0100007F:C352 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 654321 1 0000000000000000 20 4 30 10 -1\n"
      "   2: garbage\n"
      "   3: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 777 1 0000000000000000 100 0 0 10 "
      "0\n";
  const auto rows = linux_proc::ParseNetTcp(table);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].localPort, 50002);
  EXPECT_TRUE(rows[0].listening);
  EXPECT_EQ(rows[0].inode, 123456u);
  EXPECT_EQ(rows[1].localPort, 40000);
  EXPECT_FALSE(rows[1].listening);
  EXPECT_EQ(rows[2].localPort, 8080);
  EXPECT_EQ(rows[2].inode, 777u);
  EXPECT_EQ(rows[2].uid, 1000u);
  EXPECT_THAT(linux_proc::ParseNetTcp(""), IsEmpty());
}

TEST(ProcParseTest, StatusUsers) {
  const auto users = linux_proc::ParseStatusUsers(
      "Name:\tlqnc\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t0\t0\t0\n"
      "Gid:\t1000\t1000\t1000\t1000\n");
  ASSERT_TRUE(users);
  EXPECT_EQ(users->real, 1000u);
  EXPECT_EQ(users->effective, 0u);
  const auto first = linux_proc::ParseStatusUsers("Uid:\t65534\t65534\t65534\t65534");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->real, 65534u);
  for (const char* bad : {"", "Name:\tx\n", "Uid:\t\n", "Uid:\t12\n", "Uid:\tx\t1\n",
                          "Uid:\t1x\t1\n", "XUid:\t1\t1\n"}) {
    EXPECT_FALSE(linux_proc::ParseStatusUsers(bad)) << bad;
  }
}

TEST(ProcParseTest, SocketInodeAndDescendants) {
  EXPECT_EQ(linux_proc::SocketInode("socket:[98765]"), 98765u);
  EXPECT_FALSE(linux_proc::SocketInode("pipe:[98765]"));
  EXPECT_FALSE(linux_proc::SocketInode("socket:[x]"));
  EXPECT_FALSE(linux_proc::SocketInode("/dev/null"));

  const std::vector<std::pair<Pid, Pid>> parents = {{1, 0},   {10, 1}, {11, 10}, {12, 10},
                                                    {13, 11}, {20, 1}, {21, 20}};
  EXPECT_THAT(linux_proc::Descendants(10, parents), ElementsAre(11, 12, 13));
  EXPECT_THAT(linux_proc::Descendants(13, parents), IsEmpty());
  EXPECT_THAT(linux_proc::Descendants(99, parents), IsEmpty());
}

TEST(ProcParseTest, WaitStatusText) {
  EXPECT_EQ(linux_proc::DescribeWaitStatus(W_EXITCODE(0, 0)), "");
  EXPECT_EQ(linux_proc::DescribeWaitStatus(W_EXITCODE(3, 0)), "exit status 3");
  EXPECT_EQ(linux_proc::DescribeWaitStatus(W_EXITCODE(0, SIGKILL)), "signal: killed");
  EXPECT_EQ(linux_proc::DescribeWaitStatus(W_EXITCODE(0, SIGTERM)), "signal: terminated");
}

class LinuxPlatformTest : public ::testing::Test {
 protected:
  std::shared_ptr<Platform> platform = LinuxPlatform();
  TempDir dir;
};

TEST_F(LinuxPlatformTest, StartsWithPipesAndCollectsTheExit) {
  const auto script = WriteScript(dir.path() / "args",
                                  "for a in \"$@\"; do echo \"[$a]\"; done\n"
                                  "echo to-stderr >&2\n"
                                  "read line && echo \"stdin: $line\" >&2\n"
                                  "exit 5");
  auto child = platform->Start(
      {.exe = script, .commandLine = "\"" + script.string() + "\" a \"b c\" d\\\"e \"\""});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  std::string out, err;
  for (auto [stream, text] : {std::pair{&(*child)->Stdout(), &out}, {&(*child)->Stderr(), &err}}) {
    char buf[256];
    for (;;) {
      const auto n = stream->Read(buf);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      text->append(buf, *n);
    }
  }
  EXPECT_EQ(out, "[a]\n[b c]\n[d\"e]\n[]\n");
  // Standard input is empty, not the test's own.
  EXPECT_EQ(err, "to-stderr\n");
  const Exit exit = (*child)->Wait();
  EXPECT_FALSE(exit.released);
  EXPECT_EQ(exit.error, "exit status 5");
}

TEST_F(LinuxPlatformTest, OutputEndsWithTheProcessNotWithItsChildren) {
  // A grandchild keeps both pipes open long after the process itself ended;
  // the streams must still end, after everything the process wrote.
  BackgroundProcess grandchild(dir.path() / "grandchild.pid");
  std::string body = "i=0\nwhile [ $i -lt 5000 ]; do echo \"out line $i\"; i=$((i+1)); done\n";
  body += "echo first >&2\n" + grandchild.StartLine("sleep 600") + "\necho last >&2\nexit 3";
  const auto script = WriteScript(dir.path() / "leaves-a-child", body);
  std::string want_out;
  for (int i = 0; i < 5000; ++i) want_out += "out line " + std::to_string(i) + "\n";

  auto child = platform->Start({.exe = script, .commandLine = script.string()});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  std::string out, err;
  std::atomic<int> ended = 0;
  std::vector<std::thread> readers;
  for (auto [stream, text] : {std::pair{&(*child)->Stdout(), &out}, {&(*child)->Stderr(), &err}}) {
    readers.emplace_back([stream, text, &ended] {
      char buf[4096];
      for (;;) {
        const auto n = stream->Read(buf);
        if (!n || *n == 0) break;
        text->append(buf, *n);
      }
      ++ended;
    });
  }
  const bool streams_ended = Eventually([&] { return ended == 2; });
  grandchild.Kill();  // lets a reader that is still blocked finish
  for (auto& r : readers) r.join();
  EXPECT_TRUE(streams_ended);
  EXPECT_EQ(out, want_out);
  EXPECT_EQ(err, "first\nlast\n");
  EXPECT_EQ((*child)->Wait().error, "exit status 3");
}

TEST_F(LinuxPlatformTest, StartFailureNamesTheCause) {
  auto missing = platform->Start(
      {.exe = (dir.path() / "missing").string(), .commandLine = (dir.path() / "missing").string()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().stage, StartFailure::Stage::kStart);
  EXPECT_EQ(missing.error().message, "no such file or directory");
}

TEST_F(LinuxPlatformTest, ReleaseUnblocksReadsAndWait) {
  const auto script = WriteScript(dir.path() / "sleeper", "exec sleep 60");
  auto child = platform->Start({.exe = script, .commandLine = script.string()});
  ASSERT_TRUE(child.has_value());
  const Pid pid = (*child)->Id();
  std::thread reader([&] {
    char buf[16];
    EXPECT_FALSE((*child)->Stdout().Read(buf).has_value());
  });
  (*child)->Release();
  reader.join();
  EXPECT_TRUE((*child)->Wait().released);
  EXPECT_FALSE(platform->WaitPID(pid, 10ms));
  ASSERT_TRUE(platform->Terminate(pid).has_value());
  EXPECT_TRUE(platform->WaitPID(pid, 10ms));
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

TEST_F(LinuxPlatformTest, FindsProcessesByProgramName) {
  // A program file of its own name, and a script that runs under its interpreter.
  const std::string binary_name = UniqueImageName();
  const auto binary = dir.path() / binary_name;
  std::filesystem::copy_file("/bin/sleep", binary);
  const std::string script_name = UniqueImageName();
  const auto script = WriteScript(dir.path() / script_name, "sleep 60");

  auto by_binary = platform->Start({.exe = binary, .commandLine = binary.string() + " 60"});
  auto by_script = platform->Start({.exe = script, .commandLine = script.string()});
  ASSERT_TRUE(by_binary.has_value());
  ASSERT_TRUE(by_script.has_value());
  const Pid binary_pid = (*by_binary)->Id();
  const Pid script_pid = (*by_script)->Id();

  std::string upper = binary_name;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(
      Eventually([&] { return platform->ProcessesNamed(upper) == std::vector{binary_pid}; }));
  EXPECT_TRUE(
      Eventually([&] { return platform->ProcessesNamed(script_name) == std::vector{script_pid}; }));
  EXPECT_THAT(platform->ProcessesNamed(binary_name + "x"), IsEmpty());
  // Names beyond ASCII are compared with Unicode case folding too.
  const std::string unicode_name = "\u00c9t\u00e9-" + UniqueImageName();  // Été-
  const auto unicode_binary = dir.path() / unicode_name;
  std::filesystem::copy_file("/bin/sleep", unicode_binary);
  auto by_unicode =
      platform->Start({.exe = unicode_binary, .commandLine = unicode_binary.string() + " 60"});
  ASSERT_TRUE(by_unicode.has_value());
  const std::string folded =
      "\u00e9T\u00c9-" + unicode_name.substr(std::string("\u00c9t\u00e9-").size());
  EXPECT_TRUE(Eventually(
      [&] { return platform->ProcessesNamed(folded) == std::vector{(*by_unicode)->Id()}; }));
  ASSERT_TRUE(platform->Terminate((*by_unicode)->Id()).has_value());
  (*by_unicode)->Wait();

  ASSERT_TRUE(platform->Terminate(binary_pid).has_value());
  // Ended but not yet collected: no longer listed.
  EXPECT_THAT(platform->ProcessesNamed(binary_name), IsEmpty());
  EXPECT_EQ((*by_binary)->Wait().error, "signal: killed");

  ASSERT_TRUE(platform->KillTree(script_pid).has_value());
  EXPECT_EQ((*by_script)->Wait().error, "signal: killed");
}

TEST_F(LinuxPlatformTest, ListeningSocketsOfOwnersOnly) {
  const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(v4, 1), 0);
  ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  // Bound but not listening: not a listener.
  const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in b = a;
  b.sin_port = 0;
  ASSERT_EQ(::bind(idle, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  len = sizeof b;
  ::getsockname(idle, reinterpret_cast<sockaddr*>(&b), &len);

  const Pid self = static_cast<Pid>(::getpid());
  const auto rows = platform->ListeningTcp(AddressFamily::kIPv4, {self});
  const auto has_port = [&](std::uint16_t p) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const TcpListener& r) { return r.port == p && r.owner == self; });
  };
  EXPECT_TRUE(has_port(port));
  EXPECT_FALSE(has_port(ntohs(b.sin_port)));
  EXPECT_THAT(platform->ListeningTcp(AddressFamily::kIPv4, {1u << 30}), IsEmpty());
  EXPECT_THAT(platform->ListeningTcp(AddressFamily::kIPv4, {}), IsEmpty());

  // Every listener, each with whether this user holds it.
  const auto holders = platform->ListeningTcpHolders(AddressFamily::kIPv4);
  EXPECT_TRUE(std::any_of(holders.begin(), holders.end(),
                          [&](const PortHolder& h) { return h.port == port && h.usersOwn; }));
  EXPECT_FALSE(std::any_of(holders.begin(), holders.end(),
                           [&](const PortHolder& h) { return h.port == ntohs(b.sin_port); }));
  EXPECT_TRUE(platform->IsOwnProcess(self));
  EXPECT_FALSE(platform->IsOwnProcess(1u << 30));
  ::close(v4);
  ::close(idle);
}

TEST_F(LinuxPlatformTest, KillTreeEndsDescendants) {
  const auto pidfile = dir.path() / "grandchild.pid";
  const auto script =
      WriteScript(dir.path() / "tree", "sleep 60 &\necho $! > '" + pidfile.string() + "'\nwait");
  auto child = platform->Start({.exe = script, .commandLine = script.string()});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(Eventually([&] { return !ReadFile(pidfile).empty(); }));
  const Pid grandchild = static_cast<Pid>(std::stoul(ReadFile(pidfile)));

  ASSERT_TRUE(platform->KillTree((*child)->Id()).has_value());
  EXPECT_EQ((*child)->Wait().error, "signal: killed");
  // The grandchild is re-parented and collected by someone else; it must be gone.
  EXPECT_TRUE(platform->WaitPID(grandchild, 30s));

  EXPECT_FALSE(platform->KillTree((*child)->Id()).has_value());
  EXPECT_FALSE(platform->Terminate((*child)->Id()).has_value());
  EXPECT_TRUE(platform->WaitPID((*child)->Id(), 10ms));
}

}  // namespace
}  // namespace kestru::controller
