#include "Morvane/host/peer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kestru::morvane::host {
namespace {

// The supplementary groups the peer process held when it connected. These,
// not the account database's list for its user, say what the process may
// do: a process that dropped a group has given up its rights.
std::optional<std::vector<gid_t>> peerGroups(int socket_fd) {
  std::vector<gid_t> groups(64);
  for (;;) {
    auto length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return std::nullopt;
    // The kernel says how much it needs; grow at least somewhat regardless.
    groups.resize(std::max<std::size_t>(length / sizeof(gid_t), groups.size() * 2));
  }
}

}  // namespace

bool PeerAllowed(const PeerIdentity& peer, uid_t host_uid, std::optional<gid_t> admin_group) {
  if (peer.uid == 0 || peer.uid == host_uid) return true;
  if (!admin_group) return false;
  return peer.gid == *admin_group ||
         std::find(peer.groups.begin(), peer.groups.end(), *admin_group) != peer.groups.end();
}

std::optional<PeerIdentity> IdentifyPeer(int socket_fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  std::optional<std::vector<gid_t>> groups = peerGroups(socket_fd);
  if (!groups) return std::nullopt;
  return PeerIdentity{credentials.uid, credentials.gid, std::move(*groups)};
}

}  // namespace kestru::morvane::host
