#include "launcher/internal/text/text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace kestru::text {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

struct CaseFold {
  char32_t from, to;
};
struct CodeRange {
  char32_t first, last;
};
#include "launcher/internal/text/unicode_tables.inc"

}  // namespace

char32_t SimpleFold(char32_t cp) {
  const auto* end = std::end(kCaseFolds);
  const auto* it = std::lower_bound(std::begin(kCaseFolds), end, cp,
                                    [](const CaseFold& f, char32_t c) { return f.from < c; });
  return it != end && it->from == cp ? it->to : cp;
}

bool EqualSimpleFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = 0, cb = 0;
    const std::size_t la = DecodeUtf8(a, i, &ca);
    const std::size_t lb = DecodeUtf8(b, j, &cb);
    if (la == 0 || lb == 0) {
      // A stray byte matches only the same stray byte.
      if (la != lb || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (ca != cb && SimpleFold(ca) != SimpleFold(cb)) return false;
    i += la, j += lb;
  }
  return i == a.size() && j == b.size();
}

bool IsPrint(char32_t cp) {
  const auto* end = std::end(kPrintable);
  const auto* it = std::lower_bound(std::begin(kPrintable), end, cp,
                                    [](const CodeRange& r, char32_t c) { return r.last < c; });
  return it != end && it->first <= cp;
}

std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t c, min;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *cp = c;
  return len;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [](char x, char y) { return LowerAscii(x) == LowerAscii(y); }) !=
         haystack.end();
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(s, i, &cp);
    if (len == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrint(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x20 || cp == 0x7f) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xf];
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, cp < 0x10000 ? "\\u%04x" : "\\U%08x",
                        static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace kestru::text
