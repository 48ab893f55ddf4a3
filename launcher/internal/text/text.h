#pragma once

// Small string helpers shared by every unit.

#include <string>
#include <string_view>
#include <vector>

namespace kestru::text {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool ContainsFold(std::string_view haystack, std::string_view needle);

// The length of the valid UTF-8 sequence at s[i] (1 for ASCII) with its
// code point in *cp; 0 when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and truncated sequences included).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp);

// The value in double quotes with backslash escapes for quotes, backslashes
// and non-printable characters (invalid UTF-8 bytes as \xNN).
std::string Quote(std::string_view s);

// "[a b c]": items separated by single spaces inside brackets.
template <typename Range>
std::string BracketList(const Range& items);

}  // namespace kestru::text

#include <sstream>

namespace kestru::text {
template <typename Range>
std::string BracketList(const Range& items) {
  std::ostringstream out;
  out << '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out << ' ';
    first = false;
    out << item;
  }
  out << ']';
  return out.str();
}
}  // namespace kestru::text
