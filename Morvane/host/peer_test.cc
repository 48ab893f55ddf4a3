#include "Morvane/host/peer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestru::morvane::host
