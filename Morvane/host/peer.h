#pragma once

// Who may hold the control device: the host's own user, root, or a member of
// the administrators' group named on the command line.

#include <sys/types.h>

#include <optional>
#include <span>
#include <vector>

namespace kestru::morvane::host {

struct PeerIdentity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // supplementary groups
};

bool PeerAllowed(const PeerIdentity& peer, uid_t host_uid, std::optional<gid_t> admin_group);

// The connected peer's user, group and supplementary groups as its process
// held them when it connected.
std::optional<PeerIdentity> IdentifyPeer(int socket_fd);

}  // namespace kestru::morvane::host
