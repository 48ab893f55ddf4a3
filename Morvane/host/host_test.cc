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
#include "launcher/internal/testsupport/testsupport.h"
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
    ASSERT_FALSE(dir_.empty());
    device_ = (dir_ / "Morvane").string();
  }
  void TearDown() override { host_.reset(); }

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

  // Right under /tmp: the device socket lives below it and its path must
  // stay short.
  testsupport::TempDir tmp_{"morvane-host-test", "/tmp"};
  const fs::path dir_ = tmp_.path();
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
    // A refusing host may answer and close before the request is even sent;
    // its answer is read all the same.
    (void)client.Send(EncodeRequest(IOCTL_ENGINE_GET_VERSION, {}, 4));
    const std::optional<Reply> reply = client.Read();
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

// ---- Driving redirection end to end through the feed socket -----------------

namespace feed {

void U32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
Bytes Frame(std::uint32_t kind, const Bytes& body) {
  Bytes out;
  U32(out, kind);
  U32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes Address16(Bytes four) {
  four.resize(16, 0);
  return four;
}
Bytes Connect(std::uint32_t protocol, const Bytes& local, std::uint16_t local_port,
              const Bytes& remote, std::uint16_t remote_port, std::uint32_t pid,
              const std::u16string& app) {
  Bytes body;
  U32(body, 4);
  U32(body, protocol);
  const Bytes l = Address16(local);
  body.insert(body.end(), l.begin(), l.end());
  U32(body, local_port);
  const Bytes r = Address16(remote);
  body.insert(body.end(), r.begin(), r.end());
  U32(body, remote_port);
  U32(body, 1);  // the process id is present
  U32(body, pid);
  U32(body, 0);
  U32(body, static_cast<std::uint32_t>((app.size() + 1) * 2));
  for (char16_t unit : app) {
    body.push_back(static_cast<std::uint8_t>(unit));
    body.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  body.insert(body.end(), {0, 0});
  return Frame(1, body);
}
Bytes Datagram(const Bytes& local, std::uint16_t local_port, const Bytes& remote,
               std::uint16_t remote_port, const Bytes& udp) {
  Bytes body;
  U32(body, 17);
  body.insert(body.end(), local.begin(), local.end());
  body.insert(body.end(), remote.begin(), remote.end());
  U32(body, local_port);
  U32(body, remote_port);
  U32(body, 0);  // outbound
  U32(body, 0);
  U32(body, 0);
  U32(body, 0);  // no control data
  U32(body, static_cast<std::uint32_t>(udp.size()));
  body.insert(body.end(), udp.begin(), udp.end());
  return Frame(2, body);
}
Bytes Inbound(std::uint32_t loopback, const Bytes& packet) {
  Bytes body;
  U32(body, loopback);
  U32(body, 3);
  U32(body, 0);
  U32(body, 20);
  U32(body, 0);
  U32(body, 0);
  U32(body, static_cast<std::uint32_t>(packet.size()));
  body.insert(body.end(), packet.begin(), packet.end());
  return Frame(3, body);
}

// A decoded classify result.
struct Result {
  std::uint32_t action = 0;
  std::uint32_t flags = 0;
  std::optional<Bytes> remote;  // the rewritten request's first 28 bytes
  std::uint32_t targetPid = 0;
  std::vector<std::pair<std::uint32_t, Bytes>> injected;  // kind, first buffer
};
std::optional<Result> Decode(const Reply& reply) {
  if (reply.status != 0) return std::nullopt;
  const Bytes& b = reply.output;
  std::size_t at = 0;
  auto u32 = [&] {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    at += 4;
    return v;
  };
  Result r;
  r.action = u32();
  r.flags = u32();
  u32();  // rights
  if (u32() == 1) {
    r.remote = Bytes(b.begin() + at, b.begin() + at + 28);
    at += 28;
    r.targetPid = u32();
  }
  for (std::uint32_t n = u32(); n > 0; --n) {
    const std::uint32_t kind = u32();
    at += 4;  // address
    const std::uint32_t buffers = u32();
    Bytes first;
    for (std::uint32_t i = 0; i < buffers; ++i) {
      const std::uint32_t length = u32();
      if (i == 0) first.assign(b.begin() + at, b.begin() + at + length);
      at += length;
    }
    r.injected.push_back({kind, first});
  }
  return r;
}

Bytes Udp(std::uint16_t source, std::uint16_t destination, const Bytes& payload) {
  const std::uint16_t length = static_cast<std::uint16_t>(8 + payload.size());
  Bytes out = {static_cast<std::uint8_t>(source >> 8),
               static_cast<std::uint8_t>(source),
               static_cast<std::uint8_t>(destination >> 8),
               static_cast<std::uint8_t>(destination),
               static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length),
               0x12,
               0x34};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes Ipv4(const Bytes& source, const Bytes& destination, const Bytes& udp) {
  const std::uint16_t total = static_cast<std::uint16_t>(20 + udp.size());
  Bytes h = {0x45,
             0,
             static_cast<std::uint8_t>(total >> 8),
             static_cast<std::uint8_t>(total),
             0,
             0,
             0x40,
             0,
             64,
             17,
             0,
             0};
  h.insert(h.end(), source.begin(), source.end());
  h.insert(h.end(), destination.begin(), destination.end());
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += h[i] << 8 | h[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  h[10] = static_cast<std::uint8_t>(~sum >> 8);
  h[11] = static_cast<std::uint8_t>(~sum);
  h.insert(h.end(), udp.begin(), udp.end());
  return h;
}

}  // namespace feed

TEST_F(HostTest, RedirectionDrivenThroughTheFeedSocket) {
  const std::string feedPath = (dir_ / "feed").string();
  StartHost({"--sim", feedPath});
  Client device(device_);
  Client engine(feedPath);
  ASSERT_TRUE(device.Connected());
  ASSERT_TRUE(engine.Connected());

  PROCESS_LIST list{};
  list.Size = sizeof list;
  std::memcpy(list.Patterns, u"game?.exe", 10 * sizeof(char16_t));
  Bytes listBytes(sizeof list);
  std::memcpy(listBytes.data(), &list, sizeof list);
  ASSERT_EQ(device.Call(IOCTL_ENGINE_SET_PROCESS_LIST, listBytes, 0)->status, 0u);
  Bytes rules;
  for (std::uint32_t w : {1u, 10u, 1u, 1u, 3u, 1u, 0u, 65535u, 1u, 0u}) feed::U32(rules, w);
  feed::U32(rules, 0xFFFFFFFF);
  rules[4] = 11;  // WordCount
  ASSERT_EQ(device.Call(IOCTL_ENGINE_SET_RULES, rules, 0)->status, 0u);
  ENGINE_CONFIG config{};
  config.Size = sizeof config;
  config.ProxyProcessId = 4242;
  config.TcpProxyV4 = {2, 0x401F, 0x0100007F, {}};  // 127.0.0.1:8000
  config.TcpProxyV6.Family = 23;
  config.UdpRelayV4 = {2, 0x2823, 0, {}};  // port 9000
  config.UdpRelayV6.Family = 23;
  Bytes configBytes(sizeof config);
  std::memcpy(configBytes.data(), &config, sizeof config);
  ASSERT_EQ(device.Call(IOCTL_ENGINE_START, configBytes, 4)->status, 0u);

  const Bytes game = {192, 0, 2, 10};
  const Bytes server = {203, 0, 113, 9};
  const std::u16string app = u"\\device\\harddiskvolume2\\game1.exe";

  // A TCP connection goes to the proxy and is reported.
  ASSERT_TRUE(engine.Send(feed::Connect(6, game, 50000, server, 443, 1234, app)));
  std::optional<Reply> reply = engine.Read();
  ASSERT_TRUE(reply.has_value());
  std::optional<feed::Result> tcp = feed::Decode(*reply);
  ASSERT_TRUE(tcp.has_value());
  EXPECT_EQ(tcp->action, 0x1002u);
  ASSERT_TRUE(tcp->remote.has_value());
  EXPECT_EQ(Bytes(tcp->remote->begin(), tcp->remote->begin() + 8),
            (Bytes{2, 0, 0x1F, 0x40, 127, 0, 0, 1}));
  EXPECT_EQ(tcp->targetPid, 4242u);
  std::optional<Reply> record = device.Call(IOCTL_ENGINE_GET_CONNECTION, {}, 592);
  ASSERT_EQ(record->output.size(), 592u);
  EXPECT_EQ(record->output[524], 1);  // redirected
  EXPECT_EQ(Bytes(record->output.begin() + 564, record->output.begin() + 572),
            (Bytes{2, 0, 0x01, 0xBB, 203, 0, 113, 9}));

  // A UDP flow gets flow id 1; its datagram goes to the relay.
  ASSERT_TRUE(engine.Send(feed::Connect(17, game, 50000, server, 3074, 1234, app)));
  ASSERT_TRUE(feed::Decode(*engine.Read()).has_value());
  record = device.Call(IOCTL_ENGINE_GET_CONNECTION, {}, 592);
  ASSERT_EQ(record->output.size(), 592u);
  EXPECT_EQ(Bytes(record->output.begin() + 536, record->output.begin() + 544),
            (Bytes{2, 0, 0, 1, 192, 0, 2, 10}));

  const Bytes payload = {'h', 'i'};
  ASSERT_TRUE(
      engine.Send(feed::Datagram(game, 50000, server, 3074, feed::Udp(50000, 3074, payload))));
  std::optional<feed::Result> out = feed::Decode(*engine.Read());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->action, 0x1001u);
  EXPECT_EQ(out->flags, 1u);  // absorbed
  ASSERT_EQ(out->injected.size(), 1u);
  EXPECT_EQ(out->injected[0].first, 1u);
  Bytes toRelay = feed::Udp(1, 9000, payload);
  toRelay[6] = toRelay[7] = 0;
  EXPECT_EQ(out->injected[0].second, toRelay);

  // The relay's answer reaches the game from the server.
  const Bytes answer = feed::Ipv4(game, game, feed::Udp(9000, 1, payload));
  ASSERT_TRUE(engine.Send(feed::Inbound(1, answer)));
  std::optional<feed::Result> in = feed::Decode(*engine.Read());
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->action, 0x1001u);
  ASSERT_EQ(in->injected.size(), 1u);
  EXPECT_EQ(in->injected[0].first, 2u);
  Bytes fromServer = feed::Ipv4(server, game, feed::Udp(3074, 50000, payload));
  fromServer[26] = fromServer[27] = 0;
  EXPECT_EQ(in->injected[0].second, fromServer);

  // Someone else sending to the flow id is not let through as the server.
  const Bytes stranger = feed::Ipv4({198, 51, 100, 7}, game, feed::Udp(9000, 1, payload));
  ASSERT_TRUE(engine.Send(feed::Inbound(0, stranger)));
  std::optional<feed::Result> passed = feed::Decode(*engine.Read());
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->action, 0x1002u);
  EXPECT_TRUE(passed->injected.empty());

  // A malformed submission is refused and the connection stays usable.
  ASSERT_TRUE(engine.Send(feed::Frame(9, {})));
  EXPECT_EQ(engine.Read()->status, 0xC000000Du);

  EXPECT_EQ(Terminate(), 0) << Log();
  EXPECT_FALSE(fs::exists(feedPath));
}

}  // namespace
}  // namespace kestru::morvane::host
