#include "launcher/internal/json/value.h"

#include <algorithm>

namespace kestru::json {

Value& Object::Set(std::string key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return members_.emplace_back(std::move(key), std::move(value)).second;
}

const Value* Object::Find(std::string_view key) const {
  for (const auto& [name, value] : members_) {
    if (name == key) return &value;
  }
  return nullptr;
}

Value* Object::Find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

void Object::WriteTo(Writer& writer) const {
  writer.BeginObject();
  if (order_ == Order::kInsertion || members_.size() < 2) {
    for (const auto& [name, value] : members_) {
      writer.Key(name);
      value.WriteTo(writer);
    }
  } else {
    // Sort pointers, not members, so writing never copies values.
    std::vector<const std::pair<std::string, Value>*> sorted;
    sorted.reserve(members_.size());
    for (const auto& member : members_) sorted.push_back(&member);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* member : sorted) {
      writer.Key(member->first);
      member->second.WriteTo(writer);
    }
  }
  writer.EndObject();
}

bool operator==(const Object& a, const Object& b) {
  return a.order() == b.order() && a.members() == b.members();
}

bool Value::AsBool(bool fallback) const {
  const bool* b = std::get_if<bool>(&v_);
  return b ? *b : fallback;
}

std::int64_t Value::AsInt(std::int64_t fallback) const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<std::int64_t>(*u);
  if (const auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
  return fallback;
}

double Value::AsDouble(double fallback) const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return fallback;
}

const std::string& Value::AsString() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmpty;
}

void Value::WriteTo(Writer& writer) const {
  struct Visitor {
    Writer& w;
    void operator()(std::nullptr_t) const { w.Null(); }
    void operator()(bool b) const { w.Bool(b); }
    void operator()(std::int64_t i) const { w.Int(i); }
    void operator()(std::uint64_t u) const { w.Uint(u); }
    void operator()(double d) const { w.Double(d); }
    void operator()(const std::string& s) const { w.String(s); }
    void operator()(const Array& a) const {
      w.BeginArray();
      for (const auto& item : a) item.WriteTo(w);
      w.EndArray();
    }
    void operator()(const Object& o) const { o.WriteTo(w); }
  };
  std::visit(Visitor{writer}, v_);
}

std::string Value::Dump() const {
  std::string out;
  Writer writer(out);
  WriteTo(writer);
  return out;
}

std::expected<std::string, std::string> Value::Encode() const {
  std::string out;
  Writer writer(out);
  WriteTo(writer);
  if (!writer.error().empty()) return std::unexpected(writer.error());
  return out;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace kestru::json
