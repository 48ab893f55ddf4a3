#include "launcher/internal/logging/logger.h"

#include <charconv>
#include <cmath>

#include "launcher/internal/text/text.h"

namespace kestru::logging {

Level ParseLevel(std::string_view text) {
  const std::string t = text::ToLower(text::TrimSpace(text));
  if (t == "trace" || t == "verbose" || t == "debug") return Level::kDebug;
  if (t == "warn" || t == "warning") return Level::kWarn;
  if (t == "error" || t == "fatal" || t == "critical") return Level::kError;
  return Level::kInfo;
}

namespace {

// Appends `v` / 10^prec with trailing zeros (and a bare point) removed.
void AppendFraction(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  std::uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  std::uint64_t u =
      ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) {
    AppendFraction(out, u, 3);
    return out + "\u00b5s";
  }
  if (u < 1000000000) {
    AppendFraction(out, u, 6);
    return out + "ms";
  }
  const std::uint64_t hours = u / 3600000000000ULL;
  u -= hours * 3600000000000ULL;
  const std::uint64_t minutes = u / 60000000000ULL;
  u -= minutes * 60000000000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFraction(out, u, 9);
  return out + "s";
}

Attr::Attr(std::string_view k, double v) : key(k) {
  if (std::isnan(v)) {
    value = "NaN";
    return;
  }
  if (std::isinf(v)) {
    value = v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The decimal exponent of the shortest round-trip digits picks the form.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  int exp = 0;
  const std::string_view exp_text = sci.substr(sci.find('e') + 1);
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exp);
  if (exp < -4 || exp >= 6) {
    value.assign(sci);
    return;
  }
  auto [fixed_end, fixed_ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)fixed_ec;
  value.assign(buf, fixed_end);
}

Logger::Logger(std::shared_ptr<RecordSink> sink, Level level)
    : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->level.store(static_cast<int>(level));
}

bool Logger::Enabled(Level level) const {
  return shared_ && static_cast<int>(level) >= shared_->level.load(std::memory_order_relaxed);
}

void Logger::SetLevel(Level level) const {
  if (shared_) shared_->level.store(static_cast<int>(level));
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  emit(level, message, std::span(attrs.begin(), attrs.size()));
}

void Logger::Log(Level level, std::string_view message, const std::vector<Attr>& attrs) const {
  emit(level, message, attrs);
}

void Logger::emit(Level level, std::string_view message, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  Record record{std::chrono::system_clock::now(), level, std::string(message), {}};
  record.attrs.reserve(bound_.size() + attrs.size());
  auto add = [&](const Attr& a) {
    if (a.key.empty() && a.value.empty()) return;
    record.attrs.push_back(group_.empty() ? a : Attr(group_ + "." + a.key, a.value));
  };
  for (const auto& a : bound_) add(a);
  for (const auto& a : attrs) add(a);
  shared_->sink->Write(record);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger derived = *this;
  for (const auto& a : attrs) {
    if (a.key.empty() && a.value.empty()) continue;
    derived.bound_.push_back(a);
  }
  return derived;
}

Logger Logger::WithGroup(std::string_view name) const {
  Logger derived = *this;
  if (name.empty()) return derived;
  derived.group_ = group_.empty() ? std::string(name) : group_ + "." + std::string(name);
  return derived;
}

void MemorySink::Write(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> MemorySink::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Record> MemorySink::Find(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Record> found;
  for (const auto& r : records_) {
    if (r.message == message) found.push_back(r);
  }
  return found;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

const std::string* AttrValue(const Record& record, std::string_view key) {
  for (const auto& a : record.attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

}  // namespace kestru::logging
