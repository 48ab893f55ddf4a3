#include "launcher/internal/csjson/csjson.h"

#include <google/protobuf/descriptor.h>

#include <cmath>
#include <cstdint>

#include "launcher/internal/text/base64.h"

namespace kestru::csjson {
namespace {

namespace pb = google::protobuf;

// Writes the member name of `name` to `out`, which holds at least
// name.size() + 1 bytes; returns the length written.
std::size_t WriteName(std::string_view name, std::string_view message_name, char* out) {
  std::size_t length = 0;
  bool word_start = true;
  for (const char c : name) {
    if (c >= 'a' && c <= 'z') {
      out[length++] = word_start ? static_cast<char>(c - 'a' + 'A') : c;
      word_start = false;
    } else if (c >= 'A' && c <= 'Z') {
      out[length++] = c;
      word_start = false;
    } else if (c >= '0' && c <= '9') {
      out[length++] = c;
      word_start = true;
    } else {
      word_start = true;
    }
  }
  if (std::string_view(out, length) == message_name) out[length++] = '_';
  return length;
}

json::Value Floating(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// One value of a non-repeated field (index < 0) or one element of a repeated
// field.
json::Value Scalar(const pb::Message& message, const pb::FieldDescriptor& field, int index) {
  const pb::Reflection& r = *message.GetReflection();
  const bool one = index < 0;
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return Floating(one ? r.GetDouble(message, &field)
                          : r.GetRepeatedDouble(message, &field, index));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return Floating(static_cast<double>(one ? r.GetFloat(message, &field)
                                              : r.GetRepeatedFloat(message, &field, index)));
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return one ? r.GetInt32(message, &field) : r.GetRepeatedInt32(message, &field, index);
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return one ? r.GetInt64(message, &field) : r.GetRepeatedInt64(message, &field, index);
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return one ? r.GetUInt32(message, &field) : r.GetRepeatedUInt32(message, &field, index);
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return one ? r.GetUInt64(message, &field) : r.GetRepeatedUInt64(message, &field, index);
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return one ? r.GetBool(message, &field) : r.GetRepeatedBool(message, &field, index);
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return static_cast<std::int32_t>(one ? r.GetEnumValue(message, &field)
                                           : r.GetRepeatedEnumValue(message, &field, index));
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& text =
          one ? r.GetStringReference(message, &field, &scratch)
              : r.GetRepeatedStringReference(message, &field, index, &scratch);
      if (field.type() == pb::FieldDescriptor::TYPE_BYTES) return text::Base64(text);
      return text;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return Message(one ? r.GetMessage(message, &field)
                         : r.GetRepeatedMessage(message, &field, index));
  }
  return nullptr;
}

std::string MapKey(const pb::Message& entry, const pb::FieldDescriptor& key) {
  const pb::Reflection& r = *entry.GetReflection();
  switch (key.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return r.GetString(entry, &key);
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r.GetInt32(entry, &key));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r.GetInt64(entry, &key));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r.GetUInt32(entry, &key));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r.GetUInt64(entry, &key));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return r.GetBool(entry, &key) ? "true" : "false";
    default:  // the schema language allows no other key types
      return {};
  }
}

json::Value Field(const pb::Message& message, const pb::FieldDescriptor& field) {
  const pb::Reflection& r = *message.GetReflection();
  if (field.is_map()) {
    json::Value object = json::Value::Map();
    const pb::FieldDescriptor& key = *field.message_type()->map_key();
    const pb::FieldDescriptor& value = *field.message_type()->map_value();
    const int size = r.FieldSize(message, &field);
    for (int i = 0; i < size; ++i) {
      const pb::Message& entry = r.GetRepeatedMessage(message, &field, i);
      object.Set(MapKey(entry, key), Scalar(entry, value, -1));
    }
    return object;
  }
  if (field.is_repeated()) {
    json::Value list = json::Value::List();
    const int size = r.FieldSize(message, &field);
    list.array().reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) list.Add(Scalar(message, field, i));
    return list;
  }
  if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !r.HasField(message, &field)) {
    return nullptr;
  }
  return Scalar(message, field, -1);
}

}  // namespace

std::string_view PropertyNameBuffer::Build(std::string_view name, std::string_view message_name) {
  char* out = inline_.data();
  if (name.size() > kInlineBytes) {
    overflow_.resize(name.size() + 1);
    out = overflow_.data();
  }
  return std::string_view(out, WriteName(name, message_name, out));
}

std::string PropertyName(std::string_view name, std::string_view message_name) {
  PropertyNameBuffer buffer;
  return std::string(buffer.Build(name, message_name));
}

json::Value Message(const pb::Message& message) {
  const pb::Descriptor& type = *message.GetDescriptor();
  const pb::Reflection& r = *message.GetReflection();
  const std::string& type_name = type.name();
  PropertyNameBuffer names;
  json::Value object = json::Value::Map();
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::FieldDescriptor& field = *type.field(i);
    object.Set(std::string(names.Build(field.name(), type_name)), Field(message, field));
  }
  // Oneofs that the compiler makes for optional fields are no part of the
  // schema's shape and get no member.
  for (int i = 0; i < type.oneof_decl_count(); ++i) {
    const pb::OneofDescriptor& oneof = *type.oneof_decl(i);
    if (oneof.is_synthetic()) continue;
    const pb::FieldDescriptor* set = r.GetOneofFieldDescriptor(message, &oneof);
    std::string name(names.Build(oneof.name(), type_name));
    name += "Case";
    object.Set(std::move(name), static_cast<std::int32_t>(set ? set->number() : 0));
  }
  return object;
}

json::Value Message(const pb::Message* message) {
  if (message == nullptr) return nullptr;
  return Message(*message);
}

json::Value Messages(std::span<const pb::Message* const> messages) {
  json::Value list = json::Value::List();
  list.array().reserve(messages.size());
  for (const pb::Message* message : messages) list.Add(Message(message));
  return list;
}

}  // namespace kestru::csjson
