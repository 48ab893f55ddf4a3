#pragma once

// Renders controller protocol messages for the page: each message becomes an
// object whose member names are built by PropertyName from the schema's
// field names (not the protocol's own JSON mapping). Every field is present;
// unset nested messages are null, floats are widened to doubles, 64-bit
// unsigned values stay exact, bytes are Base64 (text/base64.h) and enumerations numbers.

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/json/value.h"

namespace kestru::csjson {

// The object for `message` (a map: members are sorted when written).
json::Value Message(const google::protobuf::Message& message);
// As above; null for an absent message.
json::Value Message(const google::protobuf::Message* message);

// Message() of each element, in order; absent elements give null.
json::Value Messages(std::span<const google::protobuf::Message* const> messages);

template <typename T>
requires std::derived_from<T, google::protobuf::Message> json::Value Messages(
    const google::protobuf::RepeatedPtrField<T>& messages) {
  json::Value list = json::Value::List();
  list.array().reserve(static_cast<std::size_t>(messages.size()));
  for (const T& message : messages) list.Add(Message(message));
  return list;
}

// Builds member names without allocating for names of up to kInlineBytes
// bytes. The view returned by Build stays valid until the next Build.
class PropertyNameBuffer {
 public:
  static constexpr std::size_t kInlineBytes = 32;

  std::string_view Build(std::string_view name, std::string_view message_name);

 private:
  // One more byte than the longest inline name for the trailing underscore.
  std::array<char, kInlineBytes + 1> inline_{};
  std::string overflow_;
};

// The member name for a field or oneof `name` of the message type whose short
// name is `message_name`: words start upper-case (a word starts at the
// beginning, after a digit and after any dropped byte), every byte that is no
// ASCII letter or digit is dropped, and a name equal to `message_name` gets a
// trailing underscore. device_id -> DeviceId, route2hops -> Route2Hops.
std::string PropertyName(std::string_view name, std::string_view message_name);

}  // namespace kestru::csjson
