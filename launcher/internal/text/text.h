#pragma once

// Small string helpers shared by every unit.

#include <string>
#include <string_view>
#include <vector>

namespace kestru::text {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
// ASCII-only case folding, for protocol tokens (header names, schemes).
bool EqualFold(std::string_view a, std::string_view b);
bool ContainsFold(std::string_view haystack, std::string_view needle);

// The simple case folding of `cp` (Unicode's CaseFolding statuses C and S),
// or `cp` itself when it has none.
char32_t SimpleFold(char32_t cp);
// Whether the UTF-8 texts are equal under simple Unicode case folding ("ÄRGER"
// matches "ärger", "ΣΊΣΥΦΟΣ" matches "σίσυφος"); bytes that are not valid
// UTF-8 must match exactly.
bool EqualSimpleFold(std::string_view a, std::string_view b);

// Letters, marks, numbers, punctuation, symbols and the ASCII space; every
// other code point (controls, format characters, separators other than the
// space, private-use, surrogates, unassigned) is not printable.
bool IsPrint(char32_t cp);

// The length of the valid UTF-8 sequence at s[i] (1 for ASCII) with its
// code point in *cp; 0 when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and truncated sequences included).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp);

// The value in double quotes with backslash escapes for quotes, backslashes
// and every character that is not IsPrint: \a \b \f \n \r \t \v, \xNN for
// other ASCII controls and DEL and for bytes that are not valid UTF-8,
// \uNNNN and \UNNNNNNNN for the rest.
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
