#pragma once

// Round-trip statistics shared by ping, relay ping and UDP echo.

#include <optional>
#include <vector>

#include "launcher/internal/json/value.h"

namespace kestru::nettest {

struct Stats {
  int sent = 0;
  int received = 0;
  // One slot per probe in start order; empty when the probe got no answer.
  std::vector<std::optional<double>> rtts;
  double min = 0;
  double avg = 0;
  double max = 0;
  // Mean absolute difference between consecutive received RTTs.
  double jitter = 0;

  // Recomputes every other member from `rtts`.
  void summarize();
  // Adds "sent" … "jitter" inline to the record `out`.
  void WriteTo(json::Value& out) const;
};

}  // namespace kestru::nettest
