#pragma once

// An in-memory JSON value that knows how its objects must be written: a map
// writes its members sorted by name, a record in the order they were added.

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "launcher/internal/json/writer.h"

namespace kestru::json {

class Value;


class Object {
 public:
  enum class Order { kSorted, kInsertion };

  // Defined after Value: a member that touches members_ needs Value complete.
  explicit Object(Order order = Order::kSorted);

  Order order() const { return order_; }
  std::size_t size() const;
  bool empty() const;

  // Adds or replaces the member `key`.
  Value& Set(std::string key, Value value);
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

  void WriteTo(Writer& writer) const;

 private:
  Order order_;
  std::vector<std::pair<std::string, Value>> members_;
};

using Array = std::vector<Value>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Array v) : v_(std::move(v)) {}
  Value(Object v) : v_(std::move(v)) {}

  // A map-like object (members sorted on output).
  static Value Map() { return Value(Object(Object::Order::kSorted)); }
  // A record (members in the order they are set).
  static Value Record() { return Value(Object(Object::Order::kInsertion)); }
  static Value List() { return Value(Array{}); }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_number() const {
    return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_) ||
           std::holds_alternative<double>(v_);
  }

  // Typed reads; the fallback is returned when the value has another type.
  bool AsBool(bool fallback = false) const;
  std::int64_t AsInt(std::int64_t fallback = 0) const;
  double AsDouble(double fallback = 0) const;
  const std::string& AsString() const;  // empty for non-strings

  Object& object() { return std::get<Object>(v_); }
  const Object& object() const { return std::get<Object>(v_); }
  Array& array() { return std::get<Array>(v_); }
  const Array& array() const { return std::get<Array>(v_); }

  // Object convenience: Set adds or replaces a member and returns *this.
  Value& Set(std::string key, Value value) {
    object().Set(std::move(key), std::move(value));
    return *this;
  }
  const Value* Find(std::string_view key) const {
    return is_object() ? object().Find(key) : nullptr;
  }
  // Array convenience.
  Value& Add(Value value) {
    array().push_back(std::move(value));
    return *this;
  }

  void WriteTo(Writer& writer) const;
  // The JSON text; a number without a JSON form is written as null.
  std::string Dump() const;
  // The JSON text, or why the value cannot be encoded (a NaN or infinite
  // number anywhere in it).
  std::expected<std::string, std::string> Encode() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>
      v_;
};

inline Object::Object(Order order) : order_(order) {}
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

bool operator==(const Object& a, const Object& b);

}  // namespace kestru::json
