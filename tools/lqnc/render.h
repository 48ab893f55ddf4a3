#pragma once

// Fills protocol messages from scenario JSON: the fields in the protocol's
// JSON form (names as in the schema, enumerations by name or number,
// timestamps as RFC 3339 text, durations as "120s"), with "${Name}" in any
// text replaced by the controller's current values.

#include <google/protobuf/message.h>

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace kestru::lqnc {

using Variables = std::map<std::string, std::string, std::less<>>;

// Replaces "${Name}" in every string of `value`; unknown names stay as they are.
nlohmann::json Substitute(const nlohmann::json& value, const Variables& variables);

// Sets every field named in the object `fields` on `message`, replacing what
// it held; a member whose value is null clears its field. Fields not named
// keep their values.
std::expected<void, std::string> ApplyFields(const nlohmann::json& fields,
                                             const Variables& variables,
                                             google::protobuf::Message& message);

// The request in one line, with every field whose name holds "Token" or
// "Password" blanked (the launcher logs our output).
std::string RedactedText(const google::protobuf::Message& message);

}  // namespace kestru::lqnc
