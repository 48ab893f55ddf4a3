#pragma once

// One netfilter packet queue over a netlink socket of our own: the kernel
// hands over whole IP packets with their hook and interfaces, and takes back
// a verdict, optionally with rewritten bytes and a packet mark.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::morvane::live {

// The netfilter hooks a packet can come from.
constexpr std::uint8_t kHookPreRouting = 0;
constexpr std::uint8_t kHookLocalIn = 1;
constexpr std::uint8_t kHookLocalOut = 3;

struct QueuedPacket {
  std::uint32_t id = 0;
  std::uint8_t hook = 0;
  std::uint32_t inInterface = 0;   // 0: none
  std::uint32_t outInterface = 0;  // 0: none
  std::uint32_t mark = 0;
  std::vector<std::uint8_t> bytes;  // from the IP header on
};

enum class Verdict : std::uint32_t { kDrop = 0, kAccept = 1 };

class PacketQueue {
 public:
  // Binds queue `number` in the calling thread's network namespace, copying
  // whole packets.
  static std::expected<PacketQueue, std::string> Open(std::uint16_t number);

  int fd() const { return fd_.get(); }
  // The packets of one read (several may come together); an error when the
  // socket failed. Blocks unless the descriptor is polled first.
  std::expected<std::vector<QueuedPacket>, std::string> Receive();
  // The verdict on packet `id`; `payload` replaces its bytes, `mark` its mark.
  std::expected<void, std::string> Decide(std::uint32_t id, Verdict verdict,
                                          std::optional<std::uint32_t> mark = std::nullopt,
                                          std::span<const std::uint8_t> payload = {});

 private:
  PacketQueue(fdio::UniqueFd fd, std::uint16_t number) : fd_(std::move(fd)), number_(number) {}
  fdio::UniqueFd fd_;
  std::uint16_t number_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(256 * 1024);
};

}  // namespace kestru::morvane::live
