#include "Morvane/host/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Morvane/host/feed.h"
#include "Morvane/host/frames.h"
#include "Morvane/host/peer.h"
#include "launcher/internal/fdio/fdio.h"

namespace kestru::morvane::host {
namespace {

std::optional<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Whether something accepts connections at `path`.
bool someoneListens(const sockaddr_un& address) {
  Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::expected<void, std::string> clearStalePath(const std::string& path,
                                                const sockaddr_un& address) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(fdio::ErrnoText(path, errno));
  }
  if (!S_ISSOCK(info.st_mode)) return std::unexpected(path + " exists and is not a socket");
  if (someoneListens(address)) return std::unexpected(path + " is already served");
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fdio::ErrnoText(path, errno));
  return {};
}

// Gives the freshly bound socket file its group and mode without following
// a link that might have been put in its place.
std::expected<void, std::string> shareWithGroup(const std::string& path, gid_t group) {
  Fd node(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!node) return std::unexpected(fdio::ErrnoText(path, errno));
  struct stat info {};
  if (fstat(node.get(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) {
    return std::unexpected(path + " was replaced while it was set up");
  }
  if (fchownat(node.get(), "", static_cast<uid_t>(-1), group, AT_EMPTY_PATH) != 0) {
    return std::unexpected(fdio::ErrnoText("group of " + path, errno));
  }
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(node.get());
  if (chmod(byDescriptor.c_str(), 0660) != 0) {
    return std::unexpected(fdio::ErrnoText("mode of " + path, errno));
  }
  return {};
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void refuse(Fd connection, kp::NTSTATUS status) {
  sendAll(connection.get(), EncodeReply(static_cast<std::uint32_t>(status), {}));
}

// The open handle: bytes received so far and the requests they make up.
class Handle {
 public:
  Handle(Fd connection, sim::Machine& machine)
      : connection_(std::move(connection)), machine_(machine) {}
  ~Handle() { machine_.Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  int Descriptor() const { return connection_.get(); }

  // Reads what arrived and answers every complete request; false when the
  // connection ended or must end.
  bool OnReadable() {
    std::uint8_t chunk[65536];
    const ssize_t n = recv(connection_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    pending_.insert(pending_.end(), chunk, chunk + n);
    return answerComplete();
  }

 private:
  bool answerComplete() {
    std::size_t used = 0;
    bool keep = true;
    while (keep) {
      const std::span<const std::uint8_t> rest(pending_.data() + used, pending_.size() - used);
      const std::optional<RequestHeader> header = ParseRequestHeader(rest);
      if (!header) break;
      if (!WithinLimits(*header)) {
        sendAll(connection_.get(),
                EncodeReply(static_cast<std::uint32_t>(kp::STATUS_INSUFFICIENT_RESOURCES), {}));
        return false;
      }
      if (rest.size() < kRequestHeaderBytes + header->inputLength) break;
      const sim::Reply reply = machine_.DeviceIoControl(
          header->code, rest.subspan(kRequestHeaderBytes, header->inputLength),
          header->outputCapacity);
      keep = sendAll(connection_.get(),
                     EncodeReply(static_cast<std::uint32_t>(reply.status), reply.output));
      used += kRequestHeaderBytes + header->inputLength;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return keep;
  }

  host::Fd connection_;
  sim::Machine& machine_;
  std::vector<std::uint8_t> pending_;
};

// A feed connection: submissions in, classify results out, in order.
class FeedConnection {
 public:
  FeedConnection(Fd connection, sim::Machine& machine)
      : connection_(std::move(connection)), machine_(machine) {}
  int Descriptor() const { return connection_.get(); }

  bool OnReadable() {
    std::uint8_t chunk[65536];
    const ssize_t n = recv(connection_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    pending_.insert(pending_.end(), chunk, chunk + n);
    std::size_t used = 0;
    bool keep = true;
    while (keep) {
      const std::span<const std::uint8_t> rest(pending_.data() + used, pending_.size() - used);
      const std::optional<FeedHeader> header = ParseFeedHeader(rest);
      if (!header) break;
      if (header->length > kMaxBufferBytes) {
        sendAll(connection_.get(),
                EncodeReply(static_cast<std::uint32_t>(kp::STATUS_INSUFFICIENT_RESOURCES), {}));
        return false;
      }
      if (rest.size() < kFeedHeaderBytes + header->length) break;
      keep = sendAll(connection_.get(),
                     Feed(machine_, header->kind, rest.subspan(kFeedHeaderBytes, header->length)));
      used += kFeedHeaderBytes + header->length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return keep;
  }

 private:
  Fd connection_;
  sim::Machine& machine_;
  std::vector<std::uint8_t> pending_;
};

// A connecting peer that may use the sockets; refused otherwise.
std::optional<Fd> acceptAllowed(const Fd& listener, const ServeOptions& options) {
  Fd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) return std::nullopt;
  const std::optional<PeerIdentity> peer = IdentifyPeer(connection.get());
  if (!peer || !PeerAllowed(*peer, options.hostUid, options.adminGroup)) {
    refuse(std::move(connection), kp::STATUS_ACCESS_DENIED);
    return std::nullopt;
  }
  // A peer that stops reading must not stall the device for everyone.
  timeval timeout{5, 0};
  setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return connection;
}

}  // namespace

std::expected<Fd, std::string> ListenAt(const std::string& path, std::optional<gid_t> group) {
  const std::string staging = path + "." + std::to_string(getpid()) + ".new";
  const std::optional<sockaddr_un> address = addressOf(path);
  const std::optional<sockaddr_un> stagingAddress = addressOf(staging);
  if (!address || !stagingAddress) return std::unexpected(path + ": path too long for a socket");

  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(fdio::ErrnoText("socket", errno));
  unlink(staging.c_str());
  // The mode comes from the umask at bind time: 0600 from the first moment.
  const mode_t previous = umask(0177);
  const int bound = bind(listener.get(), reinterpret_cast<const sockaddr*>(&*stagingAddress),
                         sizeof *stagingAddress);
  const int bindErrno = errno;
  umask(previous);
  if (bound != 0) {
    errno = bindErrno;
    return std::unexpected(fdio::ErrnoText(staging, errno));
  }
  auto fail = [&](std::string message) {
    unlink(staging.c_str());
    return std::unexpected(std::move(message));
  };
  if (listen(listener.get(), 8) != 0) return fail(fdio::ErrnoText("listen", errno));
  if (group) {
    if (auto shared = shareWithGroup(staging, *group); !shared) return fail(shared.error());
  }
  if (auto cleared = clearStalePath(path, *address); !cleared) return fail(cleared.error());
  if (rename(staging.c_str(), path.c_str()) != 0) return fail(fdio::ErrnoText(path, errno));
  return listener;
}

void Serve(const Fd& listener, const Fd& stop_fd, sim::Machine& machine,
           const ServeOptions& options, const Fd* feed_listener) {
  std::optional<Handle> handle;
  std::optional<FeedConnection> feed;
  for (;;) {
    pollfd fds[5] = {{stop_fd.get(), POLLIN, 0},
                     {listener.get(), POLLIN, 0},
                     {-1, POLLIN, 0},
                     {feed_listener != nullptr ? feed_listener->get() : -1, POLLIN, 0},
                     {-1, POLLIN, 0}};
    if (handle) fds[2].fd = handle->Descriptor();
    if (feed) fds[4].fd = feed->Descriptor();
    if (poll(fds, 5, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (handle && fds[2].revents != 0 && !handle->OnReadable()) handle.reset();
    if (feed && fds[4].revents != 0 && !feed->OnReadable()) feed.reset();
    if (fds[1].revents & POLLIN) {
      std::optional<Fd> connection = acceptAllowed(listener, options);
      if (!connection) continue;
      if (handle) {
        refuse(std::move(*connection), kp::STATUS_SHARING_VIOLATION);
        continue;
      }
      const kp::NTSTATUS opened = machine.Open();
      if (!kp::NT_SUCCESS(opened)) {
        refuse(std::move(*connection), opened);
        continue;
      }
      handle.emplace(std::move(*connection), machine);
    }
    if (fds[3].revents & POLLIN) {
      std::optional<Fd> connection = acceptAllowed(*feed_listener, options);
      if (!connection) continue;
      if (feed) {
        refuse(std::move(*connection), kp::STATUS_SHARING_VIOLATION);
        continue;
      }
      feed.emplace(std::move(*connection), machine);
    }
  }
}

}  // namespace kestru::morvane::host
