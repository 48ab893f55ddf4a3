#include "launcher/internal/bridge/args.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "launcher/internal/json/read.h"
#include "launcher/internal/text/text.h"

namespace kestru::bridge {
namespace {

// Shortest text that reads back as `value`, in plain notation however large
// or small (1e21 → "1000000000000000000000").
std::string PlainNumber(double value) {
  char buf[400];  // the longest plain double (about 330 digits) fits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Shortest text that reads back as `value`, switching to exponent notation
// when the decimal exponent is below -4 or at least 6 (1234567 →
// "1.234567e+06"), the usual %g form of a number.
std::string GeneralNumber(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  const std::string_view scientific(buf, static_cast<std::size_t>(end - buf));
  const auto e = scientific.find('e');
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'), scientific.end(),
                  exponent);
  if (value != 0 && (exponent < -4 || exponent >= 6)) return std::string(scientific);
  return PlainNumber(value);
}

std::string NumberText(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return PlainNumber(v.get<double>());
}

std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseIntText(std::string_view s) {
  s = text::TrimSpace(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  // Parse as unsigned so that the most negative value still fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t TruncateToInt(double d) {
  // Saturate instead of overflowing on magnitudes past the integer range.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

}  // namespace

std::expected<Args, std::string> Args::Parse(std::string_view array_json) {
  auto parsed = json::Parse(array_json);
  if (!parsed) return std::unexpected(std::string("arguments are not valid JSON"));
  if (!parsed->is_array()) return std::unexpected(std::string("arguments are not a JSON array"));
  std::vector<nlohmann::json> values;
  values.reserve(parsed->size());
  for (auto& item : *parsed) values.push_back(std::move(item));
  return Args(std::move(values));
}

const nlohmann::json* Args::At(std::size_t i) const {
  if (i >= values_.size() || values_[i].is_null()) return nullptr;
  return &values_[i];
}

std::optional<std::string> Args::OptString(std::size_t i) const {
  const nlohmann::json* v = At(i);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return NumberText(*v);
  if (v->is_boolean()) return std::string(v->get<bool>() ? "true" : "false");
  if (v->is_object() || v->is_array()) return json::FromParsed(*v).Dump();
  return std::nullopt;
}

std::string Args::String(std::size_t i) const { return OptString(i).value_or(std::string()); }

bool Args::Bool(std::size_t i, bool fallback) const {
  const nlohmann::json* v = At(i);
  if (v == nullptr) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return ParseBoolText(v->get_ref<const std::string&>()).value_or(fallback);
  return fallback;
}

std::int64_t Args::Int(std::size_t i, std::int64_t fallback) const {
  const nlohmann::json* v = At(i);
  if (v == nullptr) return fallback;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) return TruncateToInt(v->get<double>());
  if (v->is_string()) return ParseIntText(v->get_ref<const std::string&>()).value_or(fallback);
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return fallback;
}

std::vector<std::string> Args::Strings(std::size_t i) const {
  const nlohmann::json* v = At(i);
  if (v == nullptr) return {};
  if (!v->is_array()) return {OptString(i).value_or(std::string())};
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) continue;
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else if (item.is_number()) {
      out.push_back(GeneralNumber(item.get<double>()));
    } else if (item.is_boolean()) {
      out.emplace_back(item.get<bool>() ? "true" : "false");
    } else {
      out.push_back(json::FromParsed(item).Dump());
    }
  }
  return out;
}

}  // namespace kestru::bridge
