// The packet queue on a real kernel, in a network namespace of its own: it
// takes the kernel's packets and nothing that another program's netlink
// socket sends it. Root only.

#include "Morvane/live/nfqueue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/nettest/testnet.h"

namespace kestru::morvane::live {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace testnet = nettest::testnet;

constexpr std::uint16_t kQueue = 9;
constexpr std::uint16_t kQueuedPort = 7777;
constexpr std::uint32_t kForgedId = 4242;

// A packet message as the kernel writes one: header, family header, the
// packet header attribute and the payload.
Bytes ForgedPacketMessage(const Bytes& payload) {
  Bytes out(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
  auto attribute = [&](std::uint16_t type, const void* data, std::size_t length) {
    const std::size_t at = out.size();
    out.resize(at + NLA_ALIGN(NLA_HDRLEN + length), 0);
    const nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + length), type};
    std::memcpy(out.data() + at, &header, sizeof header);
    std::memcpy(out.data() + at + NLA_HDRLEN, data, length);
  };
  nfqnl_msg_packet_hdr packet{};
  packet.packet_id = htonl(kForgedId);
  packet.hw_protocol = htons(0x0800);
  packet.hook = kHookPreRouting;
  attribute(NFQA_PACKET_HDR, &packet, sizeof packet);
  attribute(NFQA_PAYLOAD, payload.data(), payload.size());
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(out.size());
  header.nlmsg_type = NFNL_SUBSYS_QUEUE << 8 | NFQNL_MSG_PACKET;
  header.nlmsg_pid = 0;  // it even claims to come from the kernel
  std::memcpy(out.data(), &header, sizeof header);
  nfgenmsg family{AF_INET, NFNETLINK_V0, htons(kQueue)};
  std::memcpy(out.data() + NLMSG_HDRLEN, &family, sizeof family);
  return out;
}

TEST(PacketQueue, TakesTheKernelsPacketsAndNoOneElses) {
  if (const std::string why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testnet::Namespace ns("mvqueue" + std::to_string(getpid()));
  ASSERT_TRUE(ns.created());
  ASSERT_EQ(ns.Exec({"ip", "link", "set", "lo", "up"}), 0);
  ASSERT_EQ(ns.Exec({"iptables", "-w", "-t", "raw", "-A", "OUTPUT", "-p", "udp", "--dport",
                     std::to_string(kQueuedPort), "-j", "NFQUEUE", "--queue-num",
                     std::to_string(kQueue)}),
            0);
  testnet::Enter inside(ns);
  ASSERT_TRUE(inside.ok());
  auto queue = PacketQueue::Open(kQueue);
  ASSERT_TRUE(queue.has_value()) << queue.error();

  // Another program's netlink socket writes to the queue's own port id.
  sockaddr_nl queueAddress{};
  socklen_t length = sizeof queueAddress;
  ASSERT_EQ(getsockname(queue->fd(), reinterpret_cast<sockaddr*>(&queueAddress), &length), 0);
  ASSERT_NE(queueAddress.nl_pid, 0u);
  fdio::UniqueFd forger(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  ASSERT_TRUE(forger);
  sockaddr_nl any{};
  any.nl_family = AF_NETLINK;
  ASSERT_EQ(bind(forger.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const Bytes forgedPayload(28, 0x45);
  const Bytes forged = ForgedPacketMessage(forgedPayload);
  ASSERT_EQ(sendto(forger.get(), forged.data(), forged.size(), 0,
                   reinterpret_cast<sockaddr*>(&queueAddress), sizeof queueAddress),
            static_cast<ssize_t>(forged.size()));

  // Then a real datagram that the rule queues.
  fdio::UniqueFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kQueuedPort);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string message = "queued";
  ASSERT_EQ(sendto(udp.get(), message.data(), message.size(), 0,
                   reinterpret_cast<sockaddr*>(&target), sizeof target),
            static_cast<ssize_t>(message.size()));

  // Whatever comes before the kernel's packet is all that the forged
  // message could have become.
  std::vector<QueuedPacket> received;
  std::optional<QueuedPacket> real;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!real && std::chrono::steady_clock::now() < end) {
    pollfd polled{queue->fd(), POLLIN, 0};
    if (poll(&polled, 1, 200) <= 0) continue;
    auto packets = queue->Receive();
    ASSERT_TRUE(packets.has_value()) << packets.error();
    for (QueuedPacket& packet : *packets) {
      const std::string bytes(packet.bytes.begin(), packet.bytes.end());
      if (packet.id != kForgedId && bytes.ends_with(message)) real = packet;
      received.push_back(std::move(packet));
    }
  }
  ASSERT_TRUE(real.has_value()) << "the kernel's packet never came";
  EXPECT_EQ(real->hook, kHookLocalOut);
  for (const QueuedPacket& packet : received) {
    EXPECT_NE(packet.id, kForgedId) << "a forged packet was taken for the kernel's";
    EXPECT_NE(packet.bytes, forgedPayload);
  }
  EXPECT_TRUE(queue->Decide(real->id, Verdict::kAccept).has_value());
}

}  // namespace
}  // namespace kestru::morvane::live
