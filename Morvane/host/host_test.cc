// morvane-host as a user-mode caller meets it: frames over its socket, one
// handle at a time, the socket's access, and the unload at SIGTERM.

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "Morvane/driver/records.h"
#include "Morvane/host/frames.h"
#include "tests/support/child.h"

namespace kestru::morvane::host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Reply {
  std::uint32_t status = 0;
  Bytes output;
};

// A client connection: one open handle.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() { close(fd_); }
  bool Connected() const { return connected_; }

  bool Send(const Bytes& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  std::optional<Reply> Read() {
    Bytes head = ReadExactly(kReplyHeaderBytes);
    if (head.size() != kReplyHeaderBytes) return std::nullopt;
    Reply reply;
    std::uint32_t length = 0;
    std::memcpy(&reply.status, head.data(), 4);
    std::memcpy(&length, head.data() + 4, 4);
    reply.output = ReadExactly(length);
    if (reply.output.size() != length) return std::nullopt;
    return reply;
  }
  std::optional<Reply> Call(std::uint32_t code, const Bytes& input, std::uint32_t capacity) {
    if (!Send(EncodeRequest(code, input, capacity))) return std::nullopt;
    return Read();
  }
  // True when the host closed the connection.
  bool Closed() {
    std::uint8_t byte;
    return recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  Bytes ReadExactly(std::size_t count) {
    Bytes out(count);
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = recv(fd_, out.data() + got, count - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  int fd_;
  bool connected_ = false;
};

Bytes ValidConfig() {
  ENGINE_CONFIG config{};
  config.Size = sizeof config;
  config.TcpProxyV4.Family = 2;
  config.TcpProxyV6.Family = 23;
  config.UdpRelayV4.Family = 2;
  config.UdpRelayV6.Family = 23;
  Bytes out(sizeof config);
  std::memcpy(out.data(), &config, sizeof config);
  return out;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/morvane-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    device_ = (dir_ / "Morvane").string();
  }
  void TearDown() override {
    host_.reset();
    fs::remove_all(dir_);
  }

  void StartHost(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--device", device_});
    host_.emplace(MORVANE_HOST_PATH, args, std::map<std::string, std::string>{},
                  (dir_ / "host.log").string());
    ASSERT_GT(host_->pid(), 0);
    ASSERT_TRUE(kestru::testing::WaitFor(
        [&] { return Log().find("morvane-host: serving") != std::string::npos; },
        std::chrono::seconds(20)))
        << Log();
  }
  std::string Log() { return kestru::testing::ReadFile(dir_ / "host.log"); }
  std::optional<int> Terminate() {
    host_->Signal(SIGTERM);
    return host_->Wait(std::chrono::seconds(20));
  }

  fs::path dir_;
  std::string device_;
  std::optional<kestru::testing::Child> host_;
};

TEST_F(HostTest, AnswersTheVersionQuery) {
  StartHost();
  Client client(device_);
  ASSERT_TRUE(client.Connected());
  const std::optional<Reply> reply = client.Call(IOCTL_ENGINE_GET_VERSION, {}, 4);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 0u);
  EXPECT_EQ(reply->output, (Bytes{0x4E, 0x01, 0, 0}));  // 334
  EXPECT_EQ(Terminate(), 0) << Log();
  EXPECT_FALSE(fs::exists(device_));
  EXPECT_NE(Log().find("KesEngine:KesEngineEvtDriverUnload"), std::string::npos);
}

TEST_F(HostTest, OneHandleAtATimeAndClosingIsTheFileClose) {
  StartHost();
  {
    Client first(device_);
    ASSERT_TRUE(first.Connected());
    const std::optional<Reply> started = first.Call(IOCTL_ENGINE_START, ValidConfig(), 4);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->status, 0u);

    Client second(device_);
    ASSERT_TRUE(second.Connected());
    const std::optional<Reply> refused = second.Read();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 0xC0000043u);
    EXPECT_TRUE(refused->output.empty());
    EXPECT_TRUE(second.Closed());

    // The first handle is unaffected: a stop finds redirection running.
    const std::optional<Reply> stopped = first.Call(IOCTL_ENGINE_STOP, {}, 0);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->status, 0u);
    ASSERT_EQ(first.Call(IOCTL_ENGINE_START, ValidConfig(), 4)->status, 0u);
  }
  // The close stopped redirection: the next handle finds it inactive.
  ASSERT_TRUE(kestru::testing::WaitFor(
      [&] { return Log().find("KesEngine: KesEngineEvtFileClose") != std::string::npos; },
      std::chrono::seconds(20)));
  Client next(device_);
  ASSERT_TRUE(next.Connected());
  const std::optional<Reply> stop = next.Call(IOCTL_ENGINE_STOP, {}, 0);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->status, 0xC0000080u);
}

TEST_F(HostTest, FramesMaySplitAndFollowEachOther) {
  StartHost();
  Client client(device_);
  ASSERT_TRUE(client.Connected());
  Bytes two = EncodeRequest(IOCTL_ENGINE_GET_VERSION, {}, 3);
  const Bytes input = {1, 2, 3};
  const Bytes second = EncodeRequest(0x120000, input, 0);
  two.insert(two.end(), second.begin(), second.end());
  // Byte by byte first, so the host sees partial headers and inputs.
  for (std::uint8_t byte : two) ASSERT_TRUE(client.Send({byte}));
  EXPECT_EQ(client.Read()->status, 0xC0000023u);  // buffer too small
  EXPECT_EQ(client.Read()->status, 0xC000000Du);  // unknown code
}

TEST_F(HostTest, OversizedBufferIsRefusedAndTheHandleClosed) {
  StartHost();
  Client client(device_);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(EncodeRequest(IOCTL_ENGINE_GET_VERSION, {}, 0xFFFFFFFF)));
  const std::optional<Reply> reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 0xC000009Au);
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(Terminate(), 0) << Log();
}

TEST_F(HostTest, SocketIsPrivateToTheHostsUser) {
  StartHost();
  struct stat info {};
  ASSERT_EQ(lstat(device_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
}

// A group other than our own primary one, so that the change shows.
std::optional<group> SomeOtherGroup() {
  for (const char* name : {"nogroup", "adm", "users", "daemon"}) {
    if (group* found = getgrnam(name); found != nullptr && found->gr_gid != getegid()) {
      return *found;
    }
  }
  return std::nullopt;
}

TEST_F(HostTest, AdminGroupSharesTheSocketWithThatGroupOnly) {
  const std::optional<group> admins = SomeOtherGroup();
  if (!admins) GTEST_SKIP() << "no second group on this system";
  if (geteuid() != 0) GTEST_SKIP() << "giving the socket to another group needs root";
  StartHost({"--admin-group", admins->gr_name});
  struct stat info {};
  ASSERT_EQ(lstat(device_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  EXPECT_EQ(info.st_gid, admins->gr_gid);
}

// Connects as another user with the given primary group; the reply's status,
// or 0xFFFFFFFF when the connection itself was refused.
std::uint32_t StatusAsOtherUser(const std::string& device, uid_t uid, gid_t gid) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
    Client client(device);
    if (!client.Connected()) _exit(101);
    const std::optional<Reply> reply = client.Call(IOCTL_ENGINE_GET_VERSION, {}, 4);
    if (!reply) _exit(102);
    _exit(reply->status == 0 ? 0 : reply->status == 0xC0000022u ? 22 : 103);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 200;
  if (code == 0) return 0;
  if (code == 22) return 0xC0000022u;
  return 0xFFFFFFFF;
}

TEST_F(HostTest, OnlyAdministratorsGetAHandle) {
  const std::optional<group> admins = SomeOtherGroup();
  if (!admins) GTEST_SKIP() << "no second group on this system";
  if (geteuid() != 0) GTEST_SKIP() << "connecting as other users needs root";
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  StartHost({"--admin-group", admins->gr_name});
  constexpr uid_t kOtherUser = 64000;
  // A member of the group gets the device.
  EXPECT_EQ(StatusAsOtherUser(device_, kOtherUser, admins->gr_gid), 0u);
  // Anyone else cannot even connect.
  EXPECT_EQ(StatusAsOtherUser(device_, kOtherUser, 64000), 0xFFFFFFFFu);
}

// The peer check holds even where the socket file's mode would let anyone in.
TEST_F(HostTest, PeerCredentialsAreCheckedBehindTheFileMode) {
  if (geteuid() != 0) GTEST_SKIP() << "connecting as other users needs root";
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  StartHost();
  ASSERT_EQ(chmod(device_.c_str(), 0666), 0);
  EXPECT_EQ(StatusAsOtherUser(device_, 64000, 64000), 0xC0000022u);
  // The refused peer held no handle: the owner still gets one.
  Client owner(device_);
  ASSERT_TRUE(owner.Connected());
  EXPECT_EQ(owner.Call(IOCTL_ENGINE_GET_VERSION, {}, 4)->status, 0u);
}

TEST_F(HostTest, LiveSocketIsNotTakenOverAndAStaleOneIsReplaced) {
  StartHost();
  std::optional<kestru::testing::Child> second;
  second.emplace(MORVANE_HOST_PATH, std::vector<std::string>{"--device", device_},
                 std::map<std::string, std::string>{}, (dir_ / "second.log").string());
  EXPECT_EQ(second->Wait(std::chrono::seconds(20)), 2);
  Client client(device_);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Call(IOCTL_ENGINE_GET_VERSION, {}, 4)->status, 0u);

  // A host that died without cleaning up leaves its socket file behind.
  host_->Signal(SIGKILL);
  host_->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(fs::exists(device_));
  StartHost();
  Client after(device_);
  ASSERT_TRUE(after.Connected());
  EXPECT_EQ(after.Call(IOCTL_ENGINE_GET_VERSION, {}, 4)->status, 0u);
}

TEST_F(HostTest, MissingRuntimeDirectoryIsAUsageError) {
  kestru::testing::Child host(MORVANE_HOST_PATH, {}, {{"XDG_RUNTIME_DIR", ""}},
                              (dir_ / "host.log").string());
  EXPECT_EQ(host.Wait(std::chrono::seconds(20)), 2);
}

}  // namespace
}  // namespace kestru::morvane::host
