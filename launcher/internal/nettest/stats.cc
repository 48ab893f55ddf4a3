#include "launcher/internal/nettest/stats.h"

#include <cmath>

#include "launcher/internal/nettest/result.h"

namespace kestru::nettest {

void Stats::summarize() {
  sent = static_cast<int>(rtts.size());
  received = 0;
  min = avg = max = jitter = 0;
  double total = 0;
  double differences = 0;
  int pairs = 0;
  std::optional<double> previous;
  for (const auto& slot : rtts) {
    if (!slot) continue;
    const double a = *slot;
    if (received == 0 || a < min) min = a;
    if (received == 0 || a > max) max = a;
    ++received;
    total += a;
    if (previous) {
      differences += std::fabs(a - *previous);
      ++pairs;
    }
    previous = a;
  }
  if (received > 0) avg = RoundMs(total / received);
  if (pairs > 0) jitter = RoundMs(differences / pairs);
}

void Stats::WriteTo(json::Value& out) const {
  json::Array list;
  list.reserve(rtts.size());
  for (const auto& slot : rtts) {
    if (slot) {
      list.emplace_back(*slot);
    } else {
      list.emplace_back(nullptr);
    }
  }
  out.Set("sent", sent);
  out.Set("received", received);
  out.Set("rtts", json::Value(std::move(list)));
  out.Set("min", min);
  out.Set("avg", avg);
  out.Set("max", max);
  out.Set("jitter", jitter);
}

}  // namespace kestru::nettest
