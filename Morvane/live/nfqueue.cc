#include "Morvane/live/nfqueue.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::morvane::live {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A netlink message under construction: header, family header, attributes.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags, std::uint16_t queue) {
    bytes_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
    header->nlmsg_type = static_cast<std::uint16_t>(NFNL_SUBSYS_QUEUE << 8 | type);
    header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    auto* family = reinterpret_cast<nfgenmsg*>(bytes_.data() + NLMSG_HDRLEN);
    family->nfgen_family = AF_UNSPEC;
    family->version = NFNETLINK_V0;
    family->res_id = htons(queue);
  }
  void Attribute(std::uint16_t type, const void* data, std::size_t length) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + NLA_ALIGN(NLA_HDRLEN + length), 0);
    nlattr attribute{static_cast<std::uint16_t>(NLA_HDRLEN + length), type};
    std::memcpy(bytes_.data() + at, &attribute, sizeof attribute);
    if (length != 0) std::memcpy(bytes_.data() + at + NLA_HDRLEN, data, length);
  }
  std::span<const std::uint8_t> Finish() {
    reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len =
        static_cast<std::uint32_t>(bytes_.size());
    return bytes_;
  }

 private:
  Bytes bytes_;
};

std::expected<void, std::string> sendTo(int fd, std::span<const std::uint8_t> bytes) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return std::unexpected(fdio::ErrnoText("netlink send", errno));
  }
  return {};
}

// Reads one netlink datagram into `buffer`; its length, or -1 with errno
// set. A datagram from anyone but the kernel (port id 0) is read and
// dropped, and counts as 0 bytes: another program with a netlink socket
// could otherwise hand us packets to decide or acknowledge our requests.
ssize_t receiveFromKernel(int fd, std::span<std::uint8_t> buffer) {
  sockaddr_nl sender{};
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const ssize_t got = recvmsg(fd, &message, 0);
  if (got < 0) return got;
  if (message.msg_namelen < sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) {
    return 0;
  }
  return got;
}

// Waits for the acknowledgement of the last request.
std::expected<void, std::string> readAck(int fd) {
  Bytes buffer(8192);
  ssize_t got = 0;
  while ((got = receiveFromKernel(fd, buffer)) == 0) {
  }
  if (got < 0) return std::unexpected(fdio::ErrnoText("netlink receive", errno));
  int left = static_cast<int>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (error->error != 0) {
        errno = -error->error;
        return std::unexpected(fdio::ErrnoText("queue configuration", errno));
      }
      return {};
    }
  }
  return std::unexpected("queue configuration: no acknowledgement");
}

std::uint32_t be32(const std::uint8_t* data) {
  std::uint32_t value = 0;
  std::memcpy(&value, data, 4);
  return ntohl(value);
}

std::optional<QueuedPacket> parsePacket(const nlmsghdr* header) {
  QueuedPacket packet;
  bool hasHeader = false;
  const std::size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  const auto* base = reinterpret_cast<const std::uint8_t*>(header);
  std::size_t at = start;
  while (at + NLA_HDRLEN <= header->nlmsg_len) {
    nlattr attribute{};
    std::memcpy(&attribute, base + at, sizeof attribute);
    if (attribute.nla_len < NLA_HDRLEN || at + attribute.nla_len > header->nlmsg_len) break;
    const std::uint8_t* data = base + at + NLA_HDRLEN;
    const std::size_t length = attribute.nla_len - NLA_HDRLEN;
    switch (attribute.nla_type & NLA_TYPE_MASK) {
      case NFQA_PACKET_HDR:
        if (length >= sizeof(nfqnl_msg_packet_hdr)) {
          nfqnl_msg_packet_hdr packetHeader{};
          std::memcpy(&packetHeader, data, sizeof packetHeader);
          packet.id = ntohl(packetHeader.packet_id);
          packet.hook = packetHeader.hook;
          hasHeader = true;
        }
        break;
      case NFQA_MARK:
        if (length >= 4) packet.mark = be32(data);
        break;
      case NFQA_IFINDEX_INDEV:
        if (length >= 4) packet.inInterface = be32(data);
        break;
      case NFQA_IFINDEX_OUTDEV:
        if (length >= 4) packet.outInterface = be32(data);
        break;
      case NFQA_PAYLOAD:
        packet.bytes.assign(data, data + length);
        break;
      default:
        break;
    }
    at += NLA_ALIGN(attribute.nla_len);
  }
  if (!hasHeader) return std::nullopt;
  return packet;
}

}  // namespace

std::expected<PacketQueue, std::string> PacketQueue::Open(std::uint16_t number) {
  fdio::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd) return std::unexpected(fdio::ErrnoText("netlink socket", errno));
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    return std::unexpected(fdio::ErrnoText("netlink bind", errno));
  }
  // Room for bursts: a full buffer drops packets and says so with ENOBUFS.
  const int bufferBytes = 4 << 20;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);

  Message bindQueue(NFQNL_MSG_CONFIG, NLM_F_ACK, number);
  nfqnl_msg_config_cmd command{};
  command.command = NFQNL_CFG_CMD_BIND;
  command.pf = htons(AF_INET);
  bindQueue.Attribute(NFQA_CFG_CMD, &command, sizeof command);
  if (auto sent = sendTo(fd.get(), bindQueue.Finish()); !sent) return std::unexpected(sent.error());
  if (auto acked = readAck(fd.get()); !acked) return std::unexpected(acked.error());

  Message copyPackets(NFQNL_MSG_CONFIG, NLM_F_ACK, number);
  nfqnl_msg_config_params params{};
  params.copy_range = htonl(0xFFFF);
  params.copy_mode = NFQNL_COPY_PACKET;
  copyPackets.Attribute(NFQA_CFG_PARAMS, &params, sizeof params);
  if (auto sent = sendTo(fd.get(), copyPackets.Finish()); !sent) {
    return std::unexpected(sent.error());
  }
  if (auto acked = readAck(fd.get()); !acked) return std::unexpected(acked.error());
  return PacketQueue(std::move(fd), number);
}

std::expected<std::vector<QueuedPacket>, std::string> PacketQueue::Receive() {
  const ssize_t got = receiveFromKernel(fd_.get(), buffer_);
  if (got < 0) {
    // Packets the kernel could not hand over were dropped; carry on.
    if (errno == ENOBUFS || errno == EINTR || errno == EAGAIN) return std::vector<QueuedPacket>{};
    return std::unexpected(fdio::ErrnoText("queue receive", errno));
  }
  std::vector<QueuedPacket> packets;
  int left = static_cast<int>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if ((header->nlmsg_type & 0xFF) != NFQNL_MSG_PACKET ||
        (header->nlmsg_type >> 8) != NFNL_SUBSYS_QUEUE) {
      continue;
    }
    if (auto packet = parsePacket(header)) packets.push_back(std::move(*packet));
  }
  return packets;
}

std::expected<void, std::string> PacketQueue::Decide(std::uint32_t id, Verdict verdict,
                                                     std::optional<std::uint32_t> mark,
                                                     std::span<const std::uint8_t> payload) {
  Message message(NFQNL_MSG_VERDICT, 0, number_);
  nfqnl_msg_verdict_hdr header{htonl(static_cast<std::uint32_t>(verdict)), htonl(id)};
  message.Attribute(NFQA_VERDICT_HDR, &header, sizeof header);
  if (mark) {
    const std::uint32_t networkMark = htonl(*mark);
    message.Attribute(NFQA_MARK, &networkMark, sizeof networkMark);
  }
  if (!payload.empty()) message.Attribute(NFQA_PAYLOAD, payload.data(), payload.size());
  return sendTo(fd_.get(), message.Finish());
}

}  // namespace kestru::morvane::live
