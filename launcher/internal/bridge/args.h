#pragma once

// The arguments of one bridge call, read on demand in the type a handler
// wants. An argument counts as absent when its index is past the end or it
// is JSON null.

#include <cstddef>
#include <cstdint>
#include <expected>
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
// letter case (json::Member does) and ignoring unknown members. Targets
// without one are read with nlohmann's own conversions.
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

template <typename T>
std::expected<void, std::string> Args::Decode(std::size_t i, T& target) const {
  const nlohmann::json* value = At(i);
  if (value == nullptr) return {};
  try {
    if constexpr (HasDecodeJson<T>) {
      return DecodeJson(*value, target);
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
