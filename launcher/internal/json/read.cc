#include "launcher/internal/json/read.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "launcher/internal/text/text.h"

namespace kestru::json {

const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (text::EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

std::optional<std::string> StringMember(const nlohmann::json& object, std::string_view name) {
  const auto* m = Member(object, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> BoolMember(const nlohmann::json& object, std::string_view name) {
  const auto* m = Member(object, name);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<std::int64_t> IntMember(const nlohmann::json& object, std::string_view name) {
  const auto* m = Member(object, name);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  if (m->is_number_float()) {
    // Casting a double outside the range is undefined, so check it first.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const double d = m->get<double>();
    if (!(d >= -kLimit && d < kLimit) || d != std::trunc(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  return m->get<std::int64_t>();
}

std::optional<double> NumberMember(const nlohmann::json& object, std::string_view name) {
  const auto* m = Member(object, name);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::optional<nlohmann::json> Parse(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

Value FromParsed(const nlohmann::json& parsed) {
  switch (parsed.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(parsed.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(parsed.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value(parsed.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Value(parsed.get<double>());
    case nlohmann::json::value_t::string:
      return Value(parsed.get<std::string>());
    case nlohmann::json::value_t::array: {
      Array items;
      items.reserve(parsed.size());
      for (const auto& item : parsed) items.push_back(FromParsed(item));
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Value map = Value::Map();
      for (auto it = parsed.begin(); it != parsed.end(); ++it) map.Set(it.key(), FromParsed(*it));
      return map;
    }
    default:
      return Value();
  }
}

}  // namespace kestru::json
