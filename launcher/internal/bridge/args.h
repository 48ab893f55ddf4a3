#pragma once

// The arguments of one bridge call, read on demand in the type a handler
// wants. An argument counts as absent when its index is past the end or it
// is JSON null.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestru::bridge {

class Args;

// How Args::Decode fills a target: a struct offers an overload of
//   std::expected<void, std::string> DecodeJson(const nlohmann::json&, T&)
// found by argument-dependent lookup, matching member names without regard to
// letter case (json::Member does) and ignoring unknown members. An integer
// target (or a vector of integers) takes numbers whose integer parts fit it.
// Other targets are read with nlohmann's own conversions.
template <typename T>
concept HasDecodeJson = requires(const nlohmann::json& in, T& out) {
  { DecodeJson(in, out) } -> std::same_as<std::expected<void, std::string>>;
};

class Args {
 public:
  Args() = default;
  explicit Args(std::vector<nlohmann::json> values) : values_(std::move(values)) {}
  // The arguments of a JSON array text; an error when it is not an array.
  static std::expected<Args, std::string> Parse(std::string_view array_json);

  std::size_t size() const { return values_.size(); }

  // Absent → none; a string → itself; a number → its shortest decimal text
  // without exponent; a boolean → "true"/"false"; an object or array → its
  // JSON text as the host writes JSON.
  std::optional<std::string> OptString(std::size_t i) const;
  std::string String(std::size_t i) const;
  // A boolean → itself; a number → not 0; a string with one of the spellings
  // 1 t T TRUE true True / 0 f F FALSE false False (untrimmed); else `fallback`.
  bool Bool(std::size_t i, bool fallback) const;
  // A number → its integer part; a trimmed decimal string with optional
  // sign; true → 1, false → 0; else `fallback`.
  std::int64_t Int(std::size_t i, std::int64_t fallback) const;
  // An array → one text per non-null element; another present value → a
  // one-element list of OptString; absent → empty.
  std::vector<std::string> Strings(std::size_t i) const;

  // Decodes argument i into `target` when it is present and not null;
  // otherwise leaves `target` as it is. Returns the decoder's error.
  template <typename T>
  std::expected<void, std::string> Decode(std::size_t i, T& target) const;

 private:
  const nlohmann::json* At(std::size_t i) const;

  std::vector<nlohmann::json> values_;
};

namespace detail {

// The integer part of a JSON number when it fits T; nlohmann's own
// conversion casts without looking, which is undefined past T's range.
template <typename T>
std::expected<T, std::string> CheckedInteger(const nlohmann::json& value) {
  const auto out_of_range = [] { return std::unexpected(std::string("number out of range")); };
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (!std::in_range<T>(u)) return out_of_range();
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (!std::in_range<T>(n)) return out_of_range();
    return static_cast<T>(n);
  }
  if (value.is_number_float()) {
    const double whole = std::trunc(value.get<double>());
    // Both limits are exact in a double: T's minimum is 0 or minus a power
    // of two, and one past its maximum is a power of two.
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    const double past_high = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
    if (!(whole >= low && whole < past_high)) return out_of_range();
    return static_cast<T>(whole);
  }
  return std::unexpected(std::string("not a number"));
}

template <typename T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <typename T>
inline constexpr bool kIsIntegerVector = false;
template <typename U>
inline constexpr bool kIsIntegerVector<std::vector<U>> = kIsInteger<U>;

}  // namespace detail

template <typename T>
std::expected<void, std::string> Args::Decode(std::size_t i, T& target) const {
  const nlohmann::json* value = At(i);
  if (value == nullptr) return {};
  try {
    if constexpr (HasDecodeJson<T>) {
      return DecodeJson(*value, target);
    } else if constexpr (detail::kIsInteger<T>) {
      auto number = detail::CheckedInteger<T>(*value);
      if (!number) return std::unexpected(number.error());
      target = *number;
      return {};
    } else if constexpr (detail::kIsIntegerVector<T>) {
      if (!value->is_array()) return std::unexpected(std::string("not an array"));
      T numbers;
      numbers.reserve(value->size());
      for (const auto& item : *value) {
        auto number = detail::CheckedInteger<typename T::value_type>(item);
        if (!number) return std::unexpected(number.error());
        numbers.push_back(*number);
      }
      target = std::move(numbers);
      return {};
    } else {
      target = value->get<T>();
      return {};
    }
  } catch (const nlohmann::json::exception& e) {
    // A decoder's own typed reads may throw; the caller gets a value.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kestru::bridge
