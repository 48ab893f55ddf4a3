#include "Morvane/host/peer.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::morvane::host {
namespace {

constexpr uid_t kHost = 1000;
constexpr gid_t kAdmins = 27;

struct PeerCase {
  const char* name;
  PeerIdentity peer;
  std::optional<gid_t> adminGroup;
  bool allowed;
};

TEST(PeerAllowed, Table) {
  const PeerCase cases[] = {
      {"root", {0, 0, {}}, std::nullopt, true},
      {"host's own user", {kHost, 1000, {}}, std::nullopt, true},
      {"other user", {1001, 1001, {}}, std::nullopt, false},
      {"other user, no group named", {1001, kAdmins, {kAdmins}}, std::nullopt, false},
      {"primary group is the admin group", {1001, kAdmins, {}}, kAdmins, true},
      {"supplementary admin group", {1001, 1001, {100, kAdmins}}, kAdmins, true},
      {"other groups only", {1001, 1001, {100, 28}}, kAdmins, false},
  };
  for (const PeerCase& c : cases) {
    EXPECT_EQ(PeerAllowed(c.peer, kHost, c.adminGroup), c.allowed) << c.name;
  }
}

// A user of the account database other than root and nobody, whose primary
// group the database lists as its own.
const passwd* SomeAccount() {
  for (const char* name : {"daemon", "bin", "sys", "games", "man", "mail"}) {
    const passwd* found = getpwnam(name);
    if (found != nullptr && found->pw_uid != 0 && found->pw_gid != 0 &&
        found->pw_gid != testsupport::Identity::kNobody) {
      return found;
    }
  }
  return nullptr;
}

// What the host learns about a process that connected as `who`: the groups
// that count are the ones the process holds, whatever the account database
// says about its user.
class IdentifyPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "connecting as other users needs root";
    ASSERT_EQ(chmod(dir_.str().c_str(), 0711), 0);
    listener_ = fdio::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_);
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, (dir_ / "peer.sock").c_str(), sizeof address_.sun_path - 1);
    ASSERT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    ASSERT_EQ(chmod(address_.sun_path, 0666), 0);
    ASSERT_EQ(listen(listener_.get(), 4), 0);
  }

  // Connects as `who` (the connection waits in the backlog, so the child may
  // end before it is taken) and identifies the accepted peer.
  std::optional<PeerIdentity> ConnectAs(const testsupport::Identity& who) {
    const sockaddr_un address = address_;
    const auto connected = testsupport::RunAs(who, [address]() -> std::string {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::string("connect: ") + std::strerror(errno);
      }
      return "connected";
    });
    EXPECT_EQ(connected, "connected");
    if (!connected || *connected != "connected") return std::nullopt;
    accepted_ = fdio::UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted_) return std::nullopt;
    return IdentifyPeer(accepted_.get());
  }

  testsupport::TempDir dir_{"morvane-peer", "/tmp"};
  fdio::UniqueFd listener_;
  fdio::UniqueFd accepted_;
  sockaddr_un address_{};
};

TEST_F(IdentifyPeerTest, GroupsAreTheProcesssOwnNotTheAccountDatabases) {
  const passwd* account = SomeAccount();
  if (account == nullptr) GTEST_SKIP() << "no ordinary account in the user database";
  const uid_t listedUid = account->pw_uid;
  const gid_t listedGroup = account->pw_gid;
  constexpr uid_t kUnlistedUid = 64000;  // no entry in the account database
  ASSERT_EQ(getpwuid(kUnlistedUid), nullptr);
  const gid_t otherGroup = testsupport::Identity::kNobody;

  struct Case {
    const char* name;
    testsupport::Identity who;
    bool admitted;
  };
  const Case cases[] = {
      // The database lists the user in the group, but the process gave it up.
      {"dropped the listed group", {listedUid, otherGroup, {}}, false},
      // The process holds the group though the database knows nothing of it.
      {"holds an unlisted group", {kUnlistedUid, otherGroup, {listedGroup}}, true},
      {"primary group", {kUnlistedUid, listedGroup, {}}, true},
      {"neither", {kUnlistedUid, otherGroup, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PeerIdentity> peer = ConnectAs(c.who);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->uid, c.who.uid);
    EXPECT_EQ(peer->gid, c.who.gid);
    EXPECT_EQ(PeerAllowed(*peer, getuid(), listedGroup), c.admitted);
  }
}

// More supplementary groups than a first guess at the buffer holds.
TEST_F(IdentifyPeerTest, ManyGroupsAreAllSeen) {
  testsupport::Identity who;
  for (gid_t g = 70000; g < 70300; ++g) who.groups.push_back(g);
  const std::optional<PeerIdentity> peer = ConnectAs(who);
  ASSERT_TRUE(peer.has_value());
  std::vector<gid_t> seen = peer->groups;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, who.groups);
}

}  // namespace
}  // namespace kestru::morvane::host
