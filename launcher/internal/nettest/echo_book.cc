#include "launcher/internal/nettest/echo_book.h"

#include <algorithm>

#include "launcher/internal/nettest/stats.h"

namespace kestru::nettest {

namespace {

double msBetween(EchoBook::Clock::time_point from, EchoBook::Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

double lateMarginMs(std::chrono::nanoseconds interval) {
  return RoundMs(std::chrono::duration<double, std::milli>(interval).count() + 50.0);
}

json::Value UDPEchoResult::ToJson() const {
  json::Value blocks = json::Value::List();
  for (const auto& b : perSecond) {
    json::Value one = json::Value::Record();
    one.Set("sent", b.sent).Set("lost", b.lost).Set("rttAvg", b.rttAvg);
    blocks.Add(std::move(one));
  }
  json::Value out = json::Value::Record();
  out.Set("sent", sent)
      .Set("received", received)
      .Set("lost", lost)
      .Set("duplicated", duplicated)
      .Set("reordered", reordered)
      .Set("late", late)
      .Set("rttAvg", rttAvg)
      .Set("rttMin", rttMin)
      .Set("rttMax", rttMax)
      .Set("jitter", jitter)
      .Set("longestGapMs", longestGapMs)
      .Set("perSecond", std::move(blocks))
      .Set("packetSize", kPacketSize);
  result.WriteTo(out);
  return out;
}

EchoBook::EchoBook(std::size_t expected) { slots_.reserve(expected); }

std::size_t EchoBook::addSlot(Clock::time_point at) {
  slots_.push_back(Slot{at, {}, false, 0});
  return slots_.size() - 1;
}

void EchoBook::onReply(std::uint16_t id, Clock::time_point at) {
  if (slots_.empty()) return;
  const std::int64_t last = static_cast<std::int64_t>(slots_.size()) - 1;
  const std::int64_t index = last - ((last - id) % 65536 + 65536) % 65536;
  if (index < 0) return;
  Slot& slot = slots_[static_cast<std::size_t>(index)];
  if (slot.answered) {
    ++duplicated_;
    return;
  }
  if (at - slot.sent > kReplyWindow) return;
  slot.answered = true;
  slot.arrived = at;
  slot.rttMs = RoundMs(msBetween(slot.sent, at));
  if (received_ == 0 || slot.rttMs < minRtt_) minRtt_ = slot.rttMs;
  ++received_;
  if (index < highest_) {
    ++reordered_;
  } else {
    highest_ = index;
  }
}

EchoBook::Progress EchoBook::progress(Clock::time_point now,
                                      std::chrono::nanoseconds interval) const {
  Progress p;
  p.sent = static_cast<int>(slots_.size());
  p.received = received_;
  const double margin = lateMarginMs(interval);
  for (const Slot& s : slots_) {
    if (s.answered) {
      if (s.rttMs > minRtt_ + margin) ++p.late;
    } else if (now - s.sent > kReplyWindow) {
      ++p.lost;
    }
  }
  return p;
}

void EchoBook::summarize(UDPEchoResult& out, std::chrono::nanoseconds interval,
                         int ratePerSec) const {
  Stats all;
  all.rtts.reserve(slots_.size());
  std::vector<Clock::time_point> arrivals;
  arrivals.reserve(static_cast<std::size_t>(received_));
  for (const Slot& s : slots_) {
    all.rtts.push_back(s.answered ? std::optional<double>(s.rttMs) : std::nullopt);
    if (s.answered) arrivals.push_back(s.arrived);
  }
  all.summarize();
  out.sent = all.sent;
  out.received = all.received;
  out.lost = all.sent - all.received;
  out.rttMin = all.min;
  out.rttAvg = all.avg;
  out.rttMax = all.max;
  out.jitter = all.jitter;
  out.duplicated = duplicated_;
  out.reordered = reordered_;

  const double margin = lateMarginMs(interval);
  out.late = static_cast<int>(std::count_if(
      all.rtts.begin(), all.rtts.end(), [&](const auto& r) { return r && *r > all.min + margin; }));

  std::sort(arrivals.begin(), arrivals.end());
  out.longestGapMs = 0;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    out.longestGapMs = std::max(out.longestGapMs, RoundMs(msBetween(arrivals[i - 1], arrivals[i])));
  }

  out.perSecond.clear();
  const std::size_t block = static_cast<std::size_t>(std::max(ratePerSec, 1));
  for (std::size_t start = 0; start < all.rtts.size(); start += block) {
    Stats part;
    const std::size_t stop = std::min(all.rtts.size(), start + block);
    part.rtts.assign(all.rtts.begin() + static_cast<std::ptrdiff_t>(start),
                     all.rtts.begin() + static_cast<std::ptrdiff_t>(stop));
    part.summarize();
    out.perSecond.push_back({part.sent, part.sent - part.received, part.avg});
  }
}

}  // namespace kestru::nettest
