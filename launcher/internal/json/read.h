#pragma once

// Reading helpers over parsed JSON (nlohmann::json): member names are matched
// without regard to ASCII letter case, an exact match winning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/internal/json/value.h"

namespace kestru::json {

// The member `name` of `object`, or null when `object` is not an object or
// has no such member.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name);

std::optional<std::string> StringMember(const nlohmann::json& object, std::string_view name);
std::optional<bool> BoolMember(const nlohmann::json& object, std::string_view name);
// A whole number within the signed 64-bit range (written with a fraction or
// not); none for anything else.
std::optional<std::int64_t> IntMember(const nlohmann::json& object, std::string_view name);
std::optional<double> NumberMember(const nlohmann::json& object, std::string_view name);

// Parses `text`; nullopt when it is not valid JSON. Never throws.
std::optional<nlohmann::json> Parse(std::string_view text);

// Converts parsed JSON into a Value; objects become maps.
Value FromParsed(const nlohmann::json& parsed);

}  // namespace kestru::json
