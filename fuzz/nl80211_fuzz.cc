// Reads arbitrary bytes as nl80211 answers: an interface, a station entry
// and a BSS list, each a length-prefixed chunk. The Wi-Fi link built from
// them must stay within its ranges.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "launcher/internal/adapters/wifi.h"

using namespace kestru::adapters;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<wifi::Bytes> chunks;
  std::size_t at = 0;
  while (at + 2 <= size && chunks.size() < 32) {
    const std::size_t len = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    chunks.emplace_back(data + at + 2, len);
    at += 2 + len;
  }
  wifi::Answers answers;
  if (!chunks.empty()) answers.iface = chunks[0];
  if (chunks.size() > 1) answers.station = chunks[1];
  for (std::size_t i = 2; i < chunks.size(); ++i) answers.bss.push_back(chunks[i]);
  if (const auto w = wifi::linkFrom(answers)) {
    if (w->signalPct < 0 || w->signalPct > 100) std::abort();
    if (w->sameChannelNetworks &&
        *w->sameChannelNetworks >= static_cast<int>(answers.bss.size()) + 1) {
      std::abort();
    }
    if (!w->band.empty() && w->band != "2.4" && w->band != "5" && w->band != "6") std::abort();
  }
  return 0;
}
